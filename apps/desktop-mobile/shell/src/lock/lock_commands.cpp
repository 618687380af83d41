/*
 * Serves the commands that show and change the app lock. Each body takes the current session from
 * the slot, fails with NotInitialized if there is none, and answers with a freshly read LockView.
 * The two changing commands write to the account first, then update the session's in-memory
 * auto_lock_minutes, then read the view. lock_change also checks the organisation's policy and
 * asks for confirmation before it replaces the method, secret and delay together;
 * lock_set_auto_lock changes the delay alone.
 */
#include "vantrel/shell/lock/lock_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "vantrel/api/account/account_jobs.hpp"
#include "vantrel/api/account/unlock_settings.hpp"
#include "vantrel/api/app/confirmation.hpp"
#include "vantrel/api/app/session_security.hpp"
#include "vantrel/ipc/account/account.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/session/on_slot.hpp"

namespace vantrel::shell {
namespace {

using proto::ErrorKind;
constexpr std::string_view kLockTarget = "vantrel::shell::lock";

using LockResult = std::expected<ipc::LockView, ipc::UiError>;

LockResult lock_fail(ErrorKind kind) {
  return LockResult(std::unexpect, ipc::UiError::from_kind(kind));
}

// Reads the settings back instead of building the view from the request, so the answer shows what
// is in force. An error here after a change means that the reading failed; the change itself
// stays.
rt::awaitable<LockResult> lock_view_after(api::AppSession& app) {
  auto view = co_await api::lock_settings(app);
  if (!view) co_return lock_fail(view.error());
  co_return std::move(*view);
}

// The organisation's lock rules for a new method and delay: a PIN where only passwords are
// allowed is refused; no delay (0) only when the policy asks nothing of the lock; any other
// delay up to the policy's maximum.
api::KindResult<void> policy_allows_lock(const proto::SecuritySection& policy,
                                         proto::LockMethod method, std::uint16_t minutes) {
  if (method == proto::LockMethod::Pin && policy.app_lock_type == proto::AppLockType::PasswordOnly)
    return std::unexpected(ErrorKind::PolicyRestricted);
  if (minutes == 0) {
    // An unset maximum counts as no demand. A policy with a maximum of 15 and app_lock off still
    // refuses a delay of 0.
    const bool asks_nothing = !policy.app_lock && !policy.max_auto_lock_minutes &&
                              policy.app_lock_type == proto::AppLockType::Any;
    if (!asks_nothing) return std::unexpected(ErrorKind::PolicyRestricted);
    return {};
  }
  // The bound is inclusive: with a maximum of 30, 30 passes and 31 is refused. Without a maximum,
  // any non-zero delay passes this function.
  if (policy.max_auto_lock_minutes && minutes > *policy.max_auto_lock_minutes)
    return std::unexpected(ErrorKind::PolicyRestricted);
  return {};
}

rt::awaitable<LockResult> lock_view_body(api::SessionSlot& slot) {
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app) co_return lock_fail(ErrorKind::NotInitialized);
  co_return co_await lock_view_after(*app);
}

rt::awaitable<LockResult> lock_change_body(api::SessionSlot& slot, proto::LockMethod method,
                                           crypto::SecretBytes secret, std::uint16_t minutes) {
  // The handle is taken once and used across the awaits below, so the change stays with the
  // session that was current at the start, even if the slot gets another one meanwhile.
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app) co_return lock_fail(ErrorKind::NotInitialized);
  if (!app->can_change_secret) co_return lock_fail(ErrorKind::InvalidSetting);
  // One snapshot serves the checks and the job, so they judge by the same rules even if the policy
  // changes during the awaits. `security` refers into it, so the copy must live as long as the
  // body.
  const proto::PolicyDocument policy = api::app_policy_snapshot(*app);
  const proto::SecuritySection& security = policy.security;
  if (auto ok = policy_allows_lock(security, method, minutes); !ok) co_return lock_fail(ok.error());
  if (auto ok = api::check_auto_lock_minutes(minutes, security.max_auto_lock_minutes); !ok)
    co_return lock_fail(ok.error());
  // Comes after the two policy checks, so a change that they refuse does not reach the
  // confirmation.
  if (auto ok = co_await api::ensure_confirmed(*app, api::SensitiveAction::ChangeUnlock); !ok)
    co_return lock_fail(ok.error());
  // Only the standard delays here; a delay that only the policy's maximum adds is set with
  // lock_set_auto_lock.
  if (auto ok = api::validate_auto_lock_minutes(minutes); !ok) co_return lock_fail(ok.error());
  // The cast carries over the bare number, so the enumerators of LockMode and AppLockType must
  // keep matching values.
  const auto mode = static_cast<api::LockMode>(security.app_lock_type);
  auto changed = co_await api::lock_change_job(app->account, std::move(secret), method, minutes,
                                               security.max_auto_lock_minutes, mode);
  if (!changed) co_return lock_fail(changed.error());
  // Stored after the job has succeeded; a failed change leaves the session on its old delay.
  app->auto_lock_minutes.store(minutes);
  VANTREL_EVENT(rt::log::Level::Info, kLockTarget, "app_lock_changed");
  co_return co_await lock_view_after(*app);
}

rt::awaitable<LockResult> lock_set_auto_lock_body(api::SessionSlot& slot, std::uint16_t minutes) {
  api::AppSessionHandle app = api::slot_current(slot);
  if (!app) co_return lock_fail(ErrorKind::NotInitialized);
  const std::optional<std::uint16_t> max =
      api::app_policy_snapshot(*app).security.max_auto_lock_minutes;
  // The job runs on a blocking thread, away from the coroutine. It captures its own copies of the
  // account holder and both numbers and so does not refer into this frame.
  auto job = [holder = app->account, minutes, max]() -> api::KindResult<void> {
    return api::run_blocking_store_read(*holder, [&](api::Account& account) {
      return api::set_auto_lock_minutes(account, minutes, max);
    });
  };
  api::KindResult<void> written = co_await rt::spawn_blocking(std::move(job));
  // Returning here keeps the session's delay from running ahead of the account's.
  if (!written) co_return lock_fail(written.error());
  app->auto_lock_minutes.store(minutes);
  VANTREL_EVENT(rt::log::Level::Info, kLockTarget, "auto_lock_changed");
  co_return co_await lock_view_after(*app);
}

}  // namespace

void add_lock_commands(CommandRegistry& registry) {
  registry.add("lock_view", async_command(state<Slot>("s"), [](const Slot& s) {
                 return on_session_slot(s, lock_view_body);
               }));
  registry.add("lock_change",
               async_command(state<Slot>("s"), arg<proto::LockMethod>("method"),
                             arg<crypto::SecretBytes>("secret"), arg<std::uint16_t>("minutes"),
                             [](const Slot& s, proto::LockMethod method, crypto::SecretBytes secret,
                                std::uint16_t minutes) {
                               // The secret is moved on at each step, so no further copy of it is
                               // made here.
                               return on_session_slot(s, lock_change_body, method,
                                                      std::move(secret), minutes);
                             }));
  registry.add("lock_set_auto_lock", async_command(state<Slot>("s"), arg<std::uint16_t>("minutes"),
                                                   [](const Slot& s, std::uint16_t minutes) {
                                                     return on_session_slot(
                                                         s, lock_set_auto_lock_body, minutes);
                                                   }));
}

}  // namespace vantrel::shell
