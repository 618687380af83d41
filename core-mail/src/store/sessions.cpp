/*
 * Keeps the ratchet sessions shared with each peer device and uses them to seal and open messages.
 * Rows are keyed by the peer's device id in three tables: kSession for sending and receiving,
 * kSessionRx for a second session that is only received on, and kSessionReplay for the tags of
 * initial messages already accepted. Opening tries the stored sessions in that order and then
 * accepts a new one from the initial message; sealing uses kSession or starts a session from the
 * peer's prekeys. Each advanced session is saved in the transaction that used it, so message and
 * session state stay in step.
 */
#include "vantrel/mail/store/sessions.hpp"

#include <set>
#include <utility>

#include "vantrel/crypto/base/compare.hpp"
#include "vantrel/crypto/delivery/pqxdh.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"

namespace vantrel::mail {

namespace {

using crypto::ContentError;
using crypto::RatchetSession;
using crypto::SecretBytes;

store::StoreError session_failure() { return store::StoreError::malformed(tables::kSession.word); }
store::StoreError replay_failure() {
  return store::StoreError::malformed(tables::kSessionReplay.word);
}

// Reads the row and, when present, replaces its payload; an absent row is inserted under a new
// item of its own. The old plaintext is wiped.
store::StoreResult<void> upsert_own_item_row(store::StoreTxn& txn, std::string_view table,
                                             const store::RowId& row_id, proto::ByteView payload) {
  auto row = store::txn_get_row(txn, table, row_id);
  if (!row) return std::unexpected(row.error());
  if (*row) {
    crypto::wipe(std::span<std::uint8_t>((*row)->payload.data(), (*row)->payload.size()));
    // An existing row keeps its item; just the payload changes.
    return store::txn_update_row(txn, table, row_id, payload);
  }
  // A row with an item of its own lets delete_peer_sessions delete by item without taking other
  // rows along.
  auto item = store::txn_create_item(txn);
  if (!item) return std::unexpected(item.error());
  return store::txn_insert_row(txn, table, row_id, *item, payload);
}

// The store error stays empty here; it carries meaning only together with StoreFailed.
OpenRefusal refused(ReceiveFailure code) { return OpenRefusal{code, {}}; }
OpenRefusal store_failed(store::StoreError e) {
  return OpenRefusal{ReceiveFailure::StoreFailed, std::move(e)};
}

// Breaks the tie when two devices start sessions with each other at the same time. Both ends
// compare the same two ids, so they reach opposite answers and settle on one session. Equal ids
// count as not greater.
bool own_id_not_greater(const proto::DeviceId& own, const proto::DeviceId& peer) noexcept {
  return crypto::lesser_id16(own, peer) == own;
}

// The steps of accepting an arriving ratchet message inside the caller's transaction. `open`
// tries one candidate session (advancing it in place) and answers DecryptFailed when the session
// cannot decrypt the message; its other codes refuse the message.
template <class Opened, class Open>
std::expected<Opened, OpenRefusal> accept_incoming(store::StoreTxn& txn, const OwnDeviceKeys& own,
                                                   const PeerDeviceKeys& peer,
                                                   const proto::RatchetMessage& message,
                                                   Open&& open, std::uint64_t now) {
  // The sending session is tried first, then the receive-only one. An absent row is skipped, but a
  // row that cannot be read ends the attempt, so damage is not mistaken for a missing session.
  for (const MailTable* table : {&tables::kSession, &tables::kSessionRx}) {
    auto row = load_session_row(txn, *table, peer.device_id);
    if (!row) return std::unexpected(store_failed(std::move(row.error())));
    if (!*row) continue;
    // The attempt runs on a copy in memory. If it fails, the copy is dropped and the stored row
    // stays at its earlier state.
    RatchetSession working = std::move(**row);
    auto opened = open(working);
    if (opened) {
      // The advanced state goes back to the table it came from, before the opened message is
      // returned.
      if (auto w = store_upsert(txn, *table, peer.device_id, working); !w) {
        return std::unexpected(store_failed(std::move(w.error())));
      }
      return std::move(*opened);
    }
    // The session did decrypt the message but its content was refused, so no other session is
    // tried and the advance is not saved.
    if (opened.error() != ContentError::DecryptFailed) {
      return std::unexpected(refused(ReceiveFailure::Rejected));
    }
  }
  // Without an initial message there is nothing to build a new session from.
  if (!message.initial_message) return std::unexpected(refused(ReceiveFailure::NoSession));
  const proto::InitialMessage& initial = *message.initial_message;
  // The identity key in the message must be the one known for this peer, so a session is not
  // accepted under another device's id.
  if (!crypto::constant_time_eq(initial.identity_key, peer.identity_dh_key.bytes)) {
    return std::unexpected(refused(ReceiveFailure::NoSession));
  }
  auto replay = load_replay_ids(txn, peer.device_id);
  if (!replay) return std::unexpected(store_failed(std::move(replay.error())));
  const crypto::ReplayTag tag = crypto::initial_message_replay_tag(initial);
  // Looked up before the key agreement, so an initial message accepted earlier cannot create a
  // second session.
  if (crypto::replay_set_contains(*replay, tag)) {
    return std::unexpected(refused(ReceiveFailure::Replayed));
  }
  auto agreed = crypto::pqxdh_accept(*own.key_set, own.fingerprint, peer.user_fingerprint,
                                     peer.device_id, peer.identity_dh_key, initial, now);
  // Expired is passed on by itself because receive_message_txn reports it with its own code; other
  // agreement failures count as NoSession.
  if (!agreed) {
    return std::unexpected(refused(agreed.error() == crypto::CryptoError::Expired
                                       ? ReceiveFailure::Expired
                                       : ReceiveFailure::NoSession));
  }
  RatchetSession session = crypto::ratchet_session_new(
      agreed->shared_secret, agreed->associated_data, agreed->signed_prekey_secret, now);
  // The peer's KEM key is optional here. Without a usable one the new session is still tried on
  // the message.
  if (peer.kem_prekey && crypto::kem_public_key_from_bytes(peer.kem_prekey->bytes)) {
    crypto::ratchet_set_peer_kem_key(session, peer.kem_prekey_id, peer.kem_prekey->bytes);
  }
  // The new session has to open the message that carried it. Until it does, nothing is written,
  // neither the tag nor the session.
  auto opened = open(session);
  if (!opened) {
    return std::unexpected(refused(opened.error() == ContentError::DecryptFailed
                                       ? ReceiveFailure::NoSession
                                       : ReceiveFailure::Rejected));
  }
  // The tag is recorded only after a successful opening. Recording it earlier would make a later
  // attempt at a message that failed here look like a replay.
  crypto::replay_set_insert(*replay, tag);
  if (auto w = save_replay_ids(txn, peer.device_id, *replay); !w) {
    return std::unexpected(store_failed(std::move(w.error())));
  }
  // Read again because the loop above moved the earlier copy out, and the choice below depends on
  // what the row holds now.
  auto current = load_session_row(txn, tables::kSession, peer.device_id);
  if (!current) return std::unexpected(store_failed(std::move(current.error())));
  // With ids 3 and 7 that both have an unanswered initial message, device 3 keeps its own session
  // and files the arriving one under kSessionRx. Device 7 finds its id greater and overwrites
  // kSession with the arriving one. Both then send on the session device 3 started, and device 3
  // can still read what device 7 sent on the other.
  const bool keep_own = *current && crypto::ratchet_has_pending_initial(**current) &&
                        own_id_not_greater(own.device_id, peer.device_id);
  const MailTable& target = keep_own ? tables::kSessionRx : tables::kSession;
  if (auto w = store_upsert(txn, target, peer.device_id, session); !w) {
    return std::unexpected(store_failed(std::move(w.error())));
  }
  return std::move(*opened);
}

}  // namespace

OwnDeviceKeys make_own_device_keys(std::shared_ptr<const crypto::DeviceKeySet> key_set,
                                   const crypto::Digest32& fingerprint) {
  OwnDeviceKeys own;
  // The id is derived before key_set is moved on the next line. The pointer must not be null.
  own.device_id = crypto::device_id(*key_set);
  own.key_set = std::move(key_set);
  own.fingerprint = fingerprint;
  return own;
}

// An absent row gives an empty optional, while a payload that does not decode is an error, so
// callers can tell a new peer from a damaged row.
store::StoreResult<std::optional<RatchetSession>> load_session_row(store::StoreTxn& txn,
                                                                   const MailTable& table,
                                                                   const proto::DeviceId& peer) {
  auto row = store::txn_get_row(txn, table.name, peer);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<RatchetSession>{};
  SecretBytes payload = std::move((*row)->payload);
  auto session = crypto::decode_ratchet_session(proto::ByteView(payload.data(), payload.size()));
  // Wiped before the decode result is looked at, so the plaintext is cleared on failure as well as
  // on success.
  crypto::wipe(std::span<std::uint8_t>(payload.data(), payload.size()));
  if (!session) return std::unexpected(session_failure());
  return std::optional<RatchetSession>(std::move(*session));
}

store::StoreResult<void> store_upsert(store::StoreTxn& txn, const MailTable& table,
                                      const proto::DeviceId& peer, const RatchetSession& session) {
  auto encoded = crypto::encode_ratchet_session(session);
  if (!encoded) return std::unexpected(store::StoreError::crypto_error(encoded.error()));
  return upsert_own_item_row(txn, table.name, peer,
                             proto::ByteView(encoded->data(), encoded->size()));
}

// Layout: a version varint of 0, a varint count, then 16 bytes for each tag in list order. Two
// tags take 1 + 1 + 32 = 34 bytes; the reserve allows up to three bytes for the count.
proto::Bytes encode_replay_ids(const std::vector<crypto::ReplayTag>& tags) {
  proto::Bytes out;
  out.reserve(1 + 3 + tags.size() * 16);
  proto::BufferSink sink(out);
  (void)proto::put_varint(sink, 0);
  (void)proto::put_varint(sink, tags.size());
  for (const auto& t : tags) out.insert(out.end(), t.begin(), t.end());
  return out;
}

std::expected<std::vector<crypto::ReplayTag>, store::StoreError> decode_replay_ids(
    proto::ByteView payload) {
  proto::Reader r(payload);
  auto version = r.varint<std::uint64_t>();
  if (!version || *version != 0) return std::unexpected(replay_failure());
  auto count = r.varint<std::uint64_t>();
  // The bound is tested before the multiplication, so a huge count can neither overflow it nor
  // cause a large allocation below. The remaining length must match exactly: a count of 2 needs 32
  // bytes, and trailing bytes are refused.
  if (!count || *count > crypto::kReplaySetBound || r.remaining() != *count * 16) {
    return std::unexpected(replay_failure());
  }
  std::vector<crypto::ReplayTag> tags(static_cast<std::size_t>(*count));
  for (auto& t : tags) {
    auto b = r.take(16);
    if (!b) return std::unexpected(replay_failure());
    std::copy(b->begin(), b->end(), t.begin());
  }
  // Only the shortest varints are accepted: the list written again must be the bytes read.
  const proto::Bytes again = encode_replay_ids(tags);
  // This form of std::equal compares the lengths too, so a shorter or longer encoding also fails.
  if (!std::equal(again.begin(), again.end(), payload.begin(), payload.end())) {
    return std::unexpected(replay_failure());
  }
  return tags;
}

// No row means an empty set. A damaged row is an error instead, since treating it as empty would
// let accepted initial messages through again.
store::StoreResult<crypto::ReplaySet> load_replay_ids(store::StoreTxn& txn,
                                                      const proto::DeviceId& peer) {
  crypto::ReplaySet set = crypto::replay_set_new();
  auto row = store::txn_get_row(txn, tables::kSessionReplay.name, peer);
  if (!row) return std::unexpected(row.error());
  if (!*row) return set;
  auto tags = decode_replay_ids(proto::ByteView((*row)->payload.data(), (*row)->payload.size()));
  if (!tags) return std::unexpected(tags.error());
  // Inserted in stored order, so the set's own order is rebuilt as it was written.
  for (const auto& t : *tags) crypto::replay_set_insert(set, t);
  return set;
}

store::StoreResult<void> save_replay_ids(store::StoreTxn& txn, const proto::DeviceId& peer,
                                         const crypto::ReplaySet& set) {
  // The same bound decode_replay_ids enforces, so a list that could not be read back is never
  // written.
  if (set.order.size() > crypto::kReplaySetBound) {
    return std::unexpected(store::StoreError::too_large(tables::kSessionReplay.word));
  }
  const proto::Bytes payload = encode_replay_ids(crypto::replay_set_ids(set));
  return upsert_own_item_row(txn, tables::kSessionReplay.name, peer, payload);
}

// Returns a session that can send, either the stored one or a new one started from the peer's
// prekeys. A new session is not saved here; the caller stores it after use. kSessionRx is not
// consulted.
std::expected<RatchetSession, SessionStartError> load_peer_session(store::StoreTxn& txn,
                                                                   const OwnDeviceKeys& own,
                                                                   const PeerDeviceKeys& peer,
                                                                   std::uint64_t now) {
  auto row = load_session_row(txn, tables::kSession, peer.device_id);
  if (!row) {
    return std::unexpected(
        SessionStartError{SessionStartError::Kind::Store, std::move(row.error()), {}});
  }
  // A stored session that cannot send yet is passed over, and the code goes on to start a new one.
  if (*row && crypto::ratchet_can_send(**row)) return std::move(**row);
  const SessionStartError no_prekeys{SessionStartError::Kind::NoPreKeys, {}, {}};
  if (!peer.kem_prekey) return std::unexpected(no_prekeys);
  // build_peer_device verified the bundle against the fingerprint it states itself. This compares
  // that fingerprint with the account's, so prekeys made for another account do not start a
  // session.
  if (!crypto::constant_time_eq(peer.prekeys_fingerprint, peer.user_fingerprint)) {
    return std::unexpected(no_prekeys);
  }
  if (!crypto::kem_public_key_from_bytes(peer.kem_prekey->bytes)) {
    return std::unexpected(no_prekeys);
  }
  crypto::PqxdhPeer target;
  target.kem_prekey = *peer.kem_prekey;
  target.fingerprint_digest = peer.user_fingerprint;
  target.device_id = peer.device_id;
  target.identity_dh_key = peer.identity_dh_key;
  target.signed_prekey = peer.signed_prekey;
  target.signed_prekey_id = peer.signed_prekey_id;
  target.kem_prekey_id = peer.kem_prekey_id;
  auto crypto_failed = [](crypto::CryptoError e) {
    return SessionStartError{SessionStartError::Kind::Crypto, {}, e};
  };
  auto init = crypto::pqxdh_initiate(own.key_set->identity_dh_secret.view(), own.device_id,
                                     own.fingerprint, target, now);
  if (!init) return std::unexpected(crypto_failed(init.error()));
  // The initial message is handed to the session so that the peer can build its side from what it
  // receives.
  auto session = crypto::ratchet_session_start(init->shared_secret, init->associated_data,
                                               init->initial_message, peer.signed_prekey.bytes,
                                               peer.kem_prekey_id, peer.kem_prekey->bytes, now);
  if (!session) return std::unexpected(crypto_failed(session.error()));
  return std::move(*session);
}

std::expected<proto::RatchetMessage, SessionStartError> seal_for_peer(store::Store& store,
                                                                      const OwnDeviceKeys& own,
                                                                      const PeerDeviceKeys& peer,
                                                                      proto::ByteView plaintext,
                                                                      std::uint64_t now) {
  using Outcome = std::expected<proto::RatchetMessage, SessionStartError>;
  // Two layers of result: an outer error is a store failure and rolls back, while an Outcome
  // holding an error is a normal end of the transaction. The latter is returned only before the
  // session row is written.
  auto r = mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<Outcome> {
    auto session = load_peer_session(txn, own, peer, now);
    if (!session) {
      if (session.error().kind == SessionStartError::Kind::Store) {
        return std::unexpected(MailStoreError(std::move(session.error().store)));
      }
      return Outcome(std::unexpect, std::move(session.error()));
    }
    auto sealed = crypto::ratchet_encrypt(*session, plaintext, now);
    if (!sealed) {
      return Outcome(std::unexpect,
                     SessionStartError{SessionStartError::Kind::Crypto, {}, sealed.error()});
    }
    // Encrypting advanced the session. It must be stored before the message leaves, or the next
    // call would start from the old state and use the same message key again.
    if (auto w = upsert_session_row(txn, peer.device_id, *session); !w) {
      return std::unexpected(MailStoreError(std::move(w.error())));
    }
    return Outcome(std::move(*sealed));
  });
  if (!r) {
    return std::unexpected(
        SessionStartError{SessionStartError::Kind::Store, std::move(r.error().store), {}});
  }
  return std::move(*r);
}

// Runs in the caller's transaction, so receive_message_txn can commit the session advance together
// with the mail it stores. own.key_set must not be null.
std::expected<crypto::OpenedMessage, OpenRefusal> open_delivered_with_sessions(
    store::StoreTxn& txn, const OwnDeviceKeys& own, const PeerDeviceKeys& peer,
    const DeliveredMessage& delivered, std::uint64_t now) {
  const crypto::KeySetPrekeyLookup lookup(*own.key_set);
  auto open = [&](RatchetSession& session) {
    return crypto::open_ratchet_message(delivered.envelope, lookup, session, delivered.key_message,
                                        peer.identity_key);
  };
  return accept_incoming<crypto::OpenedMessage>(txn, own, peer, delivered.key_message, open, now);
}

// The same opening in a transaction of its own. Refusals are returned as values and do not roll
// back; a store failure does.
MailResult<std::expected<crypto::OpenedMessage, ReceiveFailure>> open_delivered_message(
    store::Store& store, const OwnDeviceKeys& own, const PeerDeviceKeys& peer,
    const DeliveredMessage& delivered, std::uint64_t now) {
  using Outcome = std::expected<crypto::OpenedMessage, ReceiveFailure>;
  return mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<Outcome> {
    auto opened = open_delivered_with_sessions(txn, own, peer, delivered, now);
    if (opened) return Outcome(std::move(*opened));
    if (opened.error().code == ReceiveFailure::StoreFailed) {
      return std::unexpected(MailStoreError(std::move(opened.error().store)));
    }
    return Outcome(std::unexpect, opened.error().code);
  });
}

MailResult<std::optional<SecretBytes>> open_peer_message(store::Store& store,
                                                         const OwnDeviceKeys& own,
                                                         const PeerDeviceKeys& peer,
                                                         const proto::RatchetMessage& m,
                                                         std::uint64_t now) {
  const crypto::KeySetPrekeyLookup lookup(*own.key_set);
  auto open = [&](RatchetSession& session) -> std::expected<SecretBytes, ContentError> {
    auto plain = crypto::ratchet_decrypt(session, m, lookup);
    // Each decryption failure becomes DecryptFailed, so accept_incoming goes on to the next
    // candidate session and never answers Rejected for these messages.
    if (!plain) return std::unexpected(ContentError::DecryptFailed);
    return std::move(*plain);
  };
  return mail_store_transaction(
      store, [&](store::StoreTxn& txn) -> MailResult<std::optional<SecretBytes>> {
        auto opened = accept_incoming<SecretBytes>(txn, own, peer, m, open, now);
        if (opened) return std::optional<SecretBytes>(std::move(*opened));
        if (opened.error().code == ReceiveFailure::StoreFailed) {
          return std::unexpected(MailStoreError(session_failure()));
        }
        // An empty result stands for no session, replayed and expired alike; callers cannot tell
        // them apart.
        return std::optional<SecretBytes>{};
      });
}

// Lists each peer once, in the order first met, including those with only a replay list. Sessions
// for A and B, a receive-only one for B and replay rows for A and C give A, B, C.
store::StoreResult<std::vector<proto::DeviceId>> list_session_peers(store::Store& store) {
  std::vector<proto::DeviceId> out;
  std::set<proto::DeviceId> seen;
  for (const MailTable* table : {&tables::kSession, &tables::kSessionRx, &tables::kSessionReplay}) {
    auto ids = store::store_list_row_ids(store, table->name);
    if (!ids) return std::unexpected(ids.error());
    for (const auto& id : *ids) {
      if (seen.insert(id).second) out.push_back(id);
    }
  }
  return out;
}

// Items are collected from the three tables first and deleted in one call, so a failed read
// returns before anything is removed. The replay list goes as well, and a peer without rows counts
// as success.
store::StoreResult<void> delete_peer_sessions(store::Store& store, const proto::DeviceId& peer) {
  std::vector<store::ItemId> items;
  for (const MailTable* table : {&tables::kSession, &tables::kSessionRx, &tables::kSessionReplay}) {
    auto row = store::store_get_row(store, table->name, peer);
    if (!row) return std::unexpected(row.error());
    if (*row) {
      // This clears the copy read into memory; the stored row goes with its item below.
      crypto::wipe(std::span<std::uint8_t>((*row)->payload.data(), (*row)->payload.size()));
      items.push_back((*row)->item);
    }
  }
  if (items.empty()) return {};
  return store::delete_items(store, items);
}

}  // namespace vantrel::mail
