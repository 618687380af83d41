/*
 * Pins the main window's settings and shows that they differ from a default-constructed
 * WindowSettings in the expected fields only. It also ties the list of names applied on Linux to
 * the full list of setting names.
 */
#include "vantrel/shell/context/window_settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vantrel::shell {
namespace {

TEST(WindowSettings, MainDepartsFromTheDefaultsInFiveValues) {
  const WindowSettings main = main_window_settings();
  EXPECT_EQ(window_setting_names().size(), 66u);
  EXPECT_EQ(main.label, "main");
  EXPECT_TRUE(main.create);
  EXPECT_EQ(main.start_page, (StartPage{StartPageKind::App, "index.html"}));
  EXPECT_FALSE(main.visible);
  EXPECT_EQ(main.width, 1100);
  EXPECT_EQ(main.height, 720);
  EXPECT_EQ(main.min_width, 480);
  EXPECT_EQ(main.min_height, 400);
  EXPECT_FALSE(main.max_width);
  EXPECT_FALSE(main.max_height);
  EXPECT_EQ(main.title, "Quenvale");
  EXPECT_FALSE(main.drag_drop);
  EXPECT_TRUE(main.decorations);
  EXPECT_TRUE(main.browser_accelerator_keys);
  EXPECT_FALSE(main.zoom_hotkeys);
  // The five values: title, size, minimum size, visibility, drag and drop.
  EXPECT_EQ(differing_window_settings(WindowSettings{}, main),
            (std::vector<std::string_view>{"drag_drop", "width", "height", "min_width",
                                           "min_height", "title", "visible"}));
  // Names are in declared order and every applied name is a setting.
  const auto names = window_setting_names();
  EXPECT_EQ(names.front(), "label");
  EXPECT_EQ(names.back(), "new_window_handling");
  for (const auto applied : linux_applied_window_settings()) {
    EXPECT_NE(std::find(names.begin(), names.end(), applied), names.end()) << applied;
  }
}

}  // namespace
}  // namespace vantrel::shell
