#pragma once
// The receiving half of network contact requests: the frames other users' devices send this
// account before they are contacts, as the delivery engine raises them on its requests channel.
//
// A request (kind 0) is opened with this device's keys, its sender checked against the
// directory, and let in or not by the contact book's admission; a request made from one of this
// account's invites (or crossing this account's own request to the sender) is completed at once:
// the sender becomes a contact with its looked-up devices, the pair secret derived from the
// request's agreement, and this account's card queued back to the requesting device as the
// acceptance. Any other admitted request waits in the book for `accept_contact_request`.
//
// An acceptance (kind 1: the accepting account's signed card, from a device the engine holds as
// pending for that account) completes this account's own waiting request: the card checked, the
// accepting device found in the directory's list, the sent copy to that device matched, the
// contact added with the same pair secret, the request's record entries and frames gone.
//
// A kind 0 frame that is no request may be a reach notice: a stranger whose earlier request
// went stale shows its signed card so the user can ask again.
//
// Each change is published on the contacts state's change channel: {0, user, -, display name}
// for a contact added, {2, user, -, display name} for a request that waits, {4, user, -, display
// name} for a stale request a reach notice names.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/business/sponsorship.hpp"
#include "vantrel/api/requests/outgoing_requests.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/contact_cards.hpp"
#include "vantrel/proto/delivery/contact_envelope.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/identity/contact_card.hpp"
#include "vantrel/runtime/channel.hpp"

namespace vantrel::api::requests {

inline constexpr std::uint8_t kChangeContactAdded = 0;
inline constexpr std::uint8_t kChangeRequestReceived = 2;
inline constexpr std::uint8_t kChangeOutdatedRequest = 4;
inline constexpr std::string_view kRequestsTarget = "vantrel::api::session::app::requests";
// How long an acceptance waits in the queue for the requesting device.
inline constexpr std::uint64_t kAcceptanceLifetime = 2'592'000;

// This account's card signed with its root identity (whose key the address's fingerprint is
// of): the display name (else the handle) and picture of the session's identity record, and the
// own organisation bindings last fetched, each verified again at `now`. not_initialized without
// the root identity.
KindResult<proto::ContactCard> own_contact_card(Session& session, std::uint64_t now);

// The id of the acceptance row to one device: the first 16 bytes of BLAKE3 over
// "contact-accept", the requester's address text and the requesting device's id.
proto::Id16 contact_accept_id(std::string_view address, const proto::DeviceId& device) noexcept;

// The looked-up devices of a peer this account asked kept as the engine's pending peers, so
// their acceptance connections are let in; forgotten once the request is done.
void remember_pending_peers(Session& session, const net::VerifiedLookup& peer);
void forget_pending_peers(Session& session, std::string_view user);

// A contact request opened and checked before any directory lookup, for a frame and a pasted
// text alike: not seen before (its replay tag is then kept), opened with this device's keys at
// `sent_at`, its card verified and of the sender (else invalid_contact_text), not this account's
// own (invalid_user_id), and its kind allowed by the Discovery switches of `settings` (none:
// every kind). `unreadable` answers a request seen before or one that does not open.
struct OpenedContactRequest {
  proto::WipedArray<32> secret;
  proto::ContactRequest request;
  mail::VerifiedCard card;
  std::string user;  // the card's address, formatted
};
rt::awaitable<KindResult<OpenedContactRequest>> open_contact_request(
    Session& session, const proto::ContactRequestEnvelope& envelope, std::uint64_t sent_at,
    proto::ErrorKind unreadable, const SettingsService* settings);

// The support allowance of a request's sender: the deployment's support requests a day when
// the deployment names a support account and the sender is that account (handle and
// fingerprint); none otherwise. The book's day limit of new senders for the take-in is the
// allowance raised to 20, or 20 without one.
std::optional<std::uint32_t> support_allowance(const config::Deployment* deployment,
                                               const proto::UserAddress& sender) noexcept;
// What the book's admission of a request from `sender` reads besides the request, set under the
// book's write lock right before it: the day limit of new senders (the installed deployment's
// allowance) and the personal code as the settings have it now (the key of the code's current
// generation, derived from the account's root identity, asked first or not). Without settings or
// a root identity the book holds no personal code, so no request made from one is taken in.
void set_admission_inputs(mail::ContactsState& book, const proto::UserAddress& sender,
                          const IdentityCell& identity, const SettingsService* settings);

// A contact request frame from the device of transport key `sender_key`, arrived at
// `arrived_at`. verification_failed: made for another device, a sender the directory does not
// list with that device and key, or a request that does not open; invalid_contact_text: a card
// that does not verify or does not belong to the sender; invalid_user_id: this account's own;
// discovery_off: the account's Discovery switch for the request's kind is off (read from
// `settings`; without settings every kind passes); sponsored_only: the sender is sponsored by
// another organisation than this account's (the screening of business/sponsorship.hpp over
// `sponsors`, by default the session's; INFO "contact_request_refused_sponsored"), or the
// screening's own kind; the admission's refusal kind. A blocked sender or an existing contact:
// Ok, nothing kept.
rt::awaitable<KindResult<void>> process_contact_request(
    std::shared_ptr<Session> session, proto::ByteView payload, mail::NodeKey sender_key,
    std::uint64_t arrived_at, PeerLookup lookup = {},
    std::shared_ptr<SettingsService> settings = nullptr,
    std::optional<business::SponsorServices> sponsors = std::nullopt);

// An acceptance card (encoded, versioned) from the device of `sender_key`, which the engine
// holds as pending for the address text `pending_value`. invalid_contact_text: not a card;
// verification_failed: a card that does not verify, is not of that address, a directory key
// that differs, a device not listed or no copy of the request sent to it; not_found: no open
// request of this account to that user.
rt::awaitable<KindResult<void>> process_contact_acceptance(std::shared_ptr<Session> session,
                                                           proto::ByteView payload,
                                                           std::string_view pending_value,
                                                           mail::NodeKey sender_key,
                                                           PeerLookup lookup = {});

// A reach notice (encoded) from the device of `sender_key`: nothing unless it decodes, carries
// a card that verifies, is not this account's own, the Discovery switches of `settings` are not
// all off (without settings: let through), the card's owner is neither a contact nor blocked,
// and the directory lists that owner with the card's identity key and a device of `sender_key`
// (a card anyone could forward names nobody). Then {4, owner, -, display name} and INFO
// "outdated_contact_request".
rt::awaitable<void> reach_notice_received(std::shared_ptr<Session> session, proto::ByteView payload,
                                          mail::NodeKey sender_key, PeerLookup lookup = {},
                                          const SettingsService* settings = nullptr);

// One engine event by its kind. A kind 0 payload that is no request goes to
// `reach_notice_received` and is then refused with invalid_contact_text. An introduction (kind
// 2) is refused with discovery_off when the "introductions" switch of `settings` is off, and
// otherwise taken in at its arrival from the contact the engine names (introductions.hpp),
// invalid_introduction when it is not that contact's.
rt::awaitable<KindResult<void>> handle_contact_frame_event(
    std::shared_ptr<Session> session, mail::ContactFrameEvent event, PeerLookup lookup = {},
    std::shared_ptr<SettingsService> settings = nullptr);

// The contact-frame task: the events one at a time until the channel closes or the session is
// gone; a refused frame logs INFO "contact_frame_refused" with `code`.
rt::awaitable<void> handle_contact_frame(std::weak_ptr<Session> session,
                                         rt::Receiver<mail::ContactFrameEvent> frames,
                                         PeerLookup lookup = {},
                                         std::shared_ptr<SettingsService> settings = nullptr);

// What accepting a request answers: the requester's address text, this account's own contact
// text (the reply a requester who pasted a text takes back), the two accounts' safety number, and
// whether the request came over the network.
struct ExchangeAcceptance {
  std::string user_id;
  std::string text;
  std::optional<std::string> safety_number;
  bool network = false;
  friend bool operator==(const ExchangeAcceptance&, const ExchangeAcceptance&) = default;
};

// Accepts the network request that waits from `user_id` (lenient address text): the sender made
// a contact and the acceptance queued as above. invalid_user_id; none when no network request
// of that user is kept; not_found when the book no longer holds its card.
rt::awaitable<KindResult<std::optional<ExchangeAcceptance>>> accept_network_request(
    std::shared_ptr<Session> session, std::string user_id, PeerLookup lookup = {});

// Accepts the request that waits from `user_id`: a network one first; otherwise a pasted request
// text kept in the contact exchange (contact_texts.hpp). not_found when neither waits.
rt::awaitable<KindResult<ExchangeAcceptance>> accept_contact_request(
    std::shared_ptr<Session> session, std::string user_id, PeerLookup lookup = {});

// Shared with the pasted-text exchange.
// The request's replay tag: over the key material of its agreement, which no other request
// shares.
proto::Id16 request_replay_tag(const proto::PqxdhHeader& head) noexcept;
// Under both write locks (the key book first): the card's account made a contact with the
// looked-up devices and the pair secret of `secret`; the save hook runs before the locks go, and
// the answer waits for that save: a book that could not be saved answers the save's kind.
rt::awaitable<KindResult<void>> add_network_contact(Session& session,
                                                    const proto::ContactCard& card,
                                                    const net::VerifiedLookup& peer,
                                                    std::span<const std::uint8_t, 32> secret);
// The change published on the contacts state's change channel.
void announce_contact_change(ContactsState& state, std::uint8_t kind, std::string user,
                             std::string name);
// This account's contact text (its own card) and its safety number with `peer_digest`.
KindResult<ExchangeAcceptance> acceptance_reply(Session& session, std::string user,
                                                const proto::Digest32& peer_digest, bool network);

}  // namespace vantrel::api::requests
