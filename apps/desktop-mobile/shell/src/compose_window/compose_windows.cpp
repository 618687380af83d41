/*
 * Opens, places, tracks and closes the separate compose windows. ComposeWindows maps each window
 * label to the draft it shows, if it has one, and its mutex guards that map and the label counter.
 * Opening first reserves a label there, then builds the window on the host's main thread, and
 * gives the label back if the build fails. A window's entry goes when the window is closed by
 * command or destroyed, which frees its place under the limit. The page itself asks which draft it
 * shows and reports the id once its draft is saved.
 */
#include "vantrel/shell/compose_window/compose_windows.hpp"

#include <algorithm>
#include <future>
#include <limits>
#include <memory>

#include "vantrel/ipc/errors.hpp"
#include "vantrel/proto/text/hex_digit.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/host/bridge.hpp"
#include "vantrel/shell/ipc/glue.hpp"

namespace vantrel::shell {

namespace {

// Only the letters A to Z change ('A' is 65 and becomes 97, 'a'); other bytes, such as those of
// UTF-8 text, stay as they are, whatever the locale.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower_ascii);
  return out;
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower_ascii(x) == lower_ascii(y);
         });
}

// Rounds towards minus infinity where plain division rounds towards zero: -3 gives -((3 + 1) / 2)
// = -2, not -1, while 5 gives 2.
std::int64_t floor_half(std::int64_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

// Rectangles that only touch have a width or height of 0 and count as not overlapping. Spans 0 to
// 100 and 60 to 160 share 100 - 60 = 40. Both sides are tested, since two negative ones would
// multiply to a positive area.
std::int64_t overlap(const PixelRect& a, const PixelRect& b) {
  const std::int64_t w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const std::int64_t h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// A value outside the 32-bit range is replaced by the fallback and not cut to the nearest limit.
// The fallback itself is cast without a check.
std::int32_t fit_i32(std::int64_t v, std::int64_t fallback) {
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return static_cast<std::int32_t>(fallback);
  return static_cast<std::int32_t>(v);
}

}  // namespace

// Accepts the prefix followed by 1 to 20 digits, 20 being the length of the largest 64-bit counter
// value. The sizes 9 and 28 and the offset 8 all count on a prefix of 8 characters, so a prefix of
// another length needs all three changed.
bool valid_compose_label(std::string_view label) noexcept {
  if (label.size() < 9 || label.size() > 28 || !label.starts_with(kComposeLabelPrefix))
    return false;
  return std::all_of(label.begin() + 8, label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_draft_id_text(std::string_view text) noexcept {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), proto::is_hex_digit);
}

// The search for the draft and the insertion happen under one lock, so two requests for the same
// draft cannot both be told to build a window. Entries without a draft match nothing, so several
// new messages can be open at once.
ComposeWindows::Reservation ComposeWindows::reserve(std::optional<std::string_view> draft_id) {
  std::lock_guard lk(m_);
  if (draft_id) {
    for (const auto& [label, id] : windows_)
      if (id && iequal(*id, *draft_id)) return Existing{label};
  }
  // Tested after the search, so a draft that is already open can still be brought forward when the
  // limit is reached.
  if (windows_.size() >= kMaxComposeWindows) return Full{};
  // Labels are not reused when a window closes, so a late event of an old window cannot hit a
  // newer one. At its maximum the counter stays put instead of wrapping to 0.
  if (counter_ != std::numeric_limits<std::uint64_t>::max()) ++counter_;
  std::string label(kComposeLabelPrefix);
  label += std::to_string(counter_);
  windows_[label] = draft_id ? std::optional<std::string>(lowered(*draft_id)) : std::nullopt;
  return New{std::move(label)};
}

// An unknown label is ignored. That is needed because a window closed by command is removed there
// and its Destroyed event asks for the same removal again.
void ComposeWindows::remove(std::string_view label) {
  std::lock_guard lk(m_);
  const auto it = windows_.find(std::string(label));
  if (it != windows_.end()) windows_.erase(it);
}

// An empty answer means either that the label is unknown or that the window has no draft yet; the
// caller cannot tell these apart.
std::optional<std::string> ComposeWindows::draft_of(std::string_view label) const {
  std::lock_guard lk(m_);
  const auto it = windows_.find(std::string(label));
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

// Only an existing entry is updated. Inserting here would bring back a window that has just been
// removed and use up a place under the limit.
void ComposeWindows::set_draft(std::string_view label, std::string_view draft_id) {
  std::lock_guard lk(m_);
  const auto it = windows_.find(std::string(label));
  if (it != windows_.end()) it->second = lowered(draft_id);
}

std::vector<std::string> ComposeWindows::labels() const {
  std::lock_guard lk(m_);
  std::vector<std::string> out;
  for (const auto& [label, id] : windows_) out.push_back(label);
  return out;
}

// Copying and clearing under one lock hands each label to one caller only; a window reserved in
// between cannot be cleared without being returned.
std::vector<std::string> ComposeWindows::take_all() {
  std::lock_guard lk(m_);
  std::vector<std::string> out;
  for (const auto& [label, id] : windows_) out.push_back(label);
  windows_.clear();
  return out;
}

// Centres a w by h window over main and keeps it within one work area. With main at 100,100 sized
// 800 by 600, the centre is 500,400, so a 600 by 500 window goes to 200,150 in a work area of 1920
// by 1040 at 0,0.
std::optional<Placement> place_compose_window(const PixelRect& main, std::int64_t w, std::int64_t h,
                                              const std::vector<PixelRect>& work_areas) {
  if (work_areas.empty()) return std::nullopt;
  const std::int64_t cx = main.x + floor_half(main.width);
  const std::int64_t cy = main.y + floor_half(main.height);
  const PixelRect* chosen = nullptr;
  for (const auto& r : work_areas) {
    // The right and bottom edges do not belong to an area, so a centre on the border between two
    // monitors falls in just one of them.
    if (r.x <= cx && cx < r.x + r.width && r.y <= cy && cy < r.y + r.height) {
      chosen = &r;
      break;
    }
  }
  if (chosen == nullptr) {
    std::int64_t best = 0;
    for (const auto& r : work_areas) {
      const std::int64_t area = overlap(r, main);
      // With the centre outside every area, the largest overlap with main wins, and of equal ones
      // the last. If main overlaps none, the first area is used.
      if (area > 0 && area >= best) {
        best = area;
        chosen = &r;
      }
    }
  }
  if (chosen == nullptr) chosen = &work_areas.front();
  const PixelRect& r = *chosen;
  const std::int64_t fw = std::min(w, r.width);
  const std::int64_t fh = std::min(h, r.height);
  // The window is shrunk to the area first, so it always fits between the two bounds. Were main's
  // centre at x 1900 in a 1920 wide area, a 600 wide window would start at 1600 and is pulled back
  // to 1320. The max keeps the upper bound from dropping below the lower one, which std::clamp
  // requires.
  const std::int64_t x = std::clamp(cx - floor_half(fw), r.x, std::max(r.x, r.x + r.width - fw));
  const std::int64_t y = std::clamp(cy - floor_half(fh), r.y, std::max(r.y, r.y + r.height - fh));
  Placement p;
  p.x = fit_i32(x, r.x);
  p.y = fit_i32(y, r.y);
  if (w > r.width || h > r.height) p.resize = std::pair{fw, fh};
  return p;
}

// Lets a compose window navigate only within the interface's own pages. Scheme and authority are
// compared whole and without regard to case, so a port or a user name before the host makes the
// address fail.
bool compose_navigation_allowed(std::string_view url) noexcept {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = lowered(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first slash, question mark or hash. With none of them the position
  // is npos, and substr takes all the rest.
  const std::size_t end = rest.find_first_of("/?#");
  const std::string authority = lowered(rest.substr(0, end));
  if (scheme == "vantrel-ui") return authority == "localhost";
  if (scheme == "http" || scheme == "https") return authority == "vantrel-ui.localhost";
  return false;
}

WindowSettings compose_window_settings(std::string_view label, bool owned) {
  WindowSettings s;
  s.label = std::string(label);
  s.title = std::string(kComposeWindowTitle);
  s.width = kComposeWidth;
  s.height = kComposeHeight;
  s.min_width = kComposeMinWidth;
  s.min_height = kComposeMinHeight;
  if (owned) s.parent = "main";
  return s;
}

namespace {

constexpr std::string_view kWindowsTarget = "vantrel::shell::compose_window";

ipc::UiError ui_error(proto::ErrorKind kind) { return ipc::UiError::from_kind(kind); }

// Centred over main within the work area of main's monitor; every failed read ends it.
void place_over(const host::Window& main, host::Window& w) {
  // The size is measured on the built window, not taken from the settings, so its frame is
  // included. Any size change is made before the move.
  const auto main_rect = main.outer_rect();
  const auto own = w.outer_rect();
  if (!main_rect || !own) return;
  const auto placement =
      place_compose_window(*main_rect, own->width, own->height, main.monitor_work_areas());
  if (!placement) return;
  if (placement->resize) w.set_outer_size(placement->resize->first, placement->resize->second);
  w.move_to(placement->x, placement->y);
}

}  // namespace

// Works on host windows directly, so open_body runs it through on_main. The label has to be
// reserved already; on failure the entry is left for the caller to remove.
std::expected<void, ipc::UiError> compose_window_build(host::WindowHost& host,
                                                       ComposeWindows& windows,
                                                       std::string_view label) {
  host::Window* main = host.find("main");
  host::WindowOptions options;
  // The page learns from its address that it is this compose window.
  options.url = std::string(host::kInterfaceBase) + "index.html?window=" + std::string(label);
  options.navigation = [](std::string_view url) { return compose_navigation_allowed(url); };
  WindowSettings settings = compose_window_settings(label, main != nullptr);
  // Created hidden, so that it is sized and moved before it first appears and does not jump across
  // the screen.
  settings.visible = false;
  host::Window* w = host.create_window_at(settings, std::move(options));
  if (w == nullptr) return std::unexpected(ui_error(proto::ErrorKind::Internal));
  if (main != nullptr) place_over(*main, *w);
  w->show();
  w->unminimize();
  w->focus();
  // The callback keeps a reference to the registry, which therefore has to outlive the window; the
  // label is copied because the view passed in may not last.
  w->on_event([&windows, label = std::string(label)](host::WindowEventArgs& e) {
    if (e.event == host::WindowEvent::Destroyed) windows.remove(label);
  });
  VANTREL_EVENT(rt::log::Level::Info, kWindowsTarget, "compose_window_opened",
                rt::log::Field("window", std::string(label)));
  return {};
}

// The registry is emptied and its lock released before the first window is destroyed. A Destroyed
// event calls remove, which takes that same lock and then finds nothing left to erase.
void close_compose_windows(host::WindowHost& host, ComposeWindows& windows) {
  for (const std::string& label : windows.take_all())
    if (host::Window* w = host.find(label)) w->destroy();
}

namespace {

// Runs `fn` on the host's main thread and waits for it on a blocking-pool thread; internal when
// the host stopped before the work ran.
rt::awaitable<std::expected<void, ipc::UiError>> on_main(
    host::WindowHost& host, std::move_only_function<std::expected<void, ipc::UiError>()> fn) {
  auto done = std::make_shared<std::promise<std::expected<void, ipc::UiError>>>();
  auto result = done->get_future();
  auto run = [done, fn = std::move(fn)]() mutable { done->set_value(fn()); };
  host.post_to_main(std::move(run));
  auto wait = [result = std::move(result)]() mutable -> std::expected<void, ipc::UiError> {
    try {
      return result.get();
    } catch (const std::future_error&) {
      return std::unexpected(ui_error(proto::ErrorKind::Internal));
    }
  };
  co_return co_await rt::spawn_blocking(std::move(wait));
}

rt::awaitable<std::expected<void, ipc::UiError>> open_body(App& app, ComposeWindows& windows,
                                                           std::optional<std::string> draft_id) {
  // Checked before the reservation, so a malformed id takes no place in the registry.
  if (draft_id && !valid_draft_id_text(*draft_id))
    co_return std::unexpected(ui_error(proto::ErrorKind::NotFound));
  auto* host_app = dynamic_cast<host::HostApp*>(&app);
  if (host_app == nullptr) co_return std::unexpected(ui_error(proto::ErrorKind::Internal));
  host::WindowHost& host = host_app->host();
  // The place is taken before the window exists. A second request for the same draft during the
  // build gets Existing, finds no window yet and succeeds without doing anything.
  const auto reserved =
      windows.reserve(draft_id ? std::optional<std::string_view>(*draft_id) : std::nullopt);
  if (std::holds_alternative<ComposeWindows::Full>(reserved))
    co_return std::unexpected(ui_error(proto::ErrorKind::InvalidSetting));
  // (Each closure is named before its co_await: GCC 12 destroys a temporary one twice.)
  if (const auto* existing = std::get_if<ComposeWindows::Existing>(&reserved)) {
    // Brought forward; a window not built yet or gone already is left alone.
    auto forward = [&host, label = existing->label]() -> std::expected<void, ipc::UiError> {
      if (host::Window* w = host.find(label)) {
        w->unminimize();
        w->focus();
      }
      return {};
    };
    co_return co_await on_main(host, std::move(forward));
  }
  const std::string label = std::get<ComposeWindows::New>(reserved).label;
  auto build = [&host, &windows, label] { return compose_window_build(host, windows, label); };
  auto built = co_await on_main(host, std::move(build));
  // Without this a failed build would hold its place under the limit, and further requests for the
  // draft would look for a window that does not exist.
  if (!built) windows.remove(label);
  co_return built;
}

}  // namespace

void add_compose_window_commands(CommandRegistry& registry) {
  using Answer = std::expected<std::optional<std::string>, ipc::UiError>;
  registry.add(
      "window_compose_open",
      async_command(app(), state<ComposeWindows>("windows"), opt_arg<std::string>("draftId"),
                    [](App& app, ComposeWindows& windows, std::optional<std::string> draft_id) {
                      return open_body(app, windows, std::move(draft_id));
                    }));
  registry.add("window_compose_close",
               glue_command(app(), state<ComposeWindows>("windows"), window(),
                            [](App& app, ComposeWindows& w,
                               CallingWindow caller) -> std::expected<void, ipc::UiError> {
                              if (!valid_compose_label(caller.label))
                                return std::unexpected(ui_error(proto::ErrorKind::NotFound));
                              // Removed before closing, so the draft can be opened in a new window
                              // at once. The entry goes even when the host no longer finds the
                              // window and the answer is an error.
                              w.remove(caller.label);
                              auto* host_app = dynamic_cast<host::HostApp*>(&app);
                              host::Window* own =
                                  host_app ? host_app->host().find(caller.label) : nullptr;
                              if (own == nullptr)
                                return std::unexpected(ui_error(proto::ErrorKind::Internal));
                              own->close();
                              return {};
                            }));
  registry.add(
      "window_compose_draft",
      glue_command(state<ComposeWindows>("windows"), window(),
                   [](ComposeWindows& w, CallingWindow caller) -> Answer {
                     if (!valid_compose_label(caller.label))
                       return std::unexpected(ipc::UiError::from_kind(proto::ErrorKind::NotFound));
                     return w.draft_of(caller.label);
                   }));
  // Ties the calling window to its saved draft, so a later request to open that draft brings this
  // window forward instead of building another. The window is known by the caller's own label, so
  // a page cannot name a different one.
  registry.add(
      "window_compose_saved",
      glue_command(state<ComposeWindows>("windows"), window(), arg<std::string>("draftId"),
                   [](ComposeWindows& w, CallingWindow caller,
                      const std::string& id) -> std::expected<void, ipc::UiError> {
                     if (!valid_compose_label(caller.label) || !valid_draft_id_text(id))
                       return std::unexpected(ipc::UiError::from_kind(proto::ErrorKind::NotFound));
                     w.set_draft(caller.label, id);
                     return {};
                   }));
}

}  // namespace vantrel::shell
