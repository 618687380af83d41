#pragma once
// The support commands of the interface: the diagnostics a user may attach, the support status
// and e-mail address, the contact with the support account (over the network or as a contact
// text), and opening a ticket. Errors are `UiError` {code, message}.

#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

// support_diagnostics, support_status, support_email, support_request_contact,
// support_contact_text, support_open. They read `api::SessionSlot` ("s").
void add_support_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
