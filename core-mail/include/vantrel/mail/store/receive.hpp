#pragma once
// The receive transaction: one store transaction that decides what becomes of a message a peer
// device delivered, and stores a new one. In order: a content already stored; opening with the
// device's sessions; the sender; whether it concerns this account; the drop flag; the arrival
// gate; the tombstones; then, for a new message, its attachment list and digest, its content
// record with its attachment items, its archive copy and its "mail_item" row, or, for a message
// the mailbox holds without content, the record for the job to store.
//
// Any store failure, an encoding failure and a store failure inside opening roll the whole
// transaction back: no replay tag without its session, no session without its message. A
// refusal commits only what opening wrote (the advanced session).
//
// Also here: the arrival gate, the building of a peer device from its list entry and pre-key
// bundles, and the device-key map.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/mail/store/archive_copies.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/mail/store/sessions.hpp"
#include "vantrel/proto/device/device_list.hpp"

namespace vantrel::mail {

// --- the arrival gate ---

struct ArrivalGateEntry {
  std::uint64_t grant_expires_at = 0;  // active until then, in grace 30 days more, then ended
  bool always_allowed = false;
};
struct ArrivalGate {
  std::map<std::string, ArrivalGateEntry> entries;  // by sender address text
  proto::Digest32 token_value{};                    // the sponsor id a reply token must carry
};
enum class GateVerdict : std::uint8_t { Allow = 0, Refuse = 1 };

// First match wins: a sender not in the map is allowed; an ended grant refused; an
// always-allowed entry allowed; otherwise a reply token is needed with the gate's value (the
// sponsor id) and the message's conversation id, the conversation flag set (the mailbox holds an
// item of the conversation by another author, `conversation_has_other_author`) and its expiry
// still ahead, signed by one of the keys, tried in order.
GateVerdict arrival_gate(const ArrivalGate& gate, std::string_view sender,
                         const proto::MessageContent& content, std::uint64_t now,
                         bool conversation_flag, std::span<const proto::HybridPublicKey> keys);

// --- peer devices ---

// The peer device of a list entry: none when its hybrid key does not parse; the pre-keys of the
// latest bundle for it whose signature verifies (a later bundle wins a tie), none without one.
std::optional<PeerDeviceKeys> build_peer_device(const proto::DeviceListEntry& entry,
                                                const crypto::Digest32& user_fingerprint,
                                                std::span<const proto::PreKeyBundle> bundles);
// Each key by its device id.
std::map<proto::DeviceId, proto::HybridPublicKey> device_key_map(
    std::span<const proto::HybridPublicKey> keys);

// --- the transaction ---

struct ReceiveInputs {
  proto::Id16 content_id{};  // the row id of the message's "inbox" row
  const OwnDeviceKeys* own = nullptr;
  std::string own_address;   // the account's address, as text
  PeerDeviceKeys peer;       // the device it came from
  std::string peer_address;  // the expected sender
  DeliveredMessage delivered;
  std::uint64_t now = 0;
  std::uint64_t arrival_time = 0;
  bool drop = false;
  const ArrivalGate* gate = nullptr;              // when the account has one
  std::vector<proto::HybridPublicKey> gate_keys;  // the reply-token keys, tried in order
  proto::Digest32 expected_digest{};  // of the attachment chunk lists, as the frame carried it
  const ArchiveSettings* archive = nullptr;  // when the account archives
  ArchiveSigner archive_signer;
};

enum class ReceiveKind : std::uint8_t {
  Inserted = 0,       // a new message was stored
  AlreadyStored = 1,  // its "inbox" row exists: received before
  NotStored = 2,      // dropped, tombstoned, or an entry it cannot complete
  StoreForItem = 3,   // the mailbox holds it without content: the record is for the job to store
  Declined = 4,       // refused, with the status code as detail
};
struct ReceiveOutcome {
  ReceiveKind kind = ReceiveKind::NotStored;
  std::uint32_t detail = 0;
  friend bool operator==(const ReceiveOutcome&, const ReceiveOutcome&) = default;
};

struct ReceiveResult {
  ReceiveOutcome outcome;
  std::optional<std::pair<proto::MailItem, MailStoreRef>> new_item;  // Inserted
  std::optional<proto::MessageRecord> record;  // AlreadyStored, StoreForItem (and Inserted)
  std::optional<QueuedArchiveCopy> archive_copy;
};

// One transaction; the caller holds the mail-state lock and the store lock. A store failure
// inside opening is Malformed "session"; a sender above 47 bytes Malformed "sender".
MailResult<ReceiveResult> receive_message_txn(store::Store& store, const Mailbox& mailbox,
                                              const ReceiveInputs& inputs);

}  // namespace vantrel::mail
