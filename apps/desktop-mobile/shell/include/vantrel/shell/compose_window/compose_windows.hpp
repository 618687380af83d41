#pragma once
// The compose windows: which windows exist (labels "compose-" + a counter that never goes back)
// and the draft each one edits, at most 16 at once; building one owned by and placed over the
// main window; the navigation guard of a compose window; closing them all; and the commands
// (`window_compose_open` from main, `window_compose_close`, `window_compose_draft` and
// `window_compose_saved` from the compose window itself).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/ipc/errors.hpp"

#include "vantrel/shell/host/window_host.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

inline constexpr std::size_t kMaxComposeWindows = 16;
inline constexpr std::string_view kComposeLabelPrefix = "compose-";
inline constexpr std::string_view kComposeWindowTitle = "Quenvale";

// "compose-" and 1 to 20 ASCII digits.
bool valid_compose_label(std::string_view label) noexcept;
// Exactly 32 hexadecimal digits, either case.
bool valid_draft_id_text(std::string_view text) noexcept;

class ComposeWindows {
 public:
  struct Existing {
    std::string label;
  };
  struct New {
    std::string label;
  };
  struct Full {};
  using Reservation = std::variant<Existing, New, Full>;

  // With an id: the window that edits it (ids compared without regard to ASCII case); else, below
  // 16 entries, a new label entered with the lower-cased id; else Full.
  Reservation reserve(std::optional<std::string_view> draft_id);
  void remove(std::string_view label);
  // The draft of the window; none without an entry or a draft.
  std::optional<std::string> draft_of(std::string_view label) const;
  // Binds the window's entry, when there is one, to the lower-cased id.
  void set_draft(std::string_view label, std::string_view draft_id);
  std::vector<std::string> labels() const;
  // Every entry removed; answers their labels in label order.
  std::vector<std::string> take_all();

 private:
  mutable std::mutex m_;
  std::uint64_t counter_ = 0;
  std::map<std::string, std::optional<std::string>> windows_;
};

using PixelRect = host::ScreenRect;
struct Placement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> resize;  // (width, height)
  friend bool operator==(const Placement&, const Placement&) = default;
};

// Where a window of outer size (w, h) goes over the main window's outer rectangle, on the work
// area of the monitor that shows main; none without monitors.
std::optional<Placement> place_compose_window(const PixelRect& main, std::int64_t w, std::int64_t h,
                                              const std::vector<PixelRect>& work_areas);

// Whether a compose window may go to `url`: the interface's own origins only.
bool compose_navigation_allowed(std::string_view url) noexcept;

inline constexpr double kComposeWidth = 760, kComposeHeight = 640;
inline constexpr double kComposeMinWidth = 420, kComposeMinHeight = 360;

// The settings of a compose window of `label`: the title, the sizes, owned by "main" when
// `owned`.
WindowSettings compose_window_settings(std::string_view label, bool owned);

// On the main thread: makes, owns, places, shows and focuses the window of a reserved label, and
// removes its entry when the window is destroyed. Internal when the window cannot be made.
std::expected<void, ipc::UiError> compose_window_build(host::WindowHost& host,
                                                       ComposeWindows& windows,
                                                       std::string_view label);

// On the main thread: every compose window of the state destroyed at once, the state emptied.
void close_compose_windows(host::WindowHost& host, ComposeWindows& windows);

// window_compose_open, window_compose_close, window_compose_draft, window_compose_saved.
void add_compose_window_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
