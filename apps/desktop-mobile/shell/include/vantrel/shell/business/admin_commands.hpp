#pragma once
// The commands of who administers the organisation: business_request_admin,
// business_check_admin_request {request}, business_propose_admin {request, role},
// business_propose_role {userId, role}, business_propose_remove_admin {userId},
// business_approve_change {id}, business_cancel_change {id}; business_grant {userId},
// business_accept_grant {grant}; business_sync_text, business_import_sync {text};
// business_propose_rotation, business_rekey_text, business_import_rekey {text}. Each logs one
// outcome event at "vantrel::shell::business" but the check, which logs none.

#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

void add_business_admin_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
