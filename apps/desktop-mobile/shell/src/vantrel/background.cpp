#include "vantrel/shell/vantrel/background.hpp"

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/ipc/inline_rows.hpp"
#include "vantrel/shell/prefs/app_prefs.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {
namespace {
constexpr std::string_view kBackgroundTarget = "vantrel::shell::vantrel";
constexpr std::string_view kStatusSeparator = " \xC2\xB7 ";       // U+00B7
constexpr std::string_view kTooltipSeparator = " \xE2\x80\x94 ";  // U+2014
}  // namespace

Vantrel::Vantrel() {
  auto channel = rt::broadcast<std::string>(256);
  arrivals.emplace(std::move(channel->first));
  arrivals_receiver.emplace(std::move(channel->second));
}

std::string_view tray_status_label(TrayStatus status) noexcept {
  switch (status) {
    case TrayStatus::Connecting:
      return "Connecting";
    case TrayStatus::Online:
      return "Online";
    case TrayStatus::Offline:
      return "Offline";
  }
  return "Connecting";
}

std::string status_line(const StatusCounts& counts) {
  std::string out(tray_status_label(counts.status));
  if (counts.unread > 0)
    out.append(kStatusSeparator).append(std::to_string(counts.unread)).append(" unread");
  if (counts.waiting > 0)
    out.append(kStatusSeparator).append(std::to_string(counts.waiting)).append(" waiting to send");
  return out;
}

std::string tray_tooltip(const StatusCounts& counts) {
  std::string out("Quenvale");
  out.append(kTooltipSeparator).append(status_line(counts));
  return out;
}

bool lock_keeps_reachable(std::uint8_t reason, bool on) noexcept {
  return on && (reason == 0 || reason == 1);
}

bool autostart_enabled(ShellApp& app) {
  auto on = app.autostart_enabled();
  return on && *on;
}

std::expected<void, std::string> autostart_set(ShellApp& app, bool on) {
  return app.set_autostart(on);
}

ipc::VantrelMode vantrel_mode_body(ShellApp& app, Vantrel& vantrel) {
  ipc::VantrelMode mode;
  mode.close_to_tray = vantrel.close_to_tray.load();
  mode.start_at_login = autostart_enabled(app);
  auto slot = vantrel.cell ? vantrel.cell->get() : nullptr;
  mode.deliver_while_locked = slot ? slot->deliver_while_locked.load() : false;
  return mode;
}

std::expected<void, ipc::UiError> set_vantrel_mode_body(ShellApp& app, Vantrel& vantrel,
                                                        const ipc::VantrelMode& mode) {
  vantrel.close_to_tray.store(mode.close_to_tray);
  if (auto slot = vantrel.cell ? vantrel.cell->get() : nullptr)
    api::set_deliver_while_locked(*slot, mode.deliver_while_locked);
  // Both choices outlive the process: the next start reads them back.
  if (auto* prefs = app.states().find<PrefsStore>()) {
    prefs->update([&](AppPrefs& record) {
      if (record.close_to_tray == mode.close_to_tray &&
          record.deliver_while_locked == mode.deliver_while_locked)
        return false;
      record.close_to_tray = mode.close_to_tray;
      record.deliver_while_locked = mode.deliver_while_locked;
      return true;
    });
  }
  if (auto r = autostart_set(app, mode.start_at_login); !r) {
    VANTREL_EVENT(rt::log::Level::Warn, kBackgroundTarget, "autostart_failed",
                  rt::log::Field("error", r.error()));
    return std::unexpected(
        ipc::UiError{"autostart_failed", "Start at login could not be changed."});
  }
  return {};
}

void on_main_window_event(host::HostApp& app, Vantrel& vantrel, host::WindowEventArgs& event) {
  switch (event.event) {
    case host::WindowEvent::CloseRequested:
      if (vantrel.close_to_tray.load() && vantrel.tray_ready.load()) {
        event.prevent_close();
        if (host::Window* w = app.host().find("main")) w->hide();
        vantrel.window_flags->set_shown(false);
        VANTREL_EVENT(rt::log::Level::Info, kBackgroundTarget, "hidden_to_tray");
      }
      break;
    case host::WindowEvent::FocusGained:
      vantrel.window_flags->set_shown(true);
      vantrel.window_flags->set_focused(true);
      break;
    case host::WindowEvent::FocusLost:
      vantrel.window_flags->set_focused(false);
      break;
    default:
      break;
  }
}

void refresh_tray_status(ShellApp& app) {
  Vantrel* vantrel = app.states().find<Vantrel>();
  if (vantrel == nullptr) return;
  StatusCounts counts;
  if (vantrel->mail_counts) {
    auto read = vantrel->mail_counts();
    if (!read) return;
    counts.unread = read->first;
    counts.waiting = read->second;
  }
  {
    std::lock_guard lk(vantrel->connection_m);
    counts.status = vantrel->connection;
  }
  std::lock_guard lk(vantrel->status_item_m);
  if (!vantrel->status_item) return;
  if (vantrel->status_item->set_tooltip) vantrel->status_item->set_tooltip(tray_tooltip(counts));
  if (vantrel->status_item->set_status_text)
    vantrel->status_item->set_status_text(status_line(counts));
}

void vantrel_state_refresh(ShellApp& app) {
  auto handle = rt::Handle::current();
  if (!handle) {
    refresh_tray_status(app);
    return;
  }
  Vantrel* vantrel = app.states().find<Vantrel>();
  if (vantrel == nullptr) return;
  if (vantrel->refresh_queued.exchange(true)) return;
  handle->spawn_blocking_detached([&app, vantrel] {
    vantrel->refresh_queued.store(false);
    refresh_tray_status(app);
  });
}

void add_vantrel_commands(CommandRegistry& registry) {
  registry.add("vantrel_mode", inline_rows::vantrel_mode<Vantrel>([](App& a, Vantrel& v) {
                 ShellApp* shell = shell_app(a);
                 return shell ? vantrel_mode_body(*shell, v) : ipc::VantrelMode{};
               }));
  registry.add(
      "set_vantrel_mode",
      inline_rows::set_vantrel_mode<Vantrel>(
          [](App& a, Vantrel& v, ipc::VantrelMode mode) -> std::expected<void, ipc::UiError> {
            ShellApp* shell = shell_app(a);
            if (shell == nullptr) return {};
            return set_vantrel_mode_body(*shell, v, mode);
          }));
}

void apply_deliver_while_locked(const SessionCell& cell, bool on) {
  if (auto slot = cell.get()) api::set_deliver_while_locked(*slot, on);
}

}  // namespace vantrel::shell
