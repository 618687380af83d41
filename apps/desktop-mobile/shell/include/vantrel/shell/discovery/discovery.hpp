#pragma once
// The discovery commands of this build: the account's own open invites.

#include <cstdint>
#include <vector>

#include "vantrel/api/contacts/contacts_service.hpp"
#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

// The invites of the contact book still valid at `now`, the earliest expiry first.
std::vector<ipc::OwnInviteView> own_invites_list(const api::ContactsService& service,
                                                 std::uint64_t now);

// discovery_own_invites.
void add_discovery_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
