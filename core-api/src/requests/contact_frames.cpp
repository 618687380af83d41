/*
 * Carries a contact exchange between two accounts over the network, from an arriving frame to a
 * saved contact. handle_contact_frame takes frames one at a time and handle_contact_frame_event
 * sends them on by kind: a request is opened, checked against the directory and admitted, an
 * acceptance completes a request this account sent, and an introduction is passed on.
 * accept_network_request completes a stored request later. Request records change under the
 * exchange lock and the contact book under its own locks, keys before state; the book locks are
 * released before anything is awaited.
 */
#include "vantrel/api/requests/contact_frames.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/api/contacts/contact_exchange.hpp"
#include "vantrel/api/contacts/contacts_ops.hpp"
#include "vantrel/api/contacts/contacts_saved.hpp"
#include "vantrel/api/contacts/request_record.hpp"
#include "vantrel/api/own_state/own_bindings.hpp"
#include "vantrel/api/own_state/own_records.hpp"
#include "vantrel/api/requests/discovery.hpp"
#include "vantrel/api/requests/intake_jobs.hpp"
#include "vantrel/api/requests/introductions.hpp"
#include "vantrel/api/requests/request_sealing.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/delivery/contact_request.hpp"
#include "vantrel/crypto/identity/contact_card.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/mail/contacts/admission.hpp"
#include "vantrel/mail/contacts/contact_book_ops.hpp"
#include "vantrel/mail/delivery/contact_cards.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/engine_peers.hpp"
#include "vantrel/mail/delivery/peer_tables.hpp"
#include "vantrel/mail/delivery/requests_task.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/proto/base/statement_time.hpp"
#include "vantrel/proto/delivery/contact_envelope.hpp"
#include "vantrel/proto/delivery/contact_intake.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api::requests {

namespace {

using proto::ErrorKind;

// Derives an id by hashing the label, the address and the tail and keeping the leading bytes of
// the digest. Equal input gives an equal id, so ids can be recomputed instead of stored; the label
// keeps the ids of different uses apart.
proto::Id16 labelled_id(std::string_view label, std::string_view address,
                        std::span<const std::uint8_t> tail) noexcept {
  const crypto::ByteView parts[] = {
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()),
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(address.data()), address.size()),
      crypto::ByteView(tail.data(), tail.size())};
  const proto::Digest32 d = crypto::blake3_hash_parts(std::span<const crypto::ByteView>(parts));
  proto::Id16 id{};
  std::copy_n(d.begin(), id.size(), id.begin());
  return id;
}

ErrorKind admission_kind(mail::ContactError e) noexcept {
  return exchange_error_code(static_cast<std::uint8_t>(e));
}

// The looked-up device of `device` whose transport key is `key`; none otherwise.
const proto::DeviceListEntry* listed_device(const net::VerifiedLookup& peer,
                                            const proto::DeviceId* device,
                                            const mail::NodeKey& key) {
  // With a device id, both the id and the transport key must match on the same entry; with null,
  // the transport key alone decides. The result points into peer and is valid as long as that
  // lookup is kept unchanged.
  for (const auto& entry : peer.answer.device_list.devices) {
    if (device != nullptr && entry.device_id != *device) continue;
    if (mail::node_key_of(entry.identity_key) == key) return &entry;
  }
  return nullptr;
}

// The contact's key entry from a checked lookup: every listed device confirmed, each bundle kept.
proto::ContactKeyEntry key_entry_of(const net::VerifiedLookup& peer, const std::string& text) {
  proto::ContactKeyEntry e;
  e.address = *proto::AddressText::from(text);
  e.identity_key = peer.identity_key;
  e.user_digest = peer.user_digest;
  e.device_list = peer.answer.device_list;
  e.confirmed_device_list = peer.answer.device_list;
  // This loop has to run before the next one, which uses the set as its filter. With devices A and
  // B listed and bundles for A and C, the bundle for A is kept and the one for C is dropped.
  for (const auto& entry : peer.answer.device_list.devices) {
    e.confirmed_devices.insert(entry.device_id);
  }
  for (const auto& bundle : peer.answer.prekey_bundles) {
    if (e.confirmed_devices.contains(bundle.device_id)) e.prekeys.emplace(bundle.device_id, bundle);
  }
  return e;
}

// The user's entries gone from the record (its invite value stays and is answered), its views
// installed, the request's frames withdrawn unless `withdraw` is false (a crossed request's
// frames are what completes the other side), and its devices no longer pending in the engine.
rt::awaitable<KindResult<std::optional<proto::WipedArray<32>>>> finish_requests(
    std::shared_ptr<Session> session, mail::EngineHandle engine, std::string user, bool withdraw) {
  ContactsState& state = *session->contacts_state;
  std::optional<proto::WipedArray<32>> invite;
  {
    // The lock is held over both the job and the installing of its views. Releasing it in between
    // could let a later job install its views first and have them followed by these older ones.
    auto exchange = co_await state.exchange.lock();
    auto job = co_await finish_requests_job(mail::engine_job_context(engine), user);
    if (!job.outcome) co_return std::unexpected(session_error_kind(job.outcome.error()));
    invite = std::move(job.outcome->result);
    install_request_views(state, std::move(job.outcome->views));
  }
  if (withdraw) (void)co_await mail::drop_queued_contact_frames(engine, user);
  forget_pending_peers(*session, user);
  co_return invite;
}

// The change's save awaited: `run` is what the save hook answered, none without a contacts state.
rt::awaitable<KindResult<void>> saved_change(Session& session, std::optional<std::uint64_t> run) {
  if (!run || !session.contacts_state) co_return KindResult<void>{};
  co_return co_await contacts_saved(session.contacts_state, *run);
}

// Under the book's locks: the contact marked verified and the book's save started.
KindResult<std::optional<std::uint64_t>> mark_verified_locked(Session& session,
                                                              const proto::UserAddress& address) {
  // The key book is locked before the state here, as in add_network_contact_locked and
  // process_contact_request; taking the two in different orders could deadlock.
  auto keys = session.contact_records->keys.write_blocking();
  auto state = session.contact_records->state.write_blocking();
  if (auto marked = mail::mark_contact_verified(*state, address); !marked) {
    return std::unexpected(admission_kind(marked.error()));
  }
  if (!session.contacts_state) return std::nullopt;
  return ContactsOps(session.contacts_state).save_hook(*state);
}

// The contact marked verified and the book saved.
rt::awaitable<KindResult<void>> mark_verified_by_invite(Session& session,
                                                        const proto::UserAddress& address) {
  // The locking part is a plain function, so both locks are gone when it returns and are not held
  // while the save is awaited.
  auto run = mark_verified_locked(session, address);
  if (!run) co_return std::unexpected(run.error());
  co_return co_await saved_change(session, *run);
}

// Under both write locks (the key book first): the contact added and the book's save started.
KindResult<std::optional<std::uint64_t>> add_network_contact_locked(
    Session& session, const proto::ContactCard& card, const net::VerifiedLookup& peer,
    std::span<const std::uint8_t, 32> secret);

// The request completed on this side: the contact added, the record's entries gone and this
// account's card queued back to the requesting device. `crossed` is this account's own open copy
// to that device when the two requests crossed: both sides then complete at once, and the device
// with the smaller id (or equal) keeps its own copy's secret and queues no acceptance, while the
// other keeps the request's secret (the same one) and queues it; the own frames stay queued so
// the other side receives the request it completes from.
rt::awaitable<KindResult<void>> complete_request(
    std::shared_ptr<Session> session, const proto::ContactCard& requester,
    const net::VerifiedLookup& peer, const proto::DeviceId& device, mail::NodeKey sender_key,
    std::span<const std::uint8_t, 32> secret, const proto::WipedArray<32>* crossed) {
  const mail::EngineHandle engine = session_engine(*session);
  const IdentityCell& identity = *session->identity;
  const std::string user = proto::fmt_user_address(peer.address);
  // Both sides compare the same two ids and reach opposite answers. With id 5 here and 9 there, 9
  // < 5 is false, so this side keeps its own secret; the other side sees 5 < 9, keeps the secret
  // of the request it received, and queues the acceptance. Without a crossing the result is false,
  // so the request's secret is kept and a card goes back.
  const bool keep_own =
      crossed != nullptr && !(device < crypto::device_id(identity.device_secrets));
  const std::span<const std::uint8_t, 32> kept = keep_own ? crossed->view() : secret;
  // The contact is added before the request entries are removed, so a refused card or a failed
  // save leaves the request in the record.
  if (auto added = co_await add_network_contact(*session, requester, peer, kept); !added) {
    co_return std::unexpected(added.error());
  }
  // With crossed set, the own frames stay queued on both sides of the crossing, not just on the
  // one that keeps its own copy.
  if (auto done = co_await finish_requests(session, engine, user, crossed == nullptr); !done) {
    co_return std::unexpected(done.error());
  }
  if (keep_own) {
    VANTREL_EVENT(rt::log::Level::Info, kRequestsTarget, "contact_request_accepted_over_network");
    co_return KindResult<void>{};
  }
  auto user_text = proto::AddressText::from(user);
  if (!user_text) co_return std::unexpected(ErrorKind::Internal);
  const std::uint64_t now = session_now_secs(*session);
  auto card = own_contact_card(*session, now);
  if (!card) co_return std::unexpected(card.error());
  proto::PendingAcceptance acceptance;
  acceptance.user_id = std::move(*user_text);
  acceptance.exchange_id = contact_accept_id(user, device);
  acceptance.peer_key = sender_key;
  acceptance.card = std::move(*card);
  acceptance.queued_at = now;
  // Saturating addition stops at the largest value instead of wrapping, so a very large now cannot
  // produce an expiry in the past.
  acceptance.expires_at = proto::saturating_add(now, kAcceptanceLifetime);
  auto queued =
      co_await queue_acceptance_job(mail::engine_job_context(engine), std::move(acceptance));
  if (!queued.outcome) co_return std::unexpected(session_error_kind(queued.outcome.error()));
  mail::wake_requests_task(*engine);
  VANTREL_EVENT(rt::log::Level::Info, kRequestsTarget, "contact_request_accepted_over_network");
  co_return KindResult<void>{};
}

}  // namespace

// Answers a daily limit just for the deployment's support account. An empty result means the
// sender is an ordinary one or no support account is set; a configured limit of 0 is still a value
// and not the same as empty.
std::optional<std::uint32_t> support_allowance(const config::Deployment* deployment,
                                               const proto::UserAddress& sender) noexcept {
  if (deployment == nullptr || !deployment->support || deployment->support->user_id != sender) {
    return std::nullopt;
  }
  return deployment->support->requests_per_day;
}

// Prepares the book for one admission: the limit depends on the sender and the code on the current
// settings, so this must be called with the state write-locked, right before
// admit_contact_request. process_contact_request does both under one lock.
void set_admission_inputs(mail::ContactsState& book, const proto::UserAddress& sender,
                          const IdentityCell& identity, const SettingsService* settings) {
  const auto allowance = support_allowance(config::installed_deployment(), sender);
  // The limit is written for ordinary senders too, so a value set for an earlier sender does not
  // carry over. A support account with requests_per_day 50 gives true and 50, another sender gives
  // false and kDefaultDailyLimit.
  mail::set_daily_limit(book, allowance.has_value(), allowance.value_or(mail::kDefaultDailyLimit));
  std::optional<crypto::InviteKey> key;
  bool ask_first = false;
  // The personal code needs both the settings, for its generation and the ask-first choice, and
  // the account identity, for the seeds it is derived from. Without either, or if the derivation
  // fails, key stays empty.
  if (settings != nullptr && identity.account_identity) {
    const proto::PersonalCodePrefs prefs = settings->current().sections.personal_code;
    ask_first = prefs.ask_first;
    if (auto derived = crypto::personal_code_digest(identity.account_identity->seeds().view(),
                                                    prefs.generation)) {
      key.emplace(std::move(*derived));
    }
  }
  // The none mode is written explicitly, so a code set by an earlier call does not stay in force.
  if (!key) {
    mail::set_personal_code(book, proto::WipedArray<16>().view(), mail::kPersonalCodeNone);
    return;
  }
  mail::set_personal_code(book, key->view(),
                          ask_first ? mail::kPersonalCodeAskFirst : mail::kPersonalCodeAtOnce);
}

// Names a request by its ephemeral key and KEM ciphertext. The other header fields do not enter
// the hash, so a copy with just those changed still gets the same tag.
proto::Id16 request_replay_tag(const proto::PqxdhHeader& head) noexcept {
  std::vector<std::uint8_t> material(head.ephemeral_key.begin(), head.ephemeral_key.end());
  material.insert(material.end(), head.kem_ciphertext.begin(), head.kem_ciphertext.end());
  return labelled_id("contact-request-replay", {}, material);
}

namespace {

KindResult<std::optional<std::uint64_t>> add_network_contact_locked(
    Session& session, const proto::ContactCard& card, const net::VerifiedLookup& peer,
    std::span<const std::uint8_t, 32> secret) {
  const std::string text = proto::fmt_user_address(peer.address);
  auto keys = session.contact_records->keys.write_blocking();
  auto state = session.contact_records->state.write_blocking();
  // A refused card leaves here before the key entry below is written. That entry replaces whatever
  // the key book held for this handle.
  auto added = mail::add_contact_from_card(*state, card);
  if (!added) return std::unexpected(admission_kind(added.error()));
  (*keys)[peer.address.handle] = key_entry_of(peer, text);
  auto paired =
      mail::pair_secret_for(*state, peer.address, session.identity->user_fp_digest, secret);
  if (!paired) return std::unexpected(admission_kind(paired.error()));
  if (!session.contacts_state) return std::nullopt;
  return ContactsOps(session.contacts_state).save_hook(*state);
}

}  // namespace

rt::awaitable<KindResult<void>> add_network_contact(Session& session,
                                                    const proto::ContactCard& card,
                                                    const net::VerifiedLookup& peer,
                                                    std::span<const std::uint8_t, 32> secret) {
  auto run = add_network_contact_locked(session, card, peer, secret);
  if (!run) co_return std::unexpected(run.error());
  co_return co_await saved_change(session, *run);
}

void announce_contact_change(ContactsState& state, std::uint8_t kind, std::string user,
                             std::string name) {
  ContactChange change;
  change.kind = kind;
  change.text = std::move(user);
  change.second_text = std::move(name);
  publish_contact_change(state, std::move(change));
}

KindResult<proto::ContactCard> own_contact_card(Session& session, std::uint64_t now) {
  if (!session.identity || !session.identity->account_identity)
    return std::unexpected(ErrorKind::NotInitialized);
  const crypto::IdentityKey& key = *session.identity->account_identity;
  own_state::OwnCardInputs inputs;
  inputs.address = session.identity->own_address;
  inputs.public_key = key.public_key();
  proto::IdentityRecord profile = own_state::identity_record_snapshot(session);
  inputs.display_name = std::move(profile.display_name);
  inputs.avatar = std::move(profile.avatar);
  std::vector<proto::OrgBinding> bindings;
  {
    std::lock_guard lock(session.own_bindings_mutex);
    bindings = session.own_bindings;
  }
  auto card = own_state::own_identity_card(key, inputs, bindings, now);
  // Wiped after the card is built, because own_identity_card reads the avatar from inputs. The
  // result is not checked first, so a failed card does not skip the wipe.
  if (inputs.avatar) own_state::wipe_bytes(*inputs.avatar);
  return card;
}

proto::Id16 contact_accept_id(std::string_view address, const proto::DeviceId& device) noexcept {
  return labelled_id("contact-accept", address, device);
}

void remember_pending_peers(Session& session, const net::VerifiedLookup& peer) {
  if (!session.contacts_state) return;
  const mail::EngineHandle engine = session_engine(session);
  if (!engine) return;
  ContactsState& state = *session.contacts_state;
  // The mutex covers the map and the hand-over to the engine. The engine is given the whole map
  // and not the change, so two calls handing over out of order could leave it with the older one.
  std::lock_guard lock(state.pending_peer_mutex);
  const std::string user = proto::fmt_user_address(peer.address);
  for (const auto& entry : peer.answer.device_list.devices) {
    state.pending_peers[mail::node_key_of(entry.identity_key)] = user;
  }
  (void)mail::engine_set_pending_peers(*engine,
                                       {state.pending_peers.begin(), state.pending_peers.end()});
}

void forget_pending_peers(Session& session, std::string_view user) {
  if (!session.contacts_state) return;
  const mail::EngineHandle engine = session_engine(session);
  if (!engine) return;
  ContactsState& state = *session.contacts_state;
  std::lock_guard lock(state.pending_peer_mutex);
  // Entries are found by their value, since the map is keyed by transport key and one user can
  // have several devices in it.
  std::erase_if(state.pending_peers, [&](const auto& p) { return p.second == user; });
  (void)mail::engine_set_pending_peers(*engine,
                                       {state.pending_peers.begin(), state.pending_peers.end()});
}

// Opens a sealed request and checks what can be checked without the directory. The sender's DH key
// and device id come from the envelope and are still claims when this returns;
// process_contact_request compares them with the looked-up device list.
rt::awaitable<KindResult<OpenedContactRequest>> open_contact_request(
    Session& session, const proto::ContactRequestEnvelope& envelope, std::uint64_t sent_at,
    ErrorKind unreadable, const SettingsService* settings) {
  const mail::EngineHandle engine = session_engine(session);
  const IdentityCell& identity = *session.identity;
  const proto::PqxdhHeader& head = envelope.header;
  const proto::Id16 tag = request_replay_tag(head);
  const std::uint64_t now = session_now_secs(session);
  {
    auto exchange = co_await session.contacts_state->exchange.lock();
    // A tag already in the history is refused before any decryption. It gets the same error as an
    // envelope that does not open, so the answer does not show which of the two it was.
    auto seen = co_await history_contains_job(mail::engine_job_context(engine), tag);
    if (!seen.outcome) co_return std::unexpected(session_error_kind(seen.outcome.error()));
    if (seen.outcome->result) co_return std::unexpected(unreadable);
  }
  proto::X25519PublicKey sender_dh;
  sender_dh.bytes = head.identity_dh_key;
  auto opened = crypto::contact_request_open(identity.device_secrets, identity.user_fp_digest,
                                             envelope.sender_digest, head.sender_device, sender_dh,
                                             proto::contact_envelope_to_sealed(envelope), sent_at);
  if (!opened) co_return std::unexpected(unreadable);
  proto::WipedArray<32> secret = request_secret_of(opened->shared_secret.view());
  {
    auto exchange = co_await session.contacts_state->exchange.lock();
    // Recorded after the envelope has opened, so unreadable input does not fill the history, and
    // before the body is decoded, so a request that opens but has a malformed body is refused as
    // seen when it comes again.
    auto added = co_await history_add_job(mail::engine_job_context(engine), tag, sent_at, now);
    if (!added.outcome) co_return std::unexpected(session_error_kind(added.outcome.error()));
  }
  auto request = proto::decode_versioned<proto::ContactRequest>(
      proto::ByteView(opened->body.data(), opened->body.size()));
  if (!request) co_return std::unexpected(ErrorKind::InvalidContactText);
  auto card = mail::verify_signed_card(request->card);
  // The envelope was opened with sender_digest as the sender's claim; this comparison ties the
  // claim to the identity that signed the card. Without it, a validly signed card of another
  // account would pass.
  if (!card || !crypto::constant_time_eq(card->fp_digest, envelope.sender_digest)) {
    co_return std::unexpected(ErrorKind::InvalidContactText);
  }
  if (card->address == identity.own_address) co_return std::unexpected(ErrorKind::InvalidUserId);
  // The kind of proof in the request decides which discovery setting applies. With null settings
  // this check is left out.
  if (settings != nullptr) {
    if (auto allowed = discovery_allowed(*settings, request_kind_of(request->proof)); !allowed) {
      co_return std::unexpected(allowed.error());
    }
  }
  std::string user = proto::fmt_user_address(card->address);
  co_return OpenedContactRequest{std::move(secret), std::move(*request), std::move(*card),
                                 std::move(user)};
}

rt::awaitable<KindResult<void>> process_contact_request(
    std::shared_ptr<Session> session, proto::ByteView payload, mail::NodeKey sender_key,
    std::uint64_t arrived_at, PeerLookup lookup, std::shared_ptr<SettingsService> settings,
    std::optional<business::SponsorServices> sponsors) {
  const mail::EngineHandle engine = session_engine(*session);
  // A shared copy keeps the identity alive across the awaits below, even if the session's pointer
  // is replaced meanwhile.
  const std::shared_ptr<IdentityCell> identity = session->identity;
  if (!engine || !identity || !session->contacts_state || !session->contact_records) {
    co_return std::unexpected(ErrorKind::NotInitialized);
  }
  auto envelope = proto::decode_contact_frame(payload);
  if (!envelope) co_return std::unexpected(ErrorKind::InvalidContactText);
  const proto::PqxdhHeader& head = envelope->header;
  // A request sealed for another device is refused before the work of opening it and without
  // touching the replay history.
  if (head.recipient_device != crypto::device_id(identity->device_secrets)) {
    co_return std::unexpected(ErrorKind::VerificationFailed);
  }
  const std::uint64_t now = session_now_secs(*session);
  auto opened = co_await open_contact_request(*session, *envelope, arrived_at,
                                              ErrorKind::VerificationFailed, settings.get());
  if (!opened) co_return std::unexpected(opened.error());
  const proto::WipedArray<32>& secret = opened->secret;
  const proto::ContactRequest* request = &opened->request;
  const std::string& user = opened->user;

  if (auto screened = co_await business::screen_contact_sponsorship(session, std::move(sponsors),
                                                                    opened->card.address, now);
      !screened) {
    co_return std::unexpected(screened.error());
  }

  if (!lookup) lookup = session_directory_lookup;
  auto peer = co_await lookup(session, opened->card.address);
  if (!peer) co_return std::unexpected(peer.error());
  // The card is signed by its own key, which alone does not show that the key belongs to the
  // address. The directory's key for that address has to be the same.
  if (!crypto::constant_time_eq(peer->identity_key.view(), request->card.identity_key.view())) {
    co_return std::unexpected(ErrorKind::VerificationFailed);
  }
  // The transport key that delivered the frame, the device id and the DH key in the header must
  // all belong to one listed device. This settles the header claims that open_contact_request
  // worked with.
  const proto::DeviceListEntry* device = listed_device(*peer, &head.sender_device, sender_key);
  if (device == nullptr || device->dh_identity.bytes != head.identity_dh_key) {
    co_return std::unexpected(ErrorKind::VerificationFailed);
  }

  mail::Admission admission = mail::Admission::Pending;
  {
    auto keys = session->contact_records->keys.write_blocking();
    auto state = session->contact_records->state.write_blocking();
    // A blocked sender ends in success with nothing stored or announced, so the frame loop logs no
    // refusal. The Blocked error from the admission below is treated in the same way.
    if (mail::contact_is_blocked(*state, user)) co_return KindResult<void>{};
    set_admission_inputs(*state, opened->card.address, *identity, settings.get());
    auto admitted = mail::admit_contact_request(*state, *request, identity->own_address,
                                                identity->user_fp_digest, mail::pow_current(*state),
                                                now, arrived_at);
    if (!admitted) {
      if (admitted.error() == mail::ContactError::Blocked) co_return KindResult<void>{};
      co_return std::unexpected(admission_kind(admitted.error()));
    }
    admission = *admitted;
    // An existing contact skips the save; for the rest the save is started and not awaited, so its
    // result does not hold up the request.
    if (admission != mail::Admission::AlreadyContact) {
      (void)ContactsOps(session->contacts_state).save_hook(*state);
    }
  }
  if (admission == mail::Admission::AlreadyContact) co_return KindResult<void>{};

  proto::IncomingContactRequest incoming;
  // The whole header is kept because accept_network_request later checks its device id and DH key
  // against a fresh lookup.
  incoming.handshake = head;
  std::copy(secret.view().begin(), secret.view().end(), incoming.value.begin());
  incoming.number = arrived_at;
  std::optional<proto::WipedArray<32>> crossed;
  {
    auto exchange = co_await session->contacts_state->exchange.lock();
    auto stored =
        co_await store_incoming_job(mail::engine_job_context(engine), user, std::move(incoming));
    if (!stored.outcome) co_return std::unexpected(session_error_kind(stored.outcome.error()));
    // The job answers with this account's own open copy to the sending device, if there is one;
    // that is the sign that the two requests crossed.
    crossed = std::move(stored.outcome->result);
    install_request_views(*session->contacts_state, std::move(stored.outcome->views));
  }
  const bool crossing = crossed.has_value();
  const std::string name(request->card.display_name.view());
  // A crossing completes even when the admission was just Pending: both sides have asked, so
  // neither has to confirm.
  if (admission == mail::Admission::AutoAccept || crossing) {
    auto done = co_await complete_request(session, request->card, *peer, head.sender_device,
                                          sender_key, secret.view(), crossed ? &*crossed : nullptr);
    // A failed completion is not returned as an error: it is logged and the request is announced
    // as received instead.
    if (done) {
      announce_contact_change(*session->contacts_state, kChangeContactAdded, user, name);
      if (crossing) {
        VANTREL_EVENT(rt::log::Level::Info, kRequestsTarget, "contact_requests_matched");
      } else {
        VANTREL_EVENT(rt::log::Level::Info, kRequestsTarget, "contact_invite_accepted");
      }
      co_return KindResult<void>{};
    }
    VANTREL_EVENT(rt::log::Level::Info, kRequestsTarget, "contact_requests_match_failed",
                  rt::log::code(done.error()));
  }
  announce_contact_change(*session->contacts_state, kChangeRequestReceived, user, name);
  VANTREL_EVENT(rt::log::Level::Info, kRequestsTarget, "contact_request_received");
  co_return KindResult<void>{};
}

rt::awaitable<KindResult<void>> process_contact_acceptance(std::shared_ptr<Session> session,
                                                           proto::ByteView payload,
                                                           std::string_view pending_value,
                                                           mail::NodeKey sender_key,
                                                           PeerLookup lookup) {
  const mail::EngineHandle engine = session_engine(*session);
  if (!engine || !session->identity || !session->contacts_state || !session->contact_records) {
    co_return std::unexpected(ErrorKind::NotInitialized);
  }
  auto card = proto::decode_versioned<proto::ContactCard>(payload);
  if (!card) co_return std::unexpected(ErrorKind::InvalidContactText);
  auto verified = mail::verify_signed_card(*card);
  if (!verified) co_return std::unexpected(ErrorKind::VerificationFailed);
  const std::string user = proto::fmt_user_address(verified->address);
  if (user != pending_value) co_return std::unexpected(ErrorKind::VerificationFailed);

  std::optional<std::vector<proto::RequestDevice>> copies;
  {
    auto exchange = co_await session->contacts_state->exchange.lock();
    auto job = co_await outgoing_devices_job(mail::engine_job_context(engine), user);
    if (!job.outcome) co_return std::unexpected(session_error_kind(job.outcome.error()));
    copies = std::move(job.outcome->result);
  }
  if (!copies || copies->empty()) co_return std::unexpected(ErrorKind::NotFound);

  if (!lookup) lookup = session_directory_lookup;
  auto peer = co_await lookup(session, verified->address);
  if (!peer) co_return std::unexpected(peer.error());
  if (!crypto::constant_time_eq(peer->identity_key.view(), card->identity_key.view())) {
    co_return std::unexpected(ErrorKind::VerificationFailed);
  }
  // The acceptance does not name its device, so the device is found by its transport key alone.
  const proto::DeviceListEntry* device = listed_device(*peer, nullptr, sender_key);
  if (device == nullptr) co_return std::unexpected(ErrorKind::VerificationFailed);
  // Request secrets are kept per device, so the copy must be the one sent to the answering device.
  // If the request went to A and B and the answer comes from C, it is refused even though C is
  // listed.
  const auto copy = std::find_if(copies->begin(), copies->end(),
                                 [&](const auto& c) { return c.device_id == device->device_id; });
  if (copy == copies->end()) co_return std::unexpected(ErrorKind::VerificationFailed);

  if (auto added =
          co_await add_network_contact(*session, *card, *peer, copy->request_secret.view());
      !added) {
    co_return std::unexpected(added.error());
  }
  // The frames still queued for the peer's other devices are withdrawn, as one acceptance
  // completes the request.
  auto done = co_await finish_requests(session, engine, user, true);
  if (!done) co_return std::unexpected(done.error());
  // A request made from the peer's invite: the invite named the account the directory answers.
  if (*done && crypto::constant_time_eq((*done)->view(), peer->user_digest)) {
    if (auto marked = co_await mark_verified_by_invite(*session, peer->address); !marked) {
      co_return std::unexpected(marked.error());
    }
    VANTREL_EVENT(rt::log::Level::Info, kRequestsTarget, "contact_verified_by_invite");
  }
  announce_contact_change(*session->contacts_state, kChangeContactAdded, user,
                          std::string(card->display_name.view()));
  VANTREL_EVENT(rt::log::Level::Info, kRequestsTarget, "contact_added_over_network");
  co_return KindResult<void>{};
}

rt::awaitable<KindResult<std::optional<ExchangeAcceptance>>> accept_network_request(
    std::shared_ptr<Session> session, std::string user_id, PeerLookup lookup) {
  auto address = proto::parse_user_address(user_id);
  if (!address) co_return std::unexpected(ErrorKind::InvalidUserId);
  const std::string user = proto::fmt_user_address(*address);
  const mail::EngineHandle engine = session_engine(*session);
  if (!engine || !session->identity || !session->contacts_state || !session->contact_records) {
    co_return std::unexpected(ErrorKind::NotInitialized);
  }
  std::optional<proto::IncomingContactRequest> incoming;
  {
    auto exchange = co_await session->contacts_state->exchange.lock();
    auto job = co_await pending_entry_job(mail::engine_job_context(engine), user);
    if (!job.outcome) co_return std::unexpected(session_error_kind(job.outcome.error()));
    incoming = std::move(job.outcome->result);
  }
  if (!incoming) co_return std::nullopt;
  std::optional<proto::ContactCard> card;
  {
    auto state = session->contact_records->state.read_blocking();
    // The card is kept in the contact book and the header and secret in the exchange record, so
    // both must hold the user for the accept to go on.
    for (auto& [who, request] : mail::list_pending(*state)) {
      if (who == user) card = std::move(request.card);
    }
  }
  if (!card) co_return std::unexpected(ErrorKind::NotFound);

  if (!lookup) lookup = session_directory_lookup;
  // Looked up again and not taken from the time of arrival: a device removed since then fails the
  // check below.
  auto peer = co_await lookup(session, *address);
  if (!peer) co_return std::unexpected(peer.error());
  if (!crypto::constant_time_eq(peer->identity_key.view(), card->identity_key.view())) {
    co_return std::unexpected(ErrorKind::VerificationFailed);
  }
  const proto::PqxdhHeader& head = incoming->handshake;
  const proto::DeviceListEntry* device = nullptr;
  // The stored request has its header to go by and no transport key, so the device is found by id
  // and its DH key compared. The key for the reply comes from the directory entry.
  for (const auto& entry : peer->answer.device_list.devices) {
    if (entry.device_id == head.sender_device) device = &entry;
  }
  if (device == nullptr || device->dh_identity.bytes != head.identity_dh_key) {
    co_return std::unexpected(ErrorKind::VerificationFailed);
  }
  // The secret goes into an array that wipes itself, and the copy in the entry is wiped right
  // after; the order matters, since the wipe destroys the source.
  const proto::WipedArray<32> secret(std::span<const std::uint8_t, 32>(incoming->value));
  proto::wipe_bytes(std::span<std::uint8_t>(incoming->value));
  // Null for crossed: the request's secret is kept, this account's own frames to the user are
  // withdrawn and an acceptance is queued.
  auto done =
      co_await complete_request(session, *card, *peer, head.sender_device,
                                mail::node_key_of(device->identity_key), secret.view(), nullptr);
  if (!done) co_return std::unexpected(done.error());
  announce_contact_change(*session->contacts_state, kChangeContactAdded, user,
                          std::string(card->display_name.view()));
  auto reply = acceptance_reply(*session, user, peer->user_digest, true);
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::move(*reply);
}

// Handles a notice that carries a card instead of a sealed request. It stores nothing: at most it
// announces an outdated request, and a notice that fails a check is dropped without an error.
rt::awaitable<void> reach_notice_received(std::shared_ptr<Session> session, proto::ByteView payload,
                                          mail::NodeKey sender_key, PeerLookup lookup,
                                          const SettingsService* settings) {
  if (!session || !session->identity || !session->contacts_state || !session->contact_records) {
    co_return;
  }
  auto notice = proto::decode_reach_notice(payload);
  if (!notice || notice->card() == nullptr) co_return;
  const proto::ContactCard& card = *notice->card();
  auto owner = mail::verify_signed_card(card);
  if (!owner) co_return;
  const IdentityCell& identity = *session->identity;
  if (owner->address == identity.own_address &&
      crypto::constant_time_eq(owner->fp_digest, identity.user_fp_digest)) {
    co_return;
  }
  if (settings != nullptr) {
    const proto::Discovery d = requests_setting_read(*settings);
    // Dropped when all four of these discovery settings are off; one that is on, say invite_links,
    // is enough to go on.
    if (!d.qr_code && !d.invite_links && !d.introductions && !d.public_profile) co_return;
  }
  const std::string user = proto::fmt_user_address(owner->address);
  {
    // Checked before the lookup, so known and blocked senders cost no directory query. The block
    // ends the read lock before the await.
    auto state = session->contact_records->state.read_blocking();
    if (state->contacts.contains(user) || mail::contact_is_blocked(*state, user)) co_return;
  }
  if (!lookup) lookup = session_directory_lookup;
  auto peer = co_await lookup(session, owner->address);
  if (!peer || !crypto::constant_time_eq(peer->identity_key.view(), card.identity_key.view()) ||
      listed_device(*peer, nullptr, sender_key) == nullptr) {
    co_return;
  }
  announce_contact_change(*session->contacts_state, kChangeOutdatedRequest, user,
                          std::string(card.display_name.view()));
  VANTREL_EVENT(rt::log::Level::Info, kRequestsTarget, "outdated_contact_request");
}

rt::awaitable<KindResult<void>> handle_contact_frame_event(
    std::shared_ptr<Session> session, mail::ContactFrameEvent event, PeerLookup lookup,
    std::shared_ptr<SettingsService> settings) {
  // The view points into event, which stays in this coroutine's frame while the handlers are
  // awaited.
  const proto::ByteView payload(event.payload.data(), event.payload.size());
  switch (event.kind) {
    case 0:
      // A payload that is no request frame is tried as a reach notice, but the frame is reported
      // as invalid whatever comes of that.
      if (!proto::decode_contact_frame(payload)) {
        co_await reach_notice_received(std::move(session), payload, event.key, std::move(lookup),
                                       settings.get());
        co_return std::unexpected(ErrorKind::InvalidContactText);
      }
      co_return co_await process_contact_request(std::move(session), payload, event.key, event.at,
                                                 std::move(lookup), std::move(settings));
    case 1: {
      const std::string pending(event.value.begin(), event.value.end());
      co_return co_await process_contact_acceptance(std::move(session), payload, pending, event.key,
                                                    std::move(lookup));
    }
    case 2: {
      if (settings != nullptr && !requests_setting_read(*settings).introductions) {
        co_return std::unexpected(ErrorKind::DiscoveryOff);
      }
      // From a contact's device, which the engine names: the introduction must be that
      // contact's.
      auto record = proto::decode_versioned<proto::IntroducedCardBody>(payload);
      if (!record) co_return std::unexpected(ErrorKind::InvalidIntroduction);
      const std::string introducer(event.value.begin(), event.value.end());
      if (std::string_view(record->introduction.introducer.view()) != introducer) {
        co_return std::unexpected(ErrorKind::InvalidIntroduction);
      }
      auto taken = co_await accept_introduction(std::move(session), std::move(*record), event.at);
      if (!taken) co_return std::unexpected(taken.error());
      co_return KindResult<void>{};
    }
    default:
      co_return std::unexpected(ErrorKind::Internal);
  }
}

// Frames are handled one after another, so the handling of two frames does not overlap in this
// loop. The session is held weakly and locked per frame, so the loop waiting for the next one does
// not keep the session alive.
rt::awaitable<void> handle_contact_frame(std::weak_ptr<Session> session,
                                         rt::Receiver<mail::ContactFrameEvent> frames,
                                         PeerLookup lookup,
                                         std::shared_ptr<SettingsService> settings) {
  // The introductions kept from earlier runs, for the contacts overview.
  if (auto held = session.lock()) (void)co_await load_introductions(*held);
  for (;;) {
    auto event = co_await frames.recv();
    if (!event) co_return;
    auto held = session.lock();
    if (!held) co_return;
    auto result = co_await handle_contact_frame_event(held, std::move(*event), lookup, settings);
    // A refused frame is logged and the loop goes on, so one bad frame does not stop the following
    // ones.
    if (!result) {
      VANTREL_EVENT(rt::log::Level::Info, kRequestsTarget, "contact_frame_refused",
                    rt::log::code(result.error()));
    }
  }
}

}  // namespace vantrel::api::requests
