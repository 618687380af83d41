/*
 * Guards sensitive actions with a recorded confirmation and reports how the account can be
 * unlocked. record_confirmation notes an action in pending_confirmation, and ensure_confirmed
 * later takes that note when one is needed. Code that reads the account does so through the guard
 * from with_app_session and answers NotInitialized when there is none.
 */
#include "vantrel/api/app/session_security.hpp"

#include "vantrel/api/account/account_jobs.hpp"
#include "vantrel/api/account/account_options.hpp"
#include "vantrel/api/account/authenticators.hpp"
#include "vantrel/api/account/keyring.hpp"
#include "vantrel/api/account/unlock_settings.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {

using proto::ErrorKind;

namespace {

constexpr std::string_view kSecurityLogTarget = "vantrel::api::app::security";

}  // namespace

rt::awaitable<KindResult<bool>> confirmation_needed(AppSession& app) {
  auto guard = co_await with_app_session(app);
  if (!guard) co_return std::unexpected(ErrorKind::NotInitialized);
  Account& account = ***guard;
  auto flag = confirm_flag_read(account);
  if (!flag) co_return std::unexpected(flag.error());
  // With the flag off, the unlock slots are not read at all.
  if (!*flag) co_return false;
  auto slots = list_unlock_slots(account);
  if (!slots) co_return std::unexpected(slots.error());
  // The flag alone is not enough: with no authenticator enrolled the answer is false, so
  // ensure_confirmed lets the action through instead of demanding a confirmation that no
  // authenticator could give.
  co_return !slots->authenticators.empty();
}

rt::awaitable<KindResult<void>> ensure_confirmed(AppSession& app, SensitiveAction action) {
  auto needed = co_await confirmation_needed(app);
  if (!needed) co_return std::unexpected(needed.error());
  if (!*needed) co_return KindResult<void>();
  // Reached only when a confirmation is needed, so an action that needs none leaves the pending
  // note untouched. The time comes from the same clock that record_confirmation uses.
  if (!app.pending_confirmation.take(action, app_session_now_ms(app))) {
    co_return std::unexpected(ErrorKind::ConfirmationRequired);
  }
  co_return KindResult<void>();
}

void record_confirmation(AppSession& app, SensitiveAction action) {
  app.pending_confirmation.record(action, app_session_now_ms(app));
}

rt::awaitable<KindResult<ipc::AuthenticatorsView>> authenticators_view(AppSession& app) {
  const auto lock_type = app_policy_snapshot(app).security.app_lock_type;
  ipc::AuthenticatorsView view;
  {
    // The guard lives only inside this block, so the account is not held while the authenticators
    // are opened and queried below.
    auto guard = co_await with_app_session(app);
    if (!guard) co_return std::unexpected(ErrorKind::NotInitialized);
    Account& account = ***guard;
    auto slots = list_unlock_slots(account);
    if (!slots) co_return std::unexpected(slots.error());
    auto flag = confirm_flag_read(account);
    if (!flag) co_return std::unexpected(flag.error());
    view.authenticators = std::move(slots->authenticators);
    view.secret_unlocks = slots->has_secret_slot;
    // Follows the rule of confirmation_needed. It tests the view's list because the one in slots
    // has just been moved from.
    view.require_confirmation = *flag && !view.authenticators.empty();
    view.compliant = unlock_policy_compliant(account, lock_type);
  }
  // Under SecurityKeyOnly the platform authenticator is not opened, and platform_available keeps
  // its initial value. The supported flags below are still filled in, whatever the policy.
  if (lock_type != proto::AppLockType::SecurityKeyOnly && app.authenticators) {
    view.platform_available = app.authenticators->open_platform() != nullptr;
  }
  if (app.authenticators) {
    view.platform_supported = app.authenticators->platform_supported();
    view.security_key_supported = app.authenticators->security_key_supported();
  }
  view.policy_requires = ipc::authenticator_policy_requires(lock_type);
  co_return view;
}

rt::awaitable<void> unlock_policy_apply(AppSession& app) {
  const auto lock_type = app_policy_snapshot(app).security.app_lock_type;
  // Lock types that use no authenticator need no change to the account, so no job is started.
  if (!uses_authenticator(lock_type)) co_return;
  KindResult<void> applied = std::unexpected(ErrorKind::Internal);
  try {
    applied = co_await unlock_policy_job(app.account, lock_type);
  } catch (...) {
    applied = std::unexpected(ErrorKind::Internal);
  }
  // The function returns nothing, so this log event is the only trace of a policy that was not
  // applied.
  if (!applied) {
    VANTREL_EVENT(rt::log::Level::Warn, kSecurityLogTarget, "unlock_policy_not_applied",
                  rt::log::code(applied.error()));
  }
}

rt::awaitable<KindResult<ipc::LockView>> lock_settings(AppSession& app) {
  const auto policy = app_policy_snapshot(app);
  auto guard = co_await with_app_session(app);
  if (!guard) co_return std::unexpected(ErrorKind::NotInitialized);
  co_return account_lock_view(***guard, app.can_change_secret, policy.security);
}

}  // namespace vantrel::api
