#pragma once
// The family commands, on the unlocked session's family state; every command that changes it
// holds the family lock around load, change and save, and saves only after every service it
// asks (the billing service, the directory) accepted.

#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

// The family status reply (`ipc::FamilyStatusView`: the membership view, the plan state when
// known, the organiser's domain proof and members, another device's membership) answers
// family_screen, family_create {domain}, family_join {invite} (its plan state the claim's),
// family_remove {address} (the binding revoked at the directory when it was bound, the seat
// released at the billing service, then the member marked removed), family_accept_binding
// {binding} (checked, countersigned and published, then bound) and family_publish_address {name}
// (the organiser's own binding signed and published, then kept as its address).
// family_invite {name}: a new invitation kept only when the billing service sold its seat
// (family_full otherwise). family_join_request: the member's "vantrel-family-join:" text.
// family_approve {request}: the organiser's binding text for the joiner. family_checkout
// {interval, region?}: the family plan's checkout as the family id, its payment window.
// family_renewals: the yearly renewal view, each member's draft the renewal binding text;
// family_send_renewals: those renewals offered to the members through the directory, answering
// how many. family_verify: the domain proof and whether the directory found it for the family
// key. Without a session: not_initialized.
void add_family_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
