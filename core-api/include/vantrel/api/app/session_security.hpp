#pragma once
// The running session's view of its authenticators and lock settings, and the confirmation of
// sensitive actions. Each operation holds the app session's account lock only while it reads the
// store and master.key, and releases it before it takes the confirmation's mutex or asks the
// machine for an authenticator.

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/app/confirmation.hpp"
#include "vantrel/ipc/account/account.hpp"

namespace vantrel::api {

// True when the require-confirmation option is on and an authenticator is enrolled;
// not_initialized without an account.
rt::awaitable<KindResult<bool>> confirmation_needed(AppSession& app);
// Succeeds when no confirmation is needed, or when the pending one (taken either way) was for
// `action` and has not expired on the session clock: else confirmation_required.
rt::awaitable<KindResult<void>> ensure_confirmed(AppSession& app, SensitiveAction action);
// A confirmation given now with an authenticator (120 s, replacing what was pending).
void record_confirmation(AppSession& app, SensitiveAction action);

rt::awaitable<KindResult<ipc::AuthenticatorsView>> authenticators_view(AppSession& app);
// Under a policy that demands an authenticator: the slots it excludes removed (one blocking
// job); a failure is only logged ("unlock_policy_not_applied").
rt::awaitable<void> unlock_policy_apply(AppSession& app);

// The lock screen of the settings.
rt::awaitable<KindResult<ipc::LockView>> lock_settings(AppSession& app);

}  // namespace vantrel::api
