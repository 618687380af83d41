/*
 * Holds the coroutines behind the session commands, the tray's lock and the step from onboarding
 * to a running session. Both unlock paths take the slot's command lock, check against a session
 * the slot already holds or else open the account, and then install the session and answer with a
 * fresh status. File, store and authenticator checks are sent to the blocking pool. Errors reach
 * the interface as a kind inside UiError, while an aborted task's exception is passed on where
 * other exceptions become Internal.
 */
#include <chrono>
#include <filesystem>
#include <utility>

#include "vantrel/api/account/account_jobs.hpp"
#include "vantrel/api/account/registration.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/api/account/unlock_guard.hpp"
#include "vantrel/api/account/unlock_settings.hpp"
#include "vantrel/api/account/views.hpp"
#include "vantrel/api/app/lock.hpp"
#include "vantrel/api/app/open_app_session.hpp"
#include "vantrel/api/app/session_security.hpp"
#include "vantrel/api/session/org_policy.hpp"
#include "vantrel/ipc/account/account.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/proto/deployment/endpoint_resolution.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/legal/legal.hpp"
#include "vantrel/shell/session/account_facts.hpp"
#include "vantrel/shell/session/events.hpp"
#include "vantrel/shell/session/on_slot.hpp"
#include "vantrel/shell/session/session.hpp"

namespace vantrel::shell {
namespace {

using proto::ErrorKind;
constexpr std::string_view kSessionTarget = "vantrel::shell::session";

template <class T>
using SessionResult = std::expected<T, ipc::UiError>;

// The slot as the interface sees it: the account directory's facts and the sessions it holds.
ipc::SessionStatusView status_view(api::SessionSlot& slot, const AccountFacts& facts) {
  ipc::SessionStatusView out;
  out.account_exists = facts.account_exists;
  // This and the next field come from the slot at the time of the call, never from the kept facts,
  // so a lock or unlock shows at once even when the directory did not change.
  out.unlocked = api::slot_current(slot) != nullptr;
  out.delivering_while_locked = api::has_background_session(slot);
  if (facts.key_protection) out.key_protection = std::string(*facts.key_protection);
  out.attempts_left = facts.attempts_left;
  return out;
}

// The facts kept in `cache` when nothing changed since they were read; otherwise read on the
// blocking pool (and kept when `cache` is given).
rt::awaitable<SessionResult<ipc::SessionStatusView>> status_job(
    api::SessionSlot& slot, AccountFactsCache* cache = nullptr) {
  if (cache != nullptr) {
    // Kept facts are answered on the spot, without a trip to the blocking pool. The lock and
    // unlock bodies pass no cache and so always read the disk.
    if (auto kept = cache->kept(slot.account_dir)) co_return status_view(slot, *kept);
  }
  try {
    co_return co_await rt::spawn_blocking([&slot, cache] {
      return status_view(slot, cache != nullptr ? cache->read(slot.account_dir)
                                                : read_account_facts(slot.account_dir));
    });
  } catch (const rt::TaskAborted&) {
    // An abort has to travel on to end the task; the catch-all below would turn it into an
    // Internal answer.
    throw;
  } catch (...) {
    co_return SessionResult<ipc::SessionStatusView>(std::unexpect,
                                                    ipc::UiError::from_kind(ErrorKind::Internal));
  }
}

// "Lock now", then the program's own steps after it (the slot's `on_user_lock`).
rt::awaitable<SessionResult<ipc::SessionStatusView>> lock_body(Onboarding& o,
                                                               api::SessionSlot& slot) {
  { auto parked = take_onboarding(o); }
  (void)co_await api::lock_or_stay_reachable(slot);
  // The lock's outcome is not looked at here: the event, the hook and the status follow in every
  // case, whereas the tray's task stops on an empty outcome.
  VANTREL_EVENT(rt::log::Level::Info, kSessionTarget, "locked_by_user");
  // The shared pointer taken here keeps the events alive through the callback, even if the slot's
  // hook is replaced meanwhile.
  if (auto events = session_events(slot); events && events->on_user_lock) events->on_user_lock();
  co_return co_await status_job(slot);
}

SessionResult<ipc::SessionStatusView> status_fail(ErrorKind kind) {
  return SessionResult<ipc::SessionStatusView>(std::unexpect, ipc::UiError::from_kind(kind));
}

// The secret against a running session's account, on the blocking pool.
rt::awaitable<api::KindResult<void>> check_running_secret(api::AppSessionHandle app,
                                                          crypto::SecretBytes secret) {
  // The job owns the session handle and the secret, so both stay valid on the pool thread whatever
  // happens to the caller's copies. It is mutable because the secret is wiped in place.
  auto job = [app = std::move(app), secret = std::move(secret)]() mutable -> api::KindResult<void> {
    // Only the unlock requirements are gathered inside the store read; the secret is checked
    // against them after that read has returned.
    auto plan = api::run_blocking_store_read(
        *app->account, [](api::Account& a) { return api::unlock_requirements(a); });
    if (!plan) return std::unexpected(plan.error());
    auto checked =
        api::check_unlock_secret_with(*plan, proto::ByteView(secret.data(), secret.size()));
    proto::wipe_bytes(secret);
    return checked;
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

// Steps under the command lock: the session the unlock ends with, or why it ended.
rt::awaitable<api::KindResult<api::AppSessionHandle>> unlock_core(api::SessionSlot& slot,
                                                                  crypto::SecretBytes secret) {
  using Result = api::KindResult<api::AppSessionHandle>;
  // The caller holds the slot's command lock. Three cases follow: an unlocked session, a
  // background session still delivering, or none, where the account has to be opened from disk.
  api::AppSessionHandle running = api::slot_current(slot);
  // The assignment runs only when no current session exists, so reachable is true exactly when
  // running came from the background. With a current session it stays false and running is
  // untouched.
  const bool reachable = running == nullptr && (running = api::background_session(slot)) != nullptr;
  if (running) {
    api::KindResult<void> checked = std::unexpected(ErrorKind::Internal);
    try {
      checked = co_await check_running_secret(running, std::move(secret));
    } catch (const rt::TaskAborted&) {
      throw;
    } catch (...) {
      co_return Result(std::unexpected(ErrorKind::Internal));
    }
    VANTREL_EVENT(rt::log::Level::Info, kSessionTarget, "unlock",
                  {"ok", checked ? "true" : "false"}, {"reachable", reachable ? "true" : "false"});
    if (!checked) {
      // Only UnlockFailed goes to the guard, and the kind the guard returns replaces it. A store
      // that could not be read, for instance, keeps its own kind and leaves the guard alone.
      if (checked.error() == ErrorKind::UnlockFailed) {
        co_return Result(std::unexpected(co_await api::apply_unlock_guard(slot)));
      }
      co_return Result(std::unexpected(checked.error()));
    }
    // Already unlocked: the right secret only refreshes the guard, and the same handle goes back.
    if (!reachable) {
      api::unlock_guard_refresh(slot, *running);
      co_return running;
    }
    auto resumed = api::resume_background_session(slot);
    // The background session was seen before the check was awaited and may have ended since; a
    // null handle is then reported as NotInitialized.
    if (!resumed) co_return Result(std::unexpected(ErrorKind::NotInitialized));
    co_return resumed;
  }
  // Reached only when no session is held. A pending erase is dealt with before the secret is
  // tried, and if it fails the unlock ends here.
  if (auto wiped = api::erase_if_wipe_pending(slot.account_dir); !wiped) {
    co_return Result(std::unexpected(wiped.error()));
  }
  api::KindResult<api::Account> opened = std::unexpected(ErrorKind::Internal);
  try {
    opened = co_await api::unlock_with_secret_job(slot.account_dir, std::move(secret));
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (...) {
    co_return Result(std::unexpected(ErrorKind::Internal));
  }
  VANTREL_EVENT(rt::log::Level::Info, kSessionTarget, "unlock", {"ok", opened ? "true" : "false"});
  if (!opened) {
    if (opened.error() == ErrorKind::UnlockFailed) {
      co_return Result(std::unexpected(co_await api::apply_unlock_guard(slot)));
    }
    co_return Result(std::unexpected(opened.error()));
  }
  auto app = co_await api::open_app_session(std::move(*opened), slot);
  if (!app) co_return Result(std::unexpected(app.error()));
  api::unlock_guard_refresh(slot, **app);
  // Awaited before the handle is returned, so the policy step is over by the time unlock_body
  // installs the session.
  co_await api::unlock_policy_apply(**app);
  co_return *app;
}

rt::awaitable<SessionResult<ipc::SessionStatusView>> unlock_body(api::SessionSlot& slot,
                                                                 crypto::SecretBytes secret) {
  // Sampled before the lock is awaited. Two unlocks started together can both see false: the
  // second then finds the first one's session, both call install_session, and the repeated call is
  // turned away there, so the pumps start once.
  const bool was_unlocked = api::slot_current(slot) != nullptr;
  api::KindResult<api::AppSessionHandle> outcome = std::unexpected(ErrorKind::Internal);
  {
    // Held for the core only; installing the session and reading the status happen after its
    // release.
    auto held = co_await slot.command_lock.lock();
    outcome = co_await unlock_core(slot, std::move(secret));
  }
  if (!outcome) co_return status_fail(outcome.error());
  if (!was_unlocked) install_session(slot, *outcome);
  co_return co_await status_job(slot);
}

// The authenticator's check, on the blocking pool: against the unlock slots when a session runs
// (nothing is opened), else the account opened with it. No authenticator from the machine:
// authenticator_unavailable.
using VerifiedOrOpened = api::KindResult<std::optional<api::Account>>;
rt::awaitable<VerifiedOrOpened> authenticator_job(
    std::filesystem::path dir, std::shared_ptr<api::AuthenticatorPlatform> platforms,
    ipc::VerifyWith with, bool running) {
  // Directory and platforms are moved into the job, so the pool thread does not reach back into
  // the slot.
  auto job = [dir = std::move(dir), platforms = std::move(platforms), with,
              running]() -> VerifiedOrOpened {
    // The slot may have no authenticator platforms at all; this gives the same error as a device
    // that could not be opened.
    if (!platforms) return std::unexpected(ErrorKind::AuthenticatorUnavailable);
    // Both owners are declared outside the branches and ahead of method, so the opened
    // authenticator outlives the method built from it and lasts until the check is done.
    std::unique_ptr<platform::PlatformAuthenticator> hello;
    std::unique_ptr<platform::SecurityKeyAuthenticator> key;
    std::optional<api::UnlockMethod> method;
    if (with == ipc::VerifyWith::Platform) {
      hello = platforms->open_platform();
      if (hello) method = api::UnlockMethod::platform(*hello);
    } else {
      key = platforms->open_security_key();
      if (key) method = api::UnlockMethod::security_key(*key);
    }
    // Either opener may return null, which leaves method empty and ends here.
    if (!method) return std::unexpected(ErrorKind::AuthenticatorUnavailable);
    if (running) {
      auto checked = api::verify_with_authenticator(dir, *method);
      if (!checked) return std::unexpected(checked.error());
      // An empty optional means verified with nothing opened; a filled one carries the account.
      // The caller tells them apart by the running flag it passed in.
      return std::optional<api::Account>();
    }
    auto opened = api::unlock_with_method(dir, *method);
    if (!opened) return std::unexpected(opened.error());
    return std::optional<api::Account>(std::move(*opened));
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::awaitable<api::KindResult<api::AppSessionHandle>> unlock_with_core(api::SessionSlot& slot,
                                                                       ipc::VerifyWith with) {
  using Result = api::KindResult<api::AppSessionHandle>;
  std::filesystem::path dir = slot.account_dir;
  std::shared_ptr<api::AuthenticatorPlatform> platforms = slot.authenticators;
  api::AppSessionHandle running = api::slot_current(slot);
  // Current and background sessions are treated alike for the check; adopt_verified_session sorts
  // them out afterwards.
  if (!running) running = api::background_session(slot);
  // A pending erase is handled only when no session is held, before any authenticator is asked.
  if (!running) {
    if (auto wiped = api::erase_if_wipe_pending(dir); !wiped) {
      co_return Result(std::unexpected(wiped.error()));
    }
  }
  VerifiedOrOpened checked = std::unexpected(ErrorKind::Internal);
  try {
    checked =
        co_await authenticator_job(std::move(dir), std::move(platforms), with, running != nullptr);
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (...) {
    // Unlike the secret's path, an unexpected exception is stored instead of returned, so it still
    // passes through the log line below.
    checked = std::unexpected(ErrorKind::Internal);
  }
  VANTREL_EVENT(rt::log::Level::Info, kSessionTarget, "unlock", {"ok", checked ? "true" : "false"},
                {"method", "authenticator"});
  if (!checked) {
    if (checked.error() == ErrorKind::UnlockFailed) {
      co_return Result(std::unexpected(co_await api::apply_unlock_guard(slot)));
    }
    co_return Result(std::unexpected(checked.error()));
  }
  // The account was only verified, so the optional is empty here and must not be dereferenced.
  if (running) co_return adopt_verified_session(slot, running);
  // The two stars pass the expected and then the optional. The optional is filled because running
  // was null and the job took its opening branch.
  auto app = co_await api::open_app_session(std::move(**checked), slot);
  if (!app) co_return Result(std::unexpected(app.error()));
  api::unlock_guard_refresh(slot, **app);
  co_await api::unlock_policy_apply(**app);
  co_return *app;
}

rt::awaitable<SessionResult<ipc::SessionStatusView>> unlock_with_body(api::SessionSlot& slot,
                                                                      ipc::VerifyWith with) {
  const bool was_unlocked = api::slot_current(slot) != nullptr;
  api::KindResult<api::AppSessionHandle> outcome = std::unexpected(ErrorKind::Internal);
  {
    auto held = co_await slot.command_lock.lock();
    outcome = co_await unlock_with_core(slot, with);
  }
  if (!outcome) co_return status_fail(outcome.error());
  // Skipped when the slot was unlocked at the start; otherwise a repeat for the same session is
  // refused by install_session itself.
  if (!was_unlocked) install_session(slot, *outcome);
  co_return co_await status_job(slot);
}

// The wait between two registration attempts. With three attempts at most there are two waits, so
// 4 seconds of pause in the longest run.
constexpr std::chrono::seconds kRegisterPause{2};

// The unlocked session's account registered when it is not yet: whether this call did it.
rt::awaitable<std::expected<bool, ipc::UiError>> register_body(api::SessionSlot& slot) {
  using Result = std::expected<bool, ipc::UiError>;
  const auto fail = [](ErrorKind kind) {
    return Result(std::unexpect, ipc::UiError::from_kind(kind));
  };
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app) co_return fail(ErrorKind::NotInitialized);
  {
    auto held = co_await api::with_app_session(*app);
    // Two things can be missing: the hold on the session, or the account inside it. Both are
    // answered as NotInitialized.
    if (!held || !(*held)->has_value()) co_return fail(ErrorKind::NotInitialized);
    // False is a success: the account was registered already and this call did nothing.
    if ((**held)->registered) co_return Result(false);
  }
  const std::string token = config::service_token_override();
  for (std::uint32_t attempt = 1;; ++attempt) {
    api::KindResult<void> registered = std::unexpected(ErrorKind::Internal);
    {
      // Taken afresh for each attempt and released before the pause, so other work on the session
      // can run in between. That is why the account's presence and its registered flag are tested
      // again every time.
      auto held = co_await api::with_app_session(*app);
      if (!held || !(*held)->has_value()) co_return fail(ErrorKind::NotInitialized);
      api::Account& account = ***held;
      if (account.registered) co_return Result(false);
      registered = co_await api::register_account_once(account, token, app->session->directory);
      if (registered) {
        // Done while the account is still held, so the overview describes the account as this
        // registration left it.
        app->settings->set_pending_slot(api::account_overview(account));
      }
    }
    if (registered) {
      VANTREL_EVENT(rt::log::Level::Info, kSessionTarget, "registered_after_unlock");
      co_return Result(true);
    }
    const ErrorKind kind = registered.error();
    // Only these two kinds are worth another try; any other ends the loop at the first attempt.
    const bool retryable =
        kind == ErrorKind::ServerUnreachable || kind == ErrorKind::ServerRejected;
    // For a server that stays unreachable: attempts 1 and 2 fail and pause, attempt 3 fails and
    // returns the error without a further pause.
    if (!retryable || attempt >= 3) {
      VANTREL_EVENT(rt::log::Level::Warn, kSessionTarget, "register_after_unlock_failed",
                    rt::log::code(kind));
      co_return fail(kind);
    }
    co_await rt::sleep(kRegisterPause);
  }
}

}  // namespace

api::KindResult<api::AppSessionHandle> adopt_verified_session(
    api::SessionSlot& slot, const api::AppSessionHandle& checked) {
  // The checked session may be the unlocked one, which only needs its guard refreshed. In any
  // other case the slot's background session is resumed, and NotInitialized is the answer when
  // there is none.
  if (checked && api::slot_current(slot) == checked) {
    api::unlock_guard_refresh(slot, *checked);
    return checked;
  }
  api::AppSessionHandle resumed = api::resume_background_session(slot);
  if (!resumed) return std::unexpected(ErrorKind::NotInitialized);
  return resumed;
}

rt::awaitable<std::expected<api::AppSessionHandle, ipc::UiError>> start_app_session(
    Onboarding& onboarding, api::SessionSlot& slot) {
  using Result = std::expected<api::AppSessionHandle, ipc::UiError>;
  // Taken before the command lock is awaited. Without an onboarding account the call ends at once,
  // even when the slot already has a session.
  auto account = take_onboarding(onboarding);
  if (!account) co_return Result(std::unexpect, ipc::UiError::from_kind(ErrorKind::NotInitialized));
  api::AppSessionHandle app;
  {
    auto held = co_await slot.command_lock.lock();
    // A current session is reused and the onboarding account is not opened. A background session
    // alone gives AlreadyInitialized, since a second one must not be opened beside it. Only an
    // empty slot opens the account.
    app = api::slot_current(slot);
    if (!app && api::has_background_session(slot)) {
      co_return Result(std::unexpect, ipc::UiError::from_kind(ErrorKind::AlreadyInitialized));
    }
    if (!app) {
      auto opened = co_await api::open_app_session(std::move(*account), slot);
      if (!opened) co_return Result(std::unexpect, ipc::UiError::from_kind(opened.error()));
      app = *opened;
      // The terms accepted before the account existed go into its settings, which are
      // written through the store: on the blocking pool, never on a runtime worker.
      auto terms_job = [&slot, app] { apply_pending_terms(slot, *app); };
      // Awaited under the command lock, so the terms are applied before another holder of that
      // lock gets its turn and before the session is installed. The job's copy of app keeps the
      // session alive meanwhile.
      co_await rt::spawn_blocking(std::move(terms_job));
    }
  }
  // Called for a reused session as well; install_session ignores one it already knows.
  install_session(slot, app);
  co_return app;
}

// The task keeps a plain pointer and a reference, so the onboarding state and the slot must
// outlive it. A null onboarding only skips the first step.
rt::awaitable<void> tray_lock_task(Onboarding* onboarding, api::SessionSlot& slot, EventSink sink) {
  if (onboarding != nullptr) {
    // The inner scope drops what was taken before the lock begins.
    auto parked = take_onboarding(*onboarding);
  }
  const std::string outcome = co_await api::lock_or_stay_reachable(slot);
  if (outcome.empty()) co_return;  // nothing ran: nothing to log or tell
  VANTREL_EVENT(rt::log::Level::Info, kSessionTarget, "locked_from_tray");
  if (sink) sink("session_locked", api::lock_outcome_json(api::LockOutcome::Idle));
}

// The handler can fire many times: state is looked up at each call, and sink is copied into each
// task, not moved out of the closure. Without a slot it does nothing.
std::function<void(host::HostApp&)> tray_lock_handler(rt::Handle runtime, EventSink sink) {
  return [runtime = std::move(runtime), sink = std::move(sink)](host::HostApp& app) {
    api::SessionSlot* slot = app.states().find<api::SessionSlot>();
    if (slot == nullptr) return;
    Onboarding* onboarding = app.states().find<Onboarding>();
    auto handle = runtime.spawn("tray-lock", tray_lock_task(onboarding, *slot, sink));
  };
}

void add_session_commands(CommandRegistry& registry) {
  registry.add("session_status", async_command(state<Slot>("slot"), [](const Slot& s) {
                 // The status command is the only one here that uses the cache. The pointer may be
                 // null, in which case status_job reads the disk each time.
                 AccountFactsCache* cache = s.facts.get();
                 return on_session_slot(
                     s, [cache](api::SessionSlot& slot) { return status_job(slot, cache); });
               }));
  registry.add("session_register", async_command(state<Slot>("slot"), [](const Slot& s) {
                 return on_session_slot(s, register_body);
               }));
  registry.add("session_unlock",
               async_command(state<Slot>("slot"), arg<crypto::SecretBytes>("secret"),
                             [](const Slot& s, crypto::SecretBytes secret) {
                               return on_session_slot(s, unlock_body, std::move(secret));
                             }));
  registry.add("session_unlock_with",
               async_command(state<Slot>("slot"), arg<ipc::VerifyWith>("with"),
                             [](const Slot& s, ipc::VerifyWith with) {
                               return on_session_slot(s, unlock_with_body, with);
                             }));
  registry.add("session_lock",
               async_command(state<Onboarding>("state"), state<Slot>("slot"),
                             [](Onboarding& o, const Slot& s) {
                               // The onboarding state is captured by reference and used inside the
                               // coroutine, so it must outlive the command.
                               return on_session_slot(
                                   s, [&o](api::SessionSlot& slot) { return lock_body(o, slot); });
                             }));
}

void use_org_session_policy() {
  api::set_session_policy(std::make_shared<api::OrgSessionPolicy>());
}

}  // namespace vantrel::shell
