#pragma once
// Contact requests handed to the network: the submit marks the addressee "sending" and starts a
// background run that gives the request to the request-sending code; a failed send is recorded
// as a "failed" request in the network requests record, its views installed, a contact change
// {1, failed, address} published and "contact_request_failed" logged with the failure's code.
// The runs' handles are kept with the persistence runs, so the session's stop ends them.

#include <cstdint>
#include <memory>
#include <optional>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/identity/invite_link.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::api {

// The request as the contact book hands it over: its form (1 and 2 the two kinds of request, 3
// and 4 the two shapes of the third), the addressee and the form's fields, which only the
// request-sending code reads (they may hold an invite's key: wiped when released).
struct ContactRequestTarget {
  std::uint8_t form = 1;
  proto::UserAddress address;
  proto::WipedBytes fields;
};

// Form 3, a request through an invite link: the fields are the invite's digest (32 bytes), its
// key (16) and its expiry (8, big-endian); the addressee is the invite's address. The one writer
// and the one reader of that layout.
ContactRequestTarget invite_request_target(const proto::InviteLink& invite);
// Form 1, a request by the addressee's id alone (no invite): no fields; the request carries a
// proof of work instead.
ContactRequestTarget id_request_target(const proto::UserAddress& address);
std::optional<proto::InviteLink> invite_of_request(const ContactRequestTarget& target);

// Installed by the request-sending code: looks the peer up, does the proof of work, seals the
// request to the peer's devices, records it as sent and queues its frames.
class ContactRequestSender {
 public:
  virtual ~ContactRequestSender() = default;
  virtual rt::awaitable<KindResult<void>> send_contact_request(std::shared_ptr<Session> session,
                                                               ContactRequestTarget target,
                                                               proto::Bytes text) = 0;
};

// Sets the sender and its session once; later calls change nothing.
void link_contacts_session(ContactsState& state, std::shared_ptr<ContactRequestSender> sender,
                           const std::shared_ptr<Session>& session);

// With a linked, live session: "sending" for the address, the run started, Ok. Otherwise
// contact_requests_unavailable and nothing changes.
KindResult<void> submit_network_request(const std::shared_ptr<ContactsState>& state,
                                        ContactRequestTarget target, proto::Bytes text);

rt::awaitable<void> run_contact_request(std::shared_ptr<ContactsState> state,
                                        std::shared_ptr<Session> session,
                                        std::shared_ptr<ContactRequestSender> sender,
                                        ContactRequestTarget target, proto::Bytes text);

}  // namespace vantrel::api
