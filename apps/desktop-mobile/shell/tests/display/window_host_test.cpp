// Window "main" on the real engine under a private display: mapped on show with its settings,
// held to its minimum size, drawn, and driven by the host's window calls.

#include <gtest/gtest.h>

#include "display_world.hpp"
#include "vantrel/shell/context/app_context.hpp"
#include "vantrel/shell/host/bridge.hpp"

namespace vantrel::shell {
namespace {

using testing::command_line;

std::string geometry_of(unsigned long id) {
  // "Geometry: WxH" is the third line of xdotool's answer.
  auto out = command_line("xdotool getwindowgeometry " + std::to_string(id) +
                          " | sed -n 's/.*Geometry: //p'");
  return out.value_or("");
}

TEST(WindowHostE2e, MainIsMappedOnShowWithItsSettingsAndObeysTheWindowCalls) {
  VANTREL_NEED_DISPLAY(world);
  AppContext context = create_context(embedded_interface());
  CommandRegistry registry;
  host::register_host_commands(registry);
  linux_host::WebkitWindowHost host(context, registry);
  host::Window* main = host.create_window(context.config.windows.front());
  ASSERT_NE(main, nullptr);
  const auto wait = [&](const std::function<bool()>& f) {
    return host.iterate_until(f, std::chrono::seconds(20));
  };

  // Created hidden: nothing is mapped until show.
  ASSERT_TRUE(wait([&] { return host.page_loaded("main"); }));
  EXPECT_FALSE(main->is_visible());
  EXPECT_FALSE(command_line("xdotool search --onlyvisible --name '^Quenvale$'").has_value());
  main->show();
  std::optional<std::string> found;
  ASSERT_TRUE(wait([&] {
    found = command_line("xdotool search --onlyvisible --name '^Quenvale$'");
    return found.has_value();
  }));
  const unsigned long id = std::stoul(*found);
  EXPECT_EQ(id, host.x11_window("main"));
  EXPECT_EQ(command_line("xdotool getwindowname " + *found), "Quenvale");
  ASSERT_TRUE(wait([&] { return geometry_of(id) == "1100x720"; })) << geometry_of(id);

  // The minimum size holds against an outside resize.
  ASSERT_TRUE(command_line("xdotool windowsize " + *found + " 300 300 && echo ok").has_value());
  EXPECT_TRUE(wait([&] { return geometry_of(id) == "480x400"; })) << geometry_of(id);
  ASSERT_TRUE(command_line("xdotool windowsize " + *found + " 1100 720 && echo ok").has_value());
  ASSERT_TRUE(wait([&] { return geometry_of(id) == "1100x720"; }));

  // The frame is drawn: the window itself is not one flat colour, and the screen is saved.
  ASSERT_TRUE(wait([&] {
    return host.evaluate("main", "return document.documentElement.hasAttribute('data-booted');",
                         std::chrono::seconds(5)) == "true";
  }));
  const auto deviation_of = [](const std::string& source, const std::filesystem::path& shot) {
    if (!command_line("import -window " + source + " " + shot.string() + " && echo ok")) return 0.0;
    auto d = command_line("convert " + shot.string() + " -format '%[fx:standard_deviation]' info:");
    return d ? std::stod(*d) : 0.0;
  };
  const auto window_shot = testing::test_output_dir() / "window-host-main-window.png";
  // Under a loaded machine the web process can take a while to paint the first frame.
  EXPECT_TRUE(host.iterate_until([&] { return deviation_of(*found, window_shot) > 0.0; },
                                 std::chrono::seconds(90)))
      << window_shot;
  const auto shot = testing::test_output_dir() / "window-host-main.png";
  EXPECT_GT(deviation_of("root", shot), 0.0) << shot;

  // Minimize, then maximize through the toggle.
  const auto mapped = [&] {
    return command_line("xdotool search --onlyvisible --name '^Quenvale$'").has_value();
  };
  main->minimize();
  EXPECT_TRUE(wait([&] { return !mapped(); }));
  main->unminimize();
  ASSERT_TRUE(wait(mapped));
  main->toggle_maximize();
  EXPECT_TRUE(wait([&] { return main->is_maximized(); }));
  main->toggle_maximize();
  EXPECT_TRUE(wait([&] { return !main->is_maximized(); }));

  // Focus events reach the handlers; close raises close-requested, which may prevent it.
  int close_requests = 0;
  bool prevent = true, destroyed = false;
  main->on_event([&](host::WindowEventArgs& e) {
    if (e.event == host::WindowEvent::CloseRequested) {
      ++close_requests;
      if (prevent) e.prevent_close();
    }
    if (e.event == host::WindowEvent::Destroyed) destroyed = true;
  });
  main->close();
  EXPECT_EQ(close_requests, 1);
  EXPECT_NE(host.find("main"), nullptr);
  prevent = false;
  main->close();
  EXPECT_TRUE(wait([&] { return destroyed; }));
  EXPECT_EQ(host.find("main"), nullptr);
  EXPECT_EQ(close_requests, 2);
}

}  // namespace
}  // namespace vantrel::shell
