/*
 * Describes how a window is to be created, as one plain value that can be copied and compared. A
 * single macro list gives each setting its type, name and default, and the record's fields are
 * generated from it, so list order is also field order. The small enums and structs ahead of the
 * list are the value types it uses. The functions at the end work on that record: they name its
 * settings, report where two records differ, and build the main window's values. A default record
 * serves as the baseline for such a comparison.
 */
#pragma once
// The settings of window "main": one record of 66 settings in their declared order. A
// default-constructed record holds the window host's own defaults; `main_window_settings()`
// departs from them in five values (title, size, minimum size, created hidden, drag and drop
// off). Only "main" is configured: compose and payment windows are made at run time.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::shell {

// Selects how the text in StartPage is read: App means a path, External a URL.
enum class StartPageKind : std::uint8_t { App, External };
// The two fields are set independently and nothing here ties them together, so code that switches
// kind to External must also replace value, or "index.html" would stand where a URL is expected.
struct StartPage {
  StartPageKind kind = StartPageKind::App;
  std::string value = "index.html";  // a path of the embedded interface, or a URL
  // The defaulted comparison of WindowSettings needs this one: if a field's type had no equality,
  // the record's own operator== would be deleted.
  friend bool operator==(const StartPage&, const StartPage&) = default;
};
// The theme setting wraps this in std::optional, so an unset theme is a third state, distinct from
// Light.
enum class WindowTheme : std::uint8_t { Light, Dark };
enum class TitleBarStyle : std::uint8_t { Visible, Transparent, Overlay };
enum class ScrollBarStyle : std::uint8_t { Default, FluentOverlay };
// Disabled is an explicit choice and not the same as an unset background_throttling, which holds
// no value at all.
enum class BackgroundThrottling : std::uint8_t { Disabled, Suspend, Throttle };
// Keeps both coordinates together, so traffic_light_position is set as a whole or not at all. The
// window's own x and y are separate optionals, and one can be set without the other.
struct WindowPoint {
  double x = 0, y = 0;
  friend bool operator==(const WindowPoint&, const WindowPoint&) = default;
};
using Rgba = std::array<std::uint8_t, 4>;
using Id16 = std::array<std::uint8_t, 16>;

// X(type, field, default)
#define VANTREL_WINDOW_SETTINGS(X)                                  \
  X(std::string, label, "main")                                     \
  X(bool, create, true)                                             \
  X(StartPage, start_page, {})                                      \
  X(std::optional<std::string>, user_agent, {})                     \
  X(bool, drag_drop, true)                                          \
  X(bool, center, false)                                            \
  X(std::optional<double>, x, {})                                   \
  X(std::optional<double>, y, {})                                   \
  X(double, width, 800)                                             \
  X(double, height, 600)                                            \
  X(std::optional<double>, min_width, {})                           \
  X(std::optional<double>, min_height, {})                          \
  X(std::optional<double>, max_width, {})                           \
  X(std::optional<double>, max_height, {})                          \
  X(std::optional<std::string>, prevent_overflow, {})               \
  X(bool, resizable, true)                                          \
  X(bool, maximizable, true)                                        \
  X(bool, minimizable, true)                                        \
  X(bool, closable, true)                                           \
  X(std::string, title, "")                                         \
  X(bool, fullscreen, false)                                        \
  X(bool, focus, true)                                              \
  X(bool, focusable, true)                                          \
  X(bool, transparent, false)                                       \
  X(bool, maximized, false)                                         \
  X(bool, visible, true)                                            \
  X(bool, decorations, true)                                        \
  X(bool, always_on_bottom, false)                                  \
  X(bool, always_on_top, false)                                     \
  X(bool, visible_on_all_workspaces, false)                         \
  X(bool, content_protected, false)                                 \
  X(bool, skip_taskbar, false)                                      \
  X(std::optional<std::string>, window_classname, {})               \
  X(bool, no_redirection_bitmap, false)                             \
  X(std::optional<WindowTheme>, theme, {})                          \
  X(TitleBarStyle, title_bar_style, TitleBarStyle::Visible)         \
  X(std::optional<WindowPoint>, traffic_light_position, {})         \
  X(bool, hidden_title, false)                                      \
  X(bool, accept_first_mouse, false)                                \
  X(std::optional<std::string>, tabbing_identifier, {})             \
  X(std::optional<std::string>, additional_browser_args, {})        \
  X(bool, shadow, true)                                             \
  X(std::optional<std::string>, window_effects, {})                 \
  X(bool, incognito, false)                                         \
  X(std::optional<std::string>, parent, {})                         \
  X(std::optional<std::string>, proxy_url, {})                      \
  X(bool, zoom_hotkeys, false)                                      \
  X(bool, browser_extensions, false)                                \
  X(bool, browser_accelerator_keys, true)                           \
  X(bool, use_https_scheme, false)                                  \
  X(std::optional<bool>, devtools, {})                              \
  X(std::optional<Rgba>, background_color, {})                      \
  X(std::optional<BackgroundThrottling>, background_throttling, {}) \
  X(bool, javascript_disabled, false)                               \
  X(bool, allow_link_preview, true)                                 \
  X(bool, disable_input_accessory_view, false)                      \
  X(std::optional<std::string>, data_directory, {})                 \
  X(std::optional<Id16>, data_store_identifier, {})                 \
  X(std::optional<Id16>, profile_identifier, {})                    \
  X(ScrollBarStyle, scroll_bar_style, ScrollBarStyle::Default)      \
  X(bool, app_bound_domains_only, false)                            \
  X(std::optional<std::string>, activity_name, {})                  \
  X(std::optional<std::string>, created_by_activity_name, {})       \
  X(std::optional<std::string>, requested_by_scene_identifier, {})  \
  X(bool, general_autofill, true)                                   \
  X(std::optional<std::string>, new_window_handling, {})

// Equality goes field by field in list order. An unset optional differs from one holding a
// zero-like value: devtools unset and devtools false make two records unequal. Inserting an entry
// in the middle of the list shifts positional initialisers, so set fields by name.
struct WindowSettings {
// Turns one entry into one field: X(double, width, 800) becomes "double width = 800;", and a {}
// default leaves an optional empty. The preprocessor splits arguments at commas outside
// parentheses, angle brackets included, so a type such as std::array<std::uint8_t, 4> has to enter
// the list through an alias like Rgba.
#define VANTREL_WINDOW_FIELD(type, name, dflt) type name = dflt;
  VANTREL_WINDOW_SETTINGS(VANTREL_WINDOW_FIELD)
#undef VANTREL_WINDOW_FIELD
  friend bool operator==(const WindowSettings&, const WindowSettings&) = default;
};

// The names of the settings in declared order (66).
std::span<const std::string_view> window_setting_names() noexcept;

// The names of the settings whose values differ between `a` and `b`, in declared order.
std::vector<std::string_view> differing_window_settings(const WindowSettings& a,
                                                        const WindowSettings& b);

// The settings the Linux window host applies to a GTK window and its web view; the others are
// carried as data and have no counterpart there.
std::span<const std::string_view> linux_applied_window_settings() noexcept;

// Returns a new record by value, so a caller can alter its copy freely. Size and minimum size
// cover two fields each, so a comparison with a default record can name up to seven settings:
// drag_drop, width, height, min_width, min_height, title and visible. As visible is off, a window
// made from this stays unseen until something shows it.
WindowSettings main_window_settings();

}  // namespace vantrel::shell
