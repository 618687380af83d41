#pragma once
// The family screen and the family's creation, on the unlocked session's family state. The
// creation holds the family lock around load, change and save.

#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

// family_screen: the membership view (role, domain, address, members, ...). family_create
// {domain}: a new family under the domain, answering what to publish to prove it
// (already_initialized, invalid_address, the store's kinds). Both read `Slot`; the creation
// also `FamilyLock`. family_invite {name}: a new invitation at the family domain, kept only when
// the billing service sold its seat (family_full otherwise); answers the address, the text and
// its expiry. family_join {invite}: joins with a "vantrel-family:" text, claiming its
// seat at the billing service, and answers the plan status (6 users); the state is saved only
// after the service accepted the claim. family_join_request: the member's "vantrel-family-join:"
// text for its own user (not_found without a membership). family_approve {request}: the
// organiser approves such a text under `FamilyLock`, stores the joiner's user and answers the
// binding text. Without a session: not_initialized.
void add_family_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
