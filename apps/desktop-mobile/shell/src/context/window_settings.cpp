/*
 * Lists the window settings by name, finds which ones differ between two sets, and gives the
 * values for the main window. The name list and the comparison both expand
 * VANTREL_WINDOW_SETTINGS, so a setting added there joins both.
 */
#include "vantrel/shell/context/window_settings.hpp"

namespace vantrel::shell {
namespace {

constexpr std::string_view kSettingNames[] = {
#define VANTREL_WINDOW_NAME(type, name, dflt) #name,
    VANTREL_WINDOW_SETTINGS(VANTREL_WINDOW_NAME)
#undef VANTREL_WINDOW_NAME
};

// Written by hand, not expanded from the macro, so a setting that is added or renamed there must
// be changed here too; the compiler does not compare the two.
constexpr std::string_view kLinuxApplied[] = {
    "label",
    "create",
    "start_page",
    "user_agent",
    "drag_drop",
    "center",
    "x",
    "y",
    "width",
    "height",
    "min_width",
    "min_height",
    "max_width",
    "max_height",
    "resizable",
    "closable",
    "title",
    "fullscreen",
    "focus",
    "focusable",
    "maximized",
    "visible",
    "decorations",
    "always_on_bottom",
    "always_on_top",
    "visible_on_all_workspaces",
    "skip_taskbar",
    "theme",
    "incognito",
    "proxy_url",
    "zoom_hotkeys",
    "devtools",
    "background_color",
    "javascript_disabled",
    "data_directory",
};

}  // namespace

std::span<const std::string_view> window_setting_names() noexcept { return kSettingNames; }

std::span<const std::string_view> linux_applied_window_settings() noexcept { return kLinuxApplied; }

// Names come back in macro order and point at string literals, so they outlive both arguments.
std::vector<std::string_view> differing_window_settings(const WindowSettings& a,
                                                        const WindowSettings& b) {
  std::vector<std::string_view> out;
#define VANTREL_WINDOW_DIFF(type, name, dflt) \
  if (!(a.name == b.name)) out.push_back(#name);
  VANTREL_WINDOW_SETTINGS(VANTREL_WINDOW_DIFF)
#undef VANTREL_WINDOW_DIFF
  return out;
}

WindowSettings main_window_settings() {
  WindowSettings w;
  w.drag_drop = false;
  w.width = 1100;
  w.height = 720;
  w.min_width = 480;
  w.min_height = 400;
  w.title = "Quenvale";
  // The window starts hidden, so something else has to show it.
  w.visible = false;
  return w;
}

}  // namespace vantrel::shell
