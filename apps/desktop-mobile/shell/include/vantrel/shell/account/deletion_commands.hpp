#pragma once
// The account-deletion screen: what a deletion would do, whether the backend is still the one
// the account trusts, ending the account, and starting afresh after a reset backend. Every path
// that stopped the session tells the interface with "session_locked" {"kind":"deleted"}, also
// when the erase after it failed.

#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

// account_deletion_preview, backend_status, account_delete, account_start_fresh. They read
// `api::SessionSlot`.
void add_deletion_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
