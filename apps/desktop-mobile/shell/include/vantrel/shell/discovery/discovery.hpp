#pragma once
// The discovery commands of this build: a contact request by the addressee's id, the account's
// own open invites.

#include <cstdint>
#include <vector>

#include "vantrel/api/contacts/contacts_service.hpp"
#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/shell/contacts/contacts_commands.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

// The invites of the contact book still valid at `now`, the earliest expiry first.
std::vector<ipc::OwnInviteView> own_invites_list(const api::ContactsService& service,
                                                 std::uint64_t now);

// A contact request by id (`discovery_send_id_request`): not_initialized without a session;
// invalid_setting for a note over 280 characters or with a control character but line feed,
// before the address is read; invalid_user_id for a text that is no address; an address whose
// relation is not "new" (own, blocked, already a contact, a request open) answers that relation
// and sends nothing; else the request is handed to the session, which sends it in the background
// (the submitter's kind on failure), and the answer is request_sent.
api::KindResult<ipc::ContactRelation> send_request_by_id(const ContactsHandle& h,
                                                         const std::string& user_id,
                                                         const std::string& note);

// discovery_send_id_request, discovery_own_invites and the nearby commands.
void add_discovery_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
