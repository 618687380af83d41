#pragma once
// Sending a contact request over the network: the peer looked up (its device list and pre-key
// bundles, checked), the request (this account's signed card, the note, the invite's proof)
// sealed to each of its devices, the request recorded as waiting in the network contact
// requests record under the exchange lock, the older frames to the peer withdrawn, one pending
// contact frame per device queued and the requests task woken; then the contact change
// {1, address, waiting} and INFO "contact_request_queued".
//
// Locks: the exchange lock is held for the record's job only, never across the lookup or the
// sealing.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/api/contacts/request_run.hpp"
#include "vantrel/net/key_transparency.hpp"
#include "vantrel/proto/identity/contact_card.hpp"

namespace vantrel::api::requests {

// The peer's checked directory answer. The default reaches the session's directory
// (`net::account_lookup_user`, under the account's key-transparency verifier).
using PeerLookup = std::function<rt::awaitable<KindResult<net::VerifiedLookup>>(
    std::shared_ptr<Session>, proto::UserAddress)>;
// That default: the session's own directory (not_initialized when it has none).
rt::awaitable<KindResult<net::VerifiedLookup>> session_directory_lookup(
    std::shared_ptr<Session> session, proto::UserAddress address);

// The request's form 3 (an invite link: fields digest 32 ‖ key 16 ‖ expiry 8 big-endian), form
// 2 (an introduction: fields the versioned introduction) or form 1 (by id: a proof of work of
// difficulty 20, solved on the blocking pool), in this order: invalid_contact_text for a note
// over 280 bytes, invite_expired when the invite's or introduction's expiry is not after now,
// not_initialized without the session's identity or engine; then, when the addressee already sent
// this account a request that waits, that request is accepted instead
// (`accept_contact_request`, INFO "contact_request_answered_by_asking_back") and nothing is sent;
// otherwise the lookup's kind, verification_failed when the looked-up account's digest is not the
// invite's, the sealing's kind, then the record's and the queue's storage kind. The other forms
// answer contact_requests_unavailable with nothing done.
rt::awaitable<KindResult<void>> send_contact_request(std::shared_ptr<Session> session,
                                                     ContactRequestTarget target, proto::Bytes text,
                                                     PeerLookup lookup);

// What a request's proof is made from: the invite of a form 3, the introduction of a form 2
// (its fields the versioned introduction the introducer signed), neither for a form 1.
struct RequestBasis {
  std::optional<proto::InviteLink> invite;
  std::optional<proto::Introduction> introduction;
};
// The checks of a request's target before anything is looked up: contact_requests_unavailable
// for a form other than 1 to 3, invalid_contact_text for a note over 280 bytes or fields that do
// not read, invite_expired when the invite's or introduction's expiry is not after `now`.
KindResult<RequestBasis> check_request_target(const ContactRequestTarget& target,
                                              std::string_view note, std::uint64_t now);

// A request made and its addressee looked up, not yet sealed.
struct PreparedRequest {
  proto::ContactRequest request;
  net::VerifiedLookup peer;
};
// The lookup's kind; verification_failed when the looked-up digest is not the invite's; the
// card's kind; crypto_failed when no proof of work is found; invalid_contact_text.
rt::awaitable<KindResult<PreparedRequest>> prepare_request(std::shared_ptr<Session> session,
                                                           proto::UserAddress address,
                                                           RequestBasis basis, std::string note,
                                                           std::uint64_t now, PeerLookup lookup);

// The request-sending code of a running session, over `lookup` (empty: the default).
std::shared_ptr<ContactRequestSender> session_request_sender(PeerLookup lookup = {});

}  // namespace vantrel::api::requests
