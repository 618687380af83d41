#pragma once
// The compose windows' bookkeeping: which windows exist (labels "compose-" + a counter that never
// goes back) and the draft each one edits, at most 16 at once; where a new window goes over the
// main window; the navigation guard of a compose window; and the two self-commands that touch only
// this state (`window_compose_draft`, `window_compose_saved`).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

struct PixelRect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};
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

// window_compose_draft, window_compose_saved.
void add_compose_window_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
