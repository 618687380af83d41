#pragma once
// The organisation address commands: declarations only, for the one unit that registers every
// area.

namespace vantrel::shell {

class CommandRegistry;

// org_resolve_address (whom an organisation address belongs to, verified and pinned),
// org_rebind_warnings (every change awaiting review), org_decide_rebind (accept or refuse one),
// org_own_addresses (the account's own addresses, checked again) and org_contact_addresses (a
// contact's pinned addresses and warnings). All read `Slot`; none takes the organisation lock.
void add_org_address_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
