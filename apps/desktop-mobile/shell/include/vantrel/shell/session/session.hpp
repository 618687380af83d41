#pragma once
// The session's side of the shell: the start of the app session from a parked account and the
// session commands.

#include <memory>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/onboarding/onboarding.hpp"

namespace vantrel::shell {

// Takes the parked account out of `onboarding` and, under the slot's command lock, opens its app
// session in `slot`; then installs it (events.hpp). A slot that already holds a current session
// keeps it (the parked account is dropped); one with a background session answers
// already_initialized. not_initialized when nothing is parked.
rt::awaitable<std::expected<api::AppSessionHandle, ipc::UiError>> start_app_session(
    Onboarding& onboarding, api::SessionSlot& slot);

// After an accepted credential: the checked session when it is the unlocked one (the guard
// refreshed), else the background session taken, its activity raised and made the unlocked one;
// not_initialized when there is none. The caller holds the slot's command lock.
api::KindResult<api::AppSessionHandle> adopt_verified_session(api::SessionSlot& slot,
                                                              const api::AppSessionHandle& checked);

// session_status, session_unlock, session_unlock_with, session_lock, session_register.
void add_session_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
