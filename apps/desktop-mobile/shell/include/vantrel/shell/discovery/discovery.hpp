#pragma once
// The discovery commands: a contact request by the addressee's id, introductions made, received
// and used, the account's own open invites, the nearby commands' glue and a request to someone
// the organisation directory showed.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/contacts/contacts_service.hpp"
#include "vantrel/ipc/contacts/contact_views.hpp"
#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/proto/org/policy_document.hpp"
#include "vantrel/shell/contacts/contacts_commands.hpp"
#include "vantrel/shell/discovery/registration.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

// The invites of the contact book still valid at `now`, the earliest expiry first.
std::vector<ipc::OwnInviteView> own_invites_list(const api::ContactsService& service,
                                                 std::uint64_t now);

// The managed state "shown": the user id texts the organisation directory showed last (the
// directory command fills it; org_directory_request only looks a text up in it).
struct DirectoryShown {
  std::mutex mutex;
  std::vector<std::string> user_ids;
};

// The longest note of a request by id, nearby or introduced, in Unicode scalar values.
inline constexpr std::size_t kRequestNoteMaxChars = 280;
// An introduction is valid for 30 days from when it is made.
inline constexpr std::uint64_t kIntroductionValidSecs = 2'592'000;

// policy_restricted when a session runs and its organisation policy lists `method` among the
// discovery methods turned off; passes without a session (the handle then answers).
api::KindResult<void> check_contact_method_policy(const ContactsHandle& h,
                                                  proto::DiscoveryMethod method);
// How the account stands to `address`: own, blocked, already_contact, request_sent, else new.
ipc::ContactRelation contact_relation_of(const api::ContactsService& service,
                                         const proto::UserAddress& address, std::uint64_t now);
// How the account stands to the inviter of `invite` at `now`: as above, with expired for an
// invite that ran out.
ipc::ContactRelation contact_summary(const api::ContactsService& service,
                                     const proto::InviteLink& invite, std::uint64_t now);

// The introduction of the contact `user_id` to the contact `to`, made and signed by the
// account, valid for 30 days from `now` (saturating), queued for `to` and answered with its text:
// invalid_user_id, invalid_introduction for one address twice or an introduction that cannot be
// made, not_found when either is no contact, the queue's kind, internal when the text cannot be
// written.
api::KindResult<ipc::IntroductionSentView> introduce_contact(api::AppSession& app,
                                                             const api::ContactsService& service,
                                                             const std::string& user_id,
                                                             const std::string& to,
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
// The same from the note's check on, without the policy check (org_directory_request's).
api::KindResult<ipc::ContactRelation> send_request_by_id(api::ContactsService& service,
                                                         const std::string& user_id,
                                                         const std::string& note,
                                                         std::uint64_t now);

}  // namespace vantrel::shell
