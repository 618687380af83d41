/*
 * Makes, reads and accepts contact requests that travel as text. The asking side seals a request,
 * stores its secret under the addressee's address and hands back the text; the addressee's side
 * opens that text and keeps its header and secret as pending. Accepting turns the pending entry
 * into a contact and yields a reply text holding a card, which the asking side feeds back through
 * receive_contact_text to add its own contact. Both sides share the stored contact exchange, keyed
 * by formatted user address, and load, change and save it under the text_exchange lock. Before a
 * contact is added, the directory's identity key must match the card's.
 */
#include "vantrel/api/requests/contact_texts.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "vantrel/api/business/sponsorship.hpp"
#include "vantrel/api/contacts/contact_exchange.hpp"
#include "vantrel/api/contacts/contacts_ops.hpp"
#include "vantrel/api/requests/discovery.hpp"
#include "vantrel/api/requests/intake_jobs.hpp"
#include "vantrel/api/requests/request_sealing.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/delivery/contact_request.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/mail/contacts/admission.hpp"
#include "vantrel/mail/contacts/contact_book_ops.hpp"
#include "vantrel/mail/delivery/contact_cards.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/proto/base/statement_time.hpp"
#include "vantrel/proto/delivery/contact_envelope.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/identity/contact_text.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api::requests {

namespace {

using proto::ErrorKind;

constexpr std::string_view kExchangeTarget = "vantrel::api::session::app::exchange";
// How long a request made as text stays answerable by the addressee's device.
constexpr std::uint64_t kTextRequestLifetime = 2'592'000;

// Callers dereference the identity, contacts_state and contact_records without another check, so
// this has to pass before any of the receive, make or accept steps run.
bool session_ready(const Session& session) {
  return session_engine(session) && session.identity && session.contacts_state &&
         session.contact_records;
}

// Takes just a fixed event name, so no address, display name or secret from an exchange reaches
// the log through here.
void log_exchange(std::string_view event) {
  VANTREL_EVENT(rt::log::Level::Info, kExchangeTarget, "contact_exchange",
                rt::log::Field("event", event));
}

// The looked-up device of id `device` whose X25519 identity key is `dh_key`; none otherwise.
const proto::DeviceListEntry* listed_with_key(const net::VerifiedLookup& peer,
                                              const proto::DeviceId& device,
                                              const std::array<std::uint8_t, 32>& dh_key) {
  for (const auto& entry : peer.answer.device_list.devices) {
    // Both values must match on the same entry. If device A is listed with key 1 and device B with
    // key 2, asking for A with key 2 gives nullptr. The returned pointer points into `peer` and
    // lasts no longer than it does.
    if (entry.device_id == device && entry.dh_identity.bytes == dh_key) return &entry;
  }
  return nullptr;
}

std::string safety_text(const proto::Digest32& own, const proto::Digest32& theirs) {
  return proto::fmt_safety_number(crypto::safety_number(own, theirs));
}

// Finishes an exchange on the asking side. `card` is a reference into the caller's parsed text, so
// the caller must keep that text alive until this coroutine completes, as receive_contact_text
// does by awaiting it.
rt::awaitable<KindResult<ExchangeOutcome>> receive_reply(std::shared_ptr<Session> session,
                                                         const proto::ContactCard& card,
                                                         PeerLookup lookup) {
  auto verified = mail::verify_signed_card(card);
  if (!verified) {
    co_return std::unexpected(exchange_error_code(static_cast<std::uint8_t>(verified.error())));
  }
  const std::string user = proto::fmt_user_address(verified->address);
  ContactsState& state = *session->contacts_state;
  // Held until the coroutine returns, lookup included, so no other exchange step that takes this
  // lock can save between the load and the save below and have its change overwritten.
  auto serial = co_await state.text_exchange.lock();
  auto exchange = co_await load_contact_exchange(*session);
  if (!exchange) co_return std::unexpected(exchange.error());
  const auto kept = exchange->pending_secrets.find(user);
  // A card counts as a reply only if a secret is pending for its address. A validly signed card
  // from a user with no pending exchange ends here as NotFound and adds nothing.
  if (kept == exchange->pending_secrets.end()) co_return std::unexpected(ErrorKind::NotFound);
  auto peer = co_await lookup(session, verified->address);
  if (!peer) co_return std::unexpected(peer.error());
  // The signature check covers the card alone; this ties it to the account the directory lists
  // under the same address.
  if (!crypto::constant_time_eq(peer->identity_key.view(), card.identity_key.view())) {
    co_return std::unexpected(ErrorKind::VerificationFailed);
  }
  // Copied out so that the secret does not depend on the map entry, which is erased further down.
  const proto::WipedArray<32> secret = kept->second.secret;
  if (auto added = co_await add_network_contact(*session, card, *peer, secret.view()); !added) {
    co_return std::unexpected(added.error());
  }
  // Erased only once the contact has been added: an earlier failure returns without saving, so the
  // pending secret is still stored and the same reply can be tried again.
  exchange->pending_secrets.erase(user);
  if (auto saved = co_await save_contact_exchange(*session, std::move(*exchange)); !saved) {
    co_return std::unexpected(saved.error());
  }
  announce_contact_change(state, kChangeContactAdded, user, std::string(card.display_name.view()));
  log_exchange("contact_added_by_reply");
  co_return ExchangeOutcome{ExchangeResult::ContactAdded, user,
                            safety_text(session->identity->user_fp_digest, peer->user_digest)};
}

// Takes in a request on the addressee's side without making a contact: success normally ends as
// Pending, and accept_text_request does the rest. A blocked sender or an existing contact is an
// ordinary outcome too, not an error.
rt::awaitable<KindResult<ExchangeOutcome>> receive_request(
    std::shared_ptr<Session> session, const proto::ContactRequestEnvelope& envelope,
    PeerLookup lookup, std::shared_ptr<SettingsService> settings,
    std::optional<business::SponsorServices> sponsors) {
  // An own shared_ptr keeps the identity cell alive across the suspensions below.
  const std::shared_ptr<IdentityCell> identity = session->identity;
  ContactsState& state = *session->contacts_state;
  const proto::PqxdhHeader& head = envelope.header;
  const std::uint64_t now = session_now_secs(*session);
  // The text is sealed for one device, so another device of the same user gets a distinct error,
  // before the lock is taken or anything is opened.
  if (head.recipient_device != crypto::device_id(identity->device_secrets)) {
    co_return std::unexpected(ErrorKind::ContactTextOtherDevice);
  }
  auto serial = co_await state.text_exchange.lock();
  auto opened = co_await open_contact_request(*session, envelope, now,
                                              ErrorKind::InvalidContactText, settings.get());
  if (!opened) co_return std::unexpected(opened.error());
  // This reference and the two after it point into `opened`, which must therefore stay unmoved
  // until the end.
  const proto::WipedArray<32>& secret = opened->secret;
  const proto::ContactRequest* request = &opened->request;
  const std::string& user = opened->user;
  // A sponsored account takes in no request from outside its sponsoring organisation.
  if (auto screened = co_await business::screen_contact_sponsorship(session, std::move(sponsors),
                                                                    opened->card.address, now);
      !screened) {
    co_return std::unexpected(screened.error());
  }
  auto peer = co_await lookup(session, opened->card.address);
  if (!peer) co_return std::unexpected(peer.error());
  // The card must carry the directory's identity key, and the header's sender device must be
  // listed with the very X25519 key the header names. Either check alone would leave the card or
  // the sending device unconfirmed.
  if (!crypto::constant_time_eq(peer->identity_key.view(), request->card.identity_key.view()) ||
      listed_with_key(*peer, head.sender_device, head.identity_dh_key) == nullptr) {
    co_return std::unexpected(ErrorKind::VerificationFailed);
  }

  {
    // These locks block the thread, so the scope holds no co_await and ends before the exchange is
    // loaded. Keys are locked ahead of the book; code taking both should keep that order to avoid
    // a deadlock.
    auto keys = session->contact_records->keys.write_blocking();
    auto book = session->contact_records->state.write_blocking();
    // Dropped carries neither user nor safety number, so the caller learns nothing about who sent
    // the text.
    if (mail::contact_is_blocked(*book, user))
      co_return ExchangeOutcome{ExchangeResult::Dropped, {}, {}};
    set_admission_inputs(*book, opened->card.address, *identity, settings.get());
    auto admitted =
        mail::admit_contact_request_now(*book, *request, identity->own_address,
                                        identity->user_fp_digest, mail::pow_current(*book), now);
    if (!admitted) {
      if (admitted.error() == mail::ContactError::Blocked) {
        co_return ExchangeOutcome{ExchangeResult::Dropped, {}, {}};
      }
      co_return std::unexpected(exchange_error_code(static_cast<std::uint8_t>(admitted.error())));
    }
    // Returns before anything is stored as pending, so a request from an existing contact leaves
    // no header or secret behind.
    if (*admitted == mail::Admission::AlreadyContact) {
      co_return ExchangeOutcome{ExchangeResult::AlreadyContact, user, {}};
    }
    (void)ContactsOps(session->contacts_state).save_hook(*book);
  }

  auto exchange = co_await load_contact_exchange(*session);
  if (!exchange) co_return std::unexpected(exchange.error());
  // Header and secret are written together because accept_text_request needs both and reports
  // NotFound if one is absent. Assignment replaces earlier entries, so after two requests from one
  // user only the later one can be accepted.
  exchange->pending_requests[user] = head;
  exchange->pending_secrets[user] = proto::PendingSecret{secret, now};
  if (auto saved = co_await save_contact_exchange(*session, std::move(*exchange)); !saved) {
    co_return std::unexpected(saved.error());
  }
  announce_contact_change(state, kChangeRequestReceived, user,
                          std::string(request->card.display_name.view()));
  log_exchange("contact_request_taken_in");
  co_return ExchangeOutcome{ExchangeResult::Pending, user, {}};
}

}  // namespace

// Builds the text that the asking side's receive_reply consumes: this account's own card, wrapped
// as a contact text. `network` is passed through untouched to tell the caller which path accepted
// the request.
KindResult<ExchangeAcceptance> acceptance_reply(Session& session, std::string user,
                                                const proto::Digest32& peer_digest, bool network) {
  if (!session.identity) return std::unexpected(ErrorKind::NotInitialized);
  auto card = own_contact_card(session, session_now_secs(session));
  if (!card) return std::unexpected(card.error());
  proto::ContactText reply;
  reply.value = proto::ContactTextCard{std::move(*card)};
  auto text = proto::contact_link_text(reply);
  if (!text) return std::unexpected(ErrorKind::Internal);
  return ExchangeAcceptance{std::move(user), std::move(*text),
                            safety_text(session.identity->user_fp_digest, peer_digest), network};
}

// Returns the text only after its secret is saved, since receive_reply would answer the
// addressee's card with NotFound without it. `session` must not be null, as the clock is read from
// it first.
rt::awaitable<KindResult<std::string>> make_contact_request_text(std::shared_ptr<Session> session,
                                                                 ContactRequestTarget target,
                                                                 std::string note,
                                                                 PeerLookup lookup) {
  const std::uint64_t now = session_now_secs(*session);
  // Runs ahead of the readiness check, so a bad target or note is reported as such even on a
  // session that isn't initialised.
  auto basis = check_request_target(target, note, now);
  if (!basis) co_return std::unexpected(basis.error());
  if (!session_ready(*session)) co_return std::unexpected(ErrorKind::NotInitialized);
  if (!lookup) lookup = session_directory_lookup;
  const std::string user = proto::fmt_user_address(target.address);
  auto prepared =
      co_await prepare_request(session, target.address, std::move(*basis), note, now, lookup);
  if (!prepared) co_return std::unexpected(prepared.error());
  const IdentityCell& identity = *session->identity;
  // The sealer holds a plain pointer to the device secrets, so it must not outlive the identity
  // cell.
  const RequestSealer sealer{&identity.device_secrets, crypto::device_id(identity.device_secrets),
                             identity.user_fp_digest};
  // The request expires 2,592,000 seconds, or 30 days, after `now`: made at 1,000,000 it ends at
  // 3,592,000. The saturating sum stops at the largest value instead of wrapping round to a time
  // already past.
  auto sealed = seal_request_frames(sealer, prepared->peer, prepared->request, now,
                                    proto::saturating_add(now, kTextRequestLifetime));
  if (!sealed) co_return std::unexpected(sealed.error());
  // The text carries one envelope, taken from the first frame. The secret stored below comes from
  // the first device, so the two must stay in step.
  auto envelope = proto::decode_contact_frame(sealed->frames.front().payload.view());
  if (!envelope) co_return std::unexpected(ErrorKind::Internal);
  proto::EnvelopeBody body;
  body.envelope = std::move(*envelope);
  proto::ContactText record;
  record.value = std::move(body);
  auto text = proto::contact_link_text(record);
  if (!text) co_return std::unexpected(ErrorKind::Internal);

  // Locked only now because sealing doesn't touch the stored exchange; just the load, change and
  // save need to be serialised.
  auto serial = co_await session->contacts_state->text_exchange.lock();
  auto exchange = co_await load_contact_exchange(*session);
  if (!exchange) co_return std::unexpected(exchange.error());
  exchange->pending_secrets[user] =
      proto::PendingSecret{sealed->devices.front().request_secret, now};
  if (auto saved = co_await save_contact_exchange(*session, std::move(*exchange)); !saved) {
    co_return std::unexpected(saved.error());
  }
  log_exchange("contact_request_text_made");
  co_return std::move(*text);
}

// Single entry for both kinds of text, told apart by the parsed variant: a card is a reply to our
// request, an envelope is someone else's request. Text that doesn't parse gives
// InvalidContactText.
rt::awaitable<KindResult<ExchangeOutcome>> receive_contact_text(
    std::shared_ptr<Session> session, std::string text, PeerLookup lookup,
    std::shared_ptr<SettingsService> settings, std::optional<business::SponsorServices> sponsors) {
  if (!session || !session_ready(*session)) co_return std::unexpected(ErrorKind::NotInitialized);
  auto parsed = proto::parse_contact_link(text);
  if (!parsed) co_return std::unexpected(ErrorKind::InvalidContactText);
  if (!lookup) lookup = session_directory_lookup;
  if (const auto* reply = std::get_if<proto::ContactTextCard>(&parsed->value)) {
    // Awaited here, not handed off, because the card lives in `parsed` within this coroutine's
    // frame. The envelope below depends on the same thing.
    co_return co_await receive_reply(std::move(session), *reply->card, std::move(lookup));
  }
  if (const auto* request = std::get_if<proto::ContactTextEnvelope>(&parsed->value)) {
    co_return co_await receive_request(std::move(session), *request->envelope, std::move(lookup),
                                       std::move(settings), std::move(sponsors));
  }
  // Reached by text that parses but holds neither of the two kinds above.
  co_return std::unexpected(ErrorKind::ContactTextOutdated);
}

rt::awaitable<KindResult<ExchangeAcceptance>> accept_text_request(std::shared_ptr<Session> session,
                                                                  std::string user,
                                                                  PeerLookup lookup) {
  auto address = proto::parse_user_address(user);
  if (!address) co_return std::unexpected(ErrorKind::InvalidUserId);
  // Reformatted so that the lookups use the same spelling as the keys written by receive_request,
  // whatever form the caller passed.
  user = proto::fmt_user_address(*address);
  if (!session_ready(*session)) co_return std::unexpected(ErrorKind::NotInitialized);
  if (!lookup) lookup = session_directory_lookup;
  const IdentityCell& identity = *session->identity;
  ContactsState& state = *session->contacts_state;
  auto serial = co_await state.text_exchange.lock();
  auto exchange = co_await load_contact_exchange(*session);
  if (!exchange) co_return std::unexpected(exchange.error());
  // Both iterators point into `exchange` and are used up to the erase calls, so the maps must not
  // be moved or reassigned before then.
  const auto head = exchange->pending_requests.find(user);
  const auto kept = exchange->pending_secrets.find(user);
  if (head == exchange->pending_requests.end() || kept == exchange->pending_secrets.end()) {
    co_return std::unexpected(ErrorKind::NotFound);
  }
  // Taken out of the book within its own scope, so the read lock is released before the directory
  // lookup suspends.
  std::optional<proto::ContactCard> card;
  {
    auto book = session->contact_records->state.read_blocking();
    for (auto& [who, request] : mail::list_pending(*book)) {
      if (who == user) card = std::move(request.card);
    }
  }
  if (!card) co_return std::unexpected(ErrorKind::NotFound);
  auto peer = co_await lookup(session, *address);
  if (!peer) co_return std::unexpected(peer.error());
  // Repeats the checks made on receipt, against a fresh lookup, because time may have passed: the
  // sender may have changed keys or removed the device, and this device's own id must still be the
  // one the request was sealed for.
  if (!crypto::constant_time_eq(peer->identity_key.view(), card->identity_key.view()) ||
      listed_with_key(*peer, head->second.sender_device, head->second.identity_dh_key) == nullptr ||
      head->second.recipient_device != crypto::device_id(identity.device_secrets)) {
    co_return std::unexpected(ErrorKind::VerificationFailed);
  }
  const proto::WipedArray<32> secret = kept->second.secret;
  if (auto added = co_await add_network_contact(*session, *card, *peer, secret.view()); !added) {
    co_return std::unexpected(added.error());
  }
  // Both entries go together and only after the contact was added, so a failed add leaves the
  // request pending and open to another try.
  exchange->pending_requests.erase(head);
  exchange->pending_secrets.erase(kept);
  if (auto saved = co_await save_contact_exchange(*session, std::move(*exchange)); !saved) {
    co_return std::unexpected(saved.error());
  }
  log_exchange("contact_request_accepted_by_reply");
  announce_contact_change(state, kChangeContactAdded, user, std::string(card->display_name.view()));
  co_return acceptance_reply(*session, std::move(user), peer->user_digest, false);
}

// Tries the network path first. An error there ends the call, a value is the finished acceptance,
// and an empty result falls through to the text path. That is why `user_id` and `lookup` are moved
// only in the last call.
rt::awaitable<KindResult<ExchangeAcceptance>> accept_contact_request(
    std::shared_ptr<Session> session, std::string user_id, PeerLookup lookup) {
  auto network = co_await accept_network_request(session, user_id, lookup);
  if (!network) co_return std::unexpected(network.error());
  if (*network) co_return std::move(**network);
  co_return co_await accept_text_request(std::move(session), std::move(user_id), std::move(lookup));
}

}  // namespace vantrel::api::requests
