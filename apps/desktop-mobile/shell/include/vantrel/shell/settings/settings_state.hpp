#pragma once
// The settings state: the application-level settings service (the defaults, in memory only, used
// while no account is unlocked) and the shared session cell whose running session has its own
// service over the account's store. The notification settings are kept there: a change is saved
// to the service in use, and each session's stored settings reach the notifier when the session
// is installed, so the user's choices hold across restarts.

#include <expected>
#include <memory>
#include <string>

#include "vantrel/proto/account/settings_sections.hpp"
#include "vantrel/shell/host/window_host.hpp"
#include "vantrel/shell/session/session_cell.hpp"
#include "vantrel/shell/shell/shell_app.hpp"

namespace vantrel::api {
class SettingsService;
class BackupScheduler;
}  // namespace vantrel::api

namespace vantrel::shell {

struct SettingsState {
  std::shared_ptr<api::SettingsService> app_level;
  std::shared_ptr<SessionCell> cell;
};

// The "backup-scheduler" thread of the set-up step: it checks the service in use at once and
// then every 900 s, and writes the local backup when it is due (never without an unlocked
// account). It stops with the program's states.
struct BackupSchedulerState {
  std::shared_ptr<api::BackupScheduler> scheduler;
};

// The state over `cell`; its application-level service takes every write in memory.
std::shared_ptr<SettingsState> settings_state_new(std::shared_ptr<SessionCell> cell);

// The service to act on: the running session's, else the application-level one.
std::shared_ptr<api::SettingsService> settings_context(const SettingsState& state);

// The notify section of the service's settings.
proto::NotifyPrefs settings_lock_read3(const api::SettingsService& service);

// Replaces the notify section of the service in use and saves it; the error kind's code when the
// save failed (nothing changed then).
std::expected<void, std::string> save_notify_section(const SettingsState& state,
                                                     const proto::NotifyPrefs& notify);

// Hands the running session's stored notification settings to the notifier when they differ
// from the defaults.
void apply_session_notify_settings(ShellApp& app);

// The set-up step's settings: the state over the `Slot` state's cell, registered with the backup
// scheduler over it; the stored
// notification settings handed to the notifier when they differ from the defaults; the notifier's
// changes saved through the state. An error kind's code when the stored settings cannot be read.
std::expected<void, std::string> open_program_settings(host::HostApp& app);

}  // namespace vantrel::shell
