#pragma once
// The authenticator and confirmation commands: the account's platform authenticator and security
// keys (view, rename, remove, enrol), the unlock screen's choice of methods, the confirmation of
// a sensitive action with an authenticator and the require-confirmation switch.
//
// The machine's authenticators are the slot's `AuthenticatorPlatform`; every step that touches
// master.key, the store or an authenticator runs on the blocking pool.

#include <expected>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/ipc/account/account.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/auth/registration.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

// The unlock methods of the account in the slot's directory; works while locked. master.key
// unreadable or absent: its kind (not_initialized).
std::expected<ipc::UnlockOptions, ipc::UiError> unlock_options_of(api::SessionSlot& slot);

}  // namespace vantrel::shell
