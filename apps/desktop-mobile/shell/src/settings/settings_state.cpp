/*
 * Chooses which settings service the shell reads and writes: the unlocked account's while a
 * session is running, otherwise one held in memory that starts from the defaults. settings_context
 * makes that choice afresh at each call, so saves and the backup scheduler follow a session
 * starting or ending without being told. open_program_settings wires this up: it applies stored
 * notification settings, then gives the save hook and the scheduler weak references to a state
 * that the app's managed states own.
 */
#include "vantrel/shell/settings/settings_state.hpp"

#include <utility>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/settings/local_backup.hpp"
#include "vantrel/proto/account/app_settings.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/shell/startup/program.hpp"
#include "vantrel/shell/vantrel/background.hpp"
#include "vantrel/shell/vantrel/notifications.hpp"

namespace vantrel::shell {

using proto::ErrorKind;

std::shared_ptr<SettingsState> settings_state_new(std::shared_ptr<SessionCell> cell) {
  auto state = std::make_shared<SettingsState>();
  state->app_level = std::make_shared<api::SettingsService>(proto::default_app_settings());
  // Nothing is stored while no account is unlocked: a write lives in memory until the exit.
  state->app_level->set_saver(
      [](const proto::AppSettings&) -> api::KindResult<void> { return {}; });
  state->cell = std::move(cell);
  return state;
}

// The session's own service wins; a missing cell, slot, session or settings object falls through
// to app_level. settings_state_new sets app_level, so a state made there gets a non-null answer.
std::shared_ptr<api::SettingsService> settings_context(const SettingsState& state) {
  if (state.cell) {
    if (auto slot = state.cell->get()) {
      if (auto app = api::slot_current(*slot); app != nullptr && app->settings != nullptr)
        return app->settings;
    }
  }
  return state.app_level;
}

proto::NotifyPrefs settings_lock_read3(const api::SettingsService& service) {
  return service.current().sections.notify;
}

std::expected<void, std::string> save_notify_section(const SettingsState& state,
                                                     const proto::NotifyPrefs& notify) {
  auto service = settings_context(state);
  if (service == nullptr)
    return std::unexpected(std::string(proto::error_code(ErrorKind::NotInitialized)));
  auto saved = service->update([&](proto::AppSettings& next) -> api::KindResult<bool> {
    // Answering false for equal preferences tells update that nothing changed, and `next` is left
    // as it was.
    if (next.sections.notify == notify) return false;
    next.sections.notify = notify;
    return true;
  });
  if (!saved) return std::unexpected(std::string(proto::error_code(saved.error())));
  return {};
}

namespace {

// The notifier takes stored notification settings that differ from the defaults.
void apply_notify_settings_of(ShellApp& app, const api::SettingsService& service) {
  const proto::NotifyPrefs stored = settings_lock_read3(service);
  if (stored != default_notify_settings()) apply_stored_notify_settings(app, stored);
}

}  // namespace

// Unlike settings_context this has no fallback: without a running session the notifier keeps what
// it has.
void apply_session_notify_settings(ShellApp& app) {
  auto* slot = app.states().find<Slot>();
  if (slot == nullptr) return;
  auto current = slot->slot();
  if (current == nullptr) return;
  auto running = api::slot_current(*current);
  if (running == nullptr || running->settings == nullptr) return;
  apply_notify_settings_of(app, *running->settings);
}

std::expected<void, std::string> open_program_settings(host::HostApp& app) {
  auto* slot = app.states().find<Slot>();
  auto state = settings_state_new(slot != nullptr ? slot->cell : nullptr);
  apply_notify_settings_of(app, *settings_context(*state));
  if (auto* vantrel = app.states().find<Vantrel>(); vantrel != nullptr) {
    // Weak, so neither this hook nor the scheduler prolongs the state's life; once it is gone the
    // hook answers NotInitialized and the scheduler's callback gives null.
    std::weak_ptr<SettingsState> held = state;
    vantrel->save_notify_settings =
        [held](ShellApp&, const proto::NotifyPrefs& notify) -> std::expected<void, std::string> {
      auto s = held.lock();
      if (s == nullptr)
        return std::unexpected(std::string(proto::error_code(ErrorKind::NotInitialized)));
      return save_notify_section(*s, notify);
    };
  }
  std::weak_ptr<SettingsState> picked = state;
  auto scheduler = std::make_shared<BackupSchedulerState>();
  scheduler->scheduler =
      std::make_shared<api::BackupScheduler>([picked]() -> std::shared_ptr<api::SettingsService> {
        auto s = picked.lock();
        return s ? settings_context(*s) : nullptr;
      });
  // Moving empties `state`, so the weak references above have to be taken first.
  app.states().add(std::move(state));
  app.states().add(std::move(scheduler));
  return {};
}

}  // namespace vantrel::shell
