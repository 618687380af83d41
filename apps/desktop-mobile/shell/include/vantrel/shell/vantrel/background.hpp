#pragma once
// The background mode: closing "main" to the tray, start at login, delivery while locked, the
// window flags the notifications read, and the tray's status line. `Vantrel` is the managed state
// the set-up step registers; its commands run inline on the main thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vantrel/ipc/errors.hpp"
#include "vantrel/ipc/shell/shell.hpp"
#include "vantrel/proto/account/settings_sections.hpp"
#include "vantrel/runtime/broadcast.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/host/window_host.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/session/session_cell.hpp"
#include "vantrel/shell/shell/shell_app.hpp"
#include "vantrel/shell/vantrel/registration.hpp"

namespace vantrel::shell {

// Shared between the state and the notifier; read without a lock.
class WindowFlags {
 public:
  bool shown() const noexcept { return shown_.load(std::memory_order_acquire); }
  bool focused() const noexcept { return focused_.load(std::memory_order_acquire); }
  // Hiding also clears the focus.
  void set_shown(bool on) noexcept {
    shown_.store(on, std::memory_order_release);
    if (!on) focused_.store(false, std::memory_order_release);
  }
  void set_focused(bool on) noexcept { focused_.store(on, std::memory_order_release); }
  // Shown and focused.
  bool app_focused() const noexcept { return shown() && focused(); }

 private:
  std::atomic<bool> shown_{false};
  std::atomic<bool> focused_{false};
};

enum class TrayStatus : std::uint8_t { Connecting = 0, Online = 1, Offline = 2 };
std::string_view tray_status_label(TrayStatus status) noexcept;

struct StatusCounts {
  std::uint32_t unread = 0;
  std::uint32_t waiting = 0;
  TrayStatus status = TrayStatus::Connecting;
};

// "Online · 3 unread · 1 waiting to send"; the label alone without mail.
std::string status_line(const StatusCounts& counts);
// "Quenvale — " and the status line.
std::string tray_tooltip(const StatusCounts& counts);

// The tray's text switches, kept once the tray is built.
struct TrayTexts {
  std::function<void(std::string)> set_status_text;
  std::function<void(std::string)> set_tooltip;
};

class Notifier;

struct Vantrel {
  Vantrel();

  // The arrived messages' ids (lower-case hex), capacity 256.
  std::optional<rt::BroadcastSender<std::string>> arrivals;
  std::optional<rt::BroadcastReceiver<std::string>> arrivals_receiver;  // taken by the thread
  std::shared_ptr<Notifier> notifier;
  // The runtime the notification thread waits through.
  std::optional<rt::Handle> runtime;
  std::shared_ptr<WindowFlags> window_flags = std::make_shared<WindowFlags>();
  std::mutex status_item_m;
  std::optional<TrayTexts> status_item;
  std::mutex pending_open_m;
  std::optional<std::string> pending_open;
  std::atomic<bool> close_to_tray{true};
  std::atomic<bool> tray_ready{false};
  // A refresh of the tray's texts is queued and has not begun reading.
  std::atomic<bool> refresh_queued{false};
  std::mutex connection_m;
  TrayStatus connection = TrayStatus::Connecting;
  // The session cell, for the delivery choice (none in a test without it).
  std::shared_ptr<SessionCell> cell;
  // The mailbox's unread inbox and waiting outbox counts, from the mail area; none: nothing to
  // read (the tray's texts stay as they are). Empty: no mail in this build (both 0).
  std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>()> mail_counts;
  // Saves changed notification settings through the settings state (the settings area sets
  // it); a failure's code. Empty: the settings are applied and not saved.
  std::function<std::expected<void, std::string>(ShellApp&, const proto::NotifyPrefs&)>
      save_notify_settings;
};

// Whether a lock of `reason` (0 the lock command and the watch, 1 the idle lock, 2 the clock
// jump) keeps the session running in the background.
bool lock_keeps_reachable(std::uint8_t reason, bool on) noexcept;

// Any error of the platform counts as not registered.
bool autostart_enabled(ShellApp& app);
std::expected<void, std::string> autostart_set(ShellApp& app, bool on);

// The delivery-while-locked choice given to the session slot the cell holds; nothing while
// the cell is empty.
void apply_deliver_while_locked(const SessionCell& cell, bool on);

ipc::VantrelMode vantrel_mode_body(ShellApp& app, Vantrel& vantrel);
// Close to tray, delivery while locked, start at login (always), in that order; the choices of
// close to tray and delivery are also stored in the preferences when the store is there.
std::expected<void, ipc::UiError> set_vantrel_mode_body(ShellApp& app, Vantrel& vantrel,
                                                        const ipc::VantrelMode& mode);

// The event handler of window "main".
void on_main_window_event(host::HostApp& app, Vantrel& vantrel, host::WindowEventArgs& event);

void refresh_tray_status(ShellApp& app);
// `refresh_tray_status` on the runtime's blocking pool, not waited for (at once without a
// runtime). While one is queued and has not begun, another is not queued beside it: the queued
// one reads the newer counts.
void vantrel_state_refresh(ShellApp& app);

}  // namespace vantrel::shell
