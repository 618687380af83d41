#include "vantrel/api/app/open_app_session.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "session/static_slot.hpp"
#include "vantrel/api/account/account_options.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/api/account/unlock_settings.hpp"
#include "vantrel/api/account/views.hpp"
#include "vantrel/api/app/account_tasks.hpp"
#include "vantrel/api/app/session_prefs.hpp"
#include "vantrel/api/keys/prekeys.hpp"
#include "vantrel/api/offsite/offsite_service.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/settings/local_backup.hpp"
#include "vantrel/api/settings/mail_host.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {

using proto::ErrorKind;

namespace {

constexpr std::string_view kBringUpLogTarget = "vantrel::api::app::session";

detail::StaticSlot<SessionTaskStarters>& installed_starters() {
  static detail::StaticSlot<SessionTaskStarters> slot;
  return slot;
}

// The tombstone check is the app session's own: it runs unless a starter replaces it.
std::vector<rt::TaskHandle<void>> start_tombstone_check(const std::weak_ptr<AppSession>& app,
                                                        Session&, const Account&) {
  std::vector<rt::TaskHandle<void>> out;
  out.push_back(rt::spawn("tombstone_check", tombstone_check_task(app)));
  return out;
}

// The pre-key task's hold on the app session: weak, so the task never keeps it.
class AppPrekeyHolder final : public PrekeyHolder {
 public:
  explicit AppPrekeyHolder(std::weak_ptr<AppSession> app) : app_(std::move(app)) {}
  std::shared_ptr<AccountHolder> account() override {
    auto app = app_.lock();
    return app ? app->account : nullptr;
  }
  SessionHandle session() override {
    auto app = app_.lock();
    return app ? app->session : nullptr;
  }

 private:
  std::weak_ptr<AppSession> app_;
};

// The pre-key upload runs for a session that keeps a pre-key interval.
std::vector<rt::TaskHandle<void>> start_prekey_upload(const std::weak_ptr<AppSession>& app,
                                                      Session& session, const Account&) {
  std::vector<rt::TaskHandle<void>> out;
  if (auto interval = prekey_check_interval(session)) {
    out.push_back(rt::spawn("prekey_upload",
                            prekey_upload_task(*interval, std::make_shared<AppPrekeyHolder>(app))));
  }
  return out;
}

// The reservation task runs only for an account not registered yet, and only for a session that
// speaks to the directory.
std::vector<rt::TaskHandle<void>> start_reservation_retry(const std::weak_ptr<AppSession>& app,
                                                          Session& session,
                                                          const Account& account) {
  std::vector<rt::TaskHandle<void>> out;
  if (!account_registered_flag(account) && session.directory) {
    out.push_back(rt::spawn("handle_reservation_retry", handle_reservation_retry_task(app)));
  }
  return out;
}

struct LoadedSettings {
  KindResult<std::shared_ptr<SettingsService>> service = std::unexpected(ErrorKind::Internal);
  std::optional<ipc::AccountView> overview;
};

}  // namespace

void set_session_task_starter(SessionTaskKind kind, SessionTaskStarter starter) {
  installed_starters().update([&](SessionTaskStarters& s) {
    s.starters[static_cast<std::size_t>(kind)] = std::move(starter);
  });
}

namespace {

// Steps 5 to 19 on the started `session`.
rt::awaitable<KindResult<AppSessionHandle>> bring_up_started(Account account, SessionSlot& slot,
                                                             SessionHandle session) {
  // 5: the settings service, loaded on the blocking pool; a failure stops the session.
  auto job = [&account]() {
    LoadedSettings out;
    out.service = settings_lock_read2(account);
    if (out.service) out.overview = account_overview(account);
    return out;
  };
  LoadedSettings loaded;
  try {
    loaded = co_await rt::spawn_blocking(std::move(job));
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (...) {
    loaded.service = std::unexpected(ErrorKind::Internal);
  }
  if (!loaded.service) {
    VANTREL_EVENT(rt::log::Level::Warn, kBringUpLogTarget, "settings_not_loaded",
                  rt::log::code(loaded.service.error()));
    co_await session_stop(session);
    co_return std::unexpected(loaded.service.error());
  }
  std::shared_ptr<SettingsService> settings = std::move(*loaded.service);
  if (loaded.overview) settings->set_pending_slot(std::move(*loaded.overview));
  // 6: the policy provider reads the session while it lives.
  settings->set_policy_provider(session);

  // 8: the stored lock record, the chip flag, the registration.
  std::uint16_t minutes = kDefaultAutoLockMinutes;
  if (auto setting = read_lock_setting(account); setting && setting->has_value()) {
    minutes = (*setting)->minutes;
  }
  const bool can_change = account_key_on_chip(account);

  // 9: the app session.
  const auto now =
      session->clock ? session->clock->now_unix_millis() : proto::SystemClock().now_unix_millis();
  auto app =
      std::make_shared<AppSession>(std::move(account), session, settings, slot.authenticators, now);
  app->auto_lock_minutes.store(minutes);
  app->can_change_secret = can_change;
  std::weak_ptr<AccountHolder> holder = app->account;
  settings->set_saver([holder](const proto::AppSettings& s) -> KindResult<void> {
    auto held = holder.lock();
    if (!held) return std::unexpected(ErrorKind::NotInitialized);
    return run_blocking_store_read(*held, [&](Account& a) {
      return with_account_store(a,
                                [&](store::Store& store) { return app_settings_save(store, s); });
    });
  });
  settings->set_store_backend(account_store_backend(holder));
  if (session->clock) settings->set_clock(session->clock);
  settings->set_mail_host(session_mail_host(*session));
  // The offsite backup service, with the slot's credential store (opened on the blocking pool:
  // the first opening asks the desktop's Secret Service).
  auto credentials = co_await rt::spawn_blocking([&slot] { return slot_credential_store(slot); });
  app->offsite = offsite::session_offsite_new(*app, std::move(credentials));

  // 10-12, 17, 18: the session's own tasks, in the table's order.
  SessionTaskStarters starters = installed_starters().get();
  auto& tombstone = starters.starters[static_cast<std::size_t>(SessionTaskKind::TombstoneCheck)];
  if (!tombstone) tombstone = start_tombstone_check;
  auto& prekeys = starters.starters[static_cast<std::size_t>(SessionTaskKind::PrekeyUpload)];
  if (!prekeys) prekeys = start_prekey_upload;
  auto& reservation =
      starters.starters[static_cast<std::size_t>(SessionTaskKind::HandleReservation)];
  if (!reservation) reservation = start_reservation_retry;
  const std::weak_ptr<AppSession> weak = app;
  // The starters of kinds [first, last), each under the account lock while it spawns.
  const auto start_kinds = [&](std::size_t first, std::size_t last) -> rt::awaitable<void> {
    auto guard = co_await app->account->lock();
    for (std::size_t k = first; k < last; ++k) {
      const auto& starter = starters.starters[k];
      if (!starter) continue;
      for (auto& handle : starter(weak, *session, **guard)) {
        register_session_task(*session, std::move(handle));
      }
    }
  };
  // 10-12: the tombstone check, the pre-key upload and the own-state consumers.
  co_await start_kinds(0, static_cast<std::size_t>(SessionTaskKind::EngineEvents));

  // 13: the card profile from the identity record.
  co_await copy_profile_to_account(*app);
  // 14: the reputation look-ups as the settings and the policy have them.
  apply_content_setting(*app);
  // 15: presence and delivery status published once with the user's choice.
  co_await apply_online_status_setting(*app);
  // 16: the spam purge into the mailbox; a failure does not stop the bring-up.
  co_await apply_spam_settings(*app);

  // 17, 18: the engine-event consumers and the reservation retry.
  co_await start_kinds(static_cast<std::size_t>(SessionTaskKind::EngineEvents), kSessionTaskKinds);

  // 19: the new current session.
  AppSessionHandle previous;
  {
    std::unique_lock lock(slot.current_mutex);
    previous = std::exchange(slot.current, app);
  }
  VANTREL_EVENT(rt::log::Level::Info, kBringUpLogTarget, "app_session_opened");
  co_return app;
}

}  // namespace

rt::awaitable<KindResult<AppSessionHandle>> open_app_session(Account account, SessionSlot& slot) {
  // 1-2: the configuration and the core session.
  SessionConfig config = slot.config_builder(account);
  auto started = co_await session_start(std::move(config), account);
  if (!started) co_return std::unexpected(started.error());
  SessionHandle session = std::move(*started);
  // 3: the slot's hook, directory and marker go to the session when a hook is set.
  std::shared_ptr<void> hook;
  {
    std::shared_lock lock(slot.session_hook_mutex);
    hook = slot.session_hook;
  }
  if (hook) {
    session_set_account_dir(*session, std::move(hook), slot.account_dir, slot.account_dir_flag);
  }
  // 4: the user's choice to keep delivering while locked.
  session_set_deliver_while_locked(*session, slot.deliver_while_locked.load());
  // An abort during the later steps (the program ending while an unlock brings the session up)
  // stops the started session before it goes on: else its engine and endpoint would keep running
  // and its store stay taken, with nothing left that could stop them.
  std::optional<KindResult<AppSessionHandle>> out;
  bool aborted = false;
  try {
    out.emplace(co_await bring_up_started(std::move(account), slot, session));
  } catch (const rt::TaskAborted&) {
    aborted = true;
  }
  if (aborted) {
    co_await rt::shielded(session_stop(session));
    throw rt::TaskAborted();
  }
  co_return std::move(*out);
}

}  // namespace vantrel::api
