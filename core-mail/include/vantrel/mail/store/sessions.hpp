#pragma once
// The ratchet sessions with peer devices, kept in the store: one `session` row per peer device
// (the session this device seals with, tried first when opening), a `session_rx` row for a
// session the peer started while this device's own was unanswered (kept by the device with the
// lower id), and the `session_replay` row with the replay tags of the initial messages accepted
// from it. Each row has an item of its own. Every operation reads the rows it needs, advances
// the session and writes it back inside one transaction: a stored session is never older or
// newer than what was sealed or opened with it. Nothing is kept in memory between operations.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "vantrel/crypto/delivery/message_open.hpp"
#include "vantrel/crypto/delivery/ratchet.hpp"
#include "vantrel/crypto/delivery/replay_set.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/mail/store/mail_store_error.hpp"
#include "vantrel/mail/store/session_start_error.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/proto/delivery/outbox.hpp"
#include "vantrel/proto/delivery/ratchet_message.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::mail {

// The own device: its key set and the account's user fingerprint digest that session agreement
// binds, and the device id derived from the key set.
struct OwnDeviceKeys {
  std::shared_ptr<const crypto::DeviceKeySet> key_set;
  crypto::Digest32 fingerprint{};
  proto::DeviceId device_id{};
};
OwnDeviceKeys make_own_device_keys(std::shared_ptr<const crypto::DeviceKeySet> key_set,
                                   const crypto::Digest32& fingerprint);

// The key view of one peer device: its verified device-list entry and chosen pre-key bundle.
struct PeerDeviceKeys {
  proto::DeviceId device_id{};
  crypto::Digest32 user_fingerprint{};  // the peer account's user fingerprint digest
  proto::X25519PublicKey identity_dh_key;
  proto::X25519PublicKey signed_prekey;
  std::uint32_t signed_prekey_id = 0;
  std::optional<proto::KemPublicKey> kem_prekey;
  std::uint32_t kem_prekey_id = 0;
  crypto::Digest32 prekeys_fingerprint{};  // the digest stated with the pre-keys
  proto::HybridPublicKey identity_key;     // the device's hybrid identity key
};

// Why an arriving message was not opened; the value is the refusal code.
enum class ReceiveFailure : std::uint8_t {
  NoSession = 0,  // no session opened it, and no acceptable initial message started one
  Replayed = 1,   // its initial message was accepted before
  Expired = 2,    // its initial message is too old or too far ahead
  Rejected = 3,   // a session opened it but the sender, content or signature failed its check
  StoreFailed = 4,
};

struct OpenRefusal {
  ReceiveFailure code = ReceiveFailure::NoSession;
  store::StoreError store;  // StoreFailed
};

// A message as a delivery carries it: the sealed content and the key packet for this device.
struct DeliveredMessage {
  proto::OutboxEnvelope envelope;
  proto::RatchetMessage key_message;
};

// --- rows ---

// The session of `session` or `session_rx`; Malformed "session" when it does not read. The
// payload is wiped.
store::StoreResult<std::optional<crypto::RatchetSession>> load_session_row(
    store::StoreTxn& txn, const MailTable& table, const proto::DeviceId& peer);
// Writes the session (Crypto when it cannot be encoded): the row keeps its item, a new row gets
// a new item.
store::StoreResult<void> store_upsert(store::StoreTxn& txn, const MailTable& table,
                                      const proto::DeviceId& peer,
                                      const crypto::RatchetSession& session);
inline store::StoreResult<void> upsert_session_row(store::StoreTxn& txn,
                                                   const proto::DeviceId& peer,
                                                   const crypto::RatchetSession& session) {
  return store_upsert(txn, tables::kSession, peer, session);
}

// The replay-id list: version 0, a varint count up to 100,000, the 16-byte tags oldest first,
// read canonically to its end (Malformed "replay ids"). Absent: empty.
store::StoreResult<crypto::ReplaySet> load_replay_ids(store::StoreTxn& txn,
                                                      const proto::DeviceId& peer);
// TooLarge "replay ids" over 100,000 tags.
store::StoreResult<void> save_replay_ids(store::StoreTxn& txn, const proto::DeviceId& peer,
                                         const crypto::ReplaySet& set);
proto::Bytes encode_replay_ids(const std::vector<crypto::ReplayTag>& tags);
std::expected<std::vector<crypto::ReplayTag>, store::StoreError> decode_replay_ids(
    proto::ByteView payload);

// --- sealing ---

// The stored session when it can seal; else a session started to the peer's pre-keys (not
// written here) when it offers a KEM pre-key stated under its own fingerprint that parses.
// Store when the row cannot be read, NoPreKeys, Crypto when the start fails.
std::expected<crypto::RatchetSession, SessionStartError> load_peer_session(
    store::StoreTxn& txn, const OwnDeviceKeys& own, const PeerDeviceKeys& peer, std::uint64_t now);

// One transaction: the session got, the plaintext sealed, the session written. Store (rolled
// back) when a row cannot be read or written; NoPreKeys or Crypto (nothing written) when no
// session can be had or sealing fails.
std::expected<proto::RatchetMessage, SessionStartError> seal_for_peer(store::Store& store,
                                                                      const OwnDeviceKeys& own,
                                                                      const PeerDeviceKeys& peer,
                                                                      proto::ByteView plaintext,
                                                                      std::uint64_t now);

// --- opening ---

// Opens inside the caller's transaction: with `session`, then `session_rx`, then as the initial
// message of a new session (same X25519 identity key, tag not seen, agreement, first message
// opens; then the tag and the session are written, the session to `session_rx` when the stored
// `session` is this device's own unanswered start and the own id is the lower). What a refusal
// leaves written (an advanced session) belongs to the caller's transaction.
std::expected<crypto::OpenedMessage, OpenRefusal> open_delivered_with_sessions(
    store::StoreTxn& txn, const OwnDeviceKeys& own, const PeerDeviceKeys& peer,
    const DeliveredMessage& delivered, std::uint64_t now);

// The same in one transaction of its own: a store failure rolls everything back and is
// returned; an opened message or a refusal commits what opening wrote.
MailResult<std::expected<crypto::OpenedMessage, ReceiveFailure>> open_delivered_message(
    store::Store& store, const OwnDeviceKeys& own, const PeerDeviceKeys& peer,
    const DeliveredMessage& delivered, std::uint64_t now);

// The raw form in one transaction: the ratchet plaintext, or none. Any failure of a row is
// Malformed "session" (rolled back); the frame's own failures pass unchanged.
MailResult<std::optional<crypto::SecretBytes>> open_peer_message(store::Store& store,
                                                                 const OwnDeviceKeys& own,
                                                                 const PeerDeviceKeys& peer,
                                                                 const proto::RatchetMessage& m,
                                                                 std::uint64_t now);

// --- peers ---

// The device ids with a row in `session`, `session_rx` or `session_replay`, each once, in the
// order first seen.
store::StoreResult<std::vector<proto::DeviceId>> list_session_peers(store::Store& store);
// Deletes the items of the device's rows in the three tables in one call.
store::StoreResult<void> delete_peer_sessions(store::Store& store, const proto::DeviceId& peer);

}  // namespace vantrel::mail
