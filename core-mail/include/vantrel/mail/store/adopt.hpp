#pragma once
// Taking over the delivery of a message that another device of the same user sent: the message is
// sealed afresh on this device, gets key packets for every recipient device, is queued in this
// outbox and has the deliveries the sync state already knows replayed into it. The synced form
// also writes the sent copy (the message is new to this device); the handed-over form finds the
// sent copy already here, queues the attachments and carries over the other device's reach.
//
// Both run in the store-job frame. Failures: sealing CryptoFault (the content error's code), the
// key packets' transaction Storage, queueing and the handover step MailError, replaying a
// delivery SyncCodec (a store failure with its StoreError, any other Corrupt); what committed
// before a failure stays.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/crypto/delivery/message_seal.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"
#include "vantrel/mail/store/sessions.hpp"
#include "vantrel/sync/sync_state.hpp"

namespace vantrel::mail {

// One delivery the sync state holds for a message: the recipient's address, the device reached
// and when.
struct SyncedDelivery {
  std::string address;
  proto::DeviceId device_id{};
  std::uint64_t time = 0;
  friend bool operator==(const SyncedDelivery&, const SyncedDelivery&) = default;
};

// The deliveries recorded under the message id, in the sync state's key order; empty without a
// sync state.
std::vector<SyncedDelivery> synced_deliveries(const std::optional<sync::SyncState>& state,
                                              const Id16& message_id);

// The record this device keeps of a message it sent: the content opened from the sealed message,
// its blind copies, the own address as sender (at most 47 bytes), the own device, the attachment
// items (at most 100), the time, read and content complete. Content that does not open is
// CryptoFault with the opening's code, more than 100 blind copies CryptoFault 0, a bound of the
// address or the items Codec.
std::expected<proto::MessageRecord, DeliveryError> key_id_record(
    const OwnDeviceKeys& own, std::string_view own_address, const crypto::SealedContent& sealed,
    std::span<const Id16> item_ids, std::uint64_t time);

// A message of another own device to take over.
struct AdoptedMessage {
  Id16 message_id{};
  crypto::OutgoingMessage content;                   // signed and sealed again here
  std::string own_address;                           // the sender of the sent record
  std::vector<QueuedRecipient> recipients;           // index order, no copies
  std::vector<std::vector<PeerDeviceKeys>> devices;  // per recipient
  std::uint64_t queued_at = 0;
  std::uint64_t expiry_window = 0;
  OwnDeviceKeys own;
};

// The reach another own device handed over for one address.
struct HandedOverReach {
  std::string address;
  std::vector<proto::DeviceId> devices;
};

struct AdoptedHandover {
  AdoptedMessage message;
  std::vector<Id16> attachment_ids;                   // paired by position with the
  std::vector<proto::AttachmentRef> attachment_refs;  // descriptors, up to the shorter list
  std::vector<HandedOverReach> reach;
};

// False when the message is in the mailbox, is queued with its content key, or every recipient
// already has a delivery in the sync state; true once queued with its sent copy.
std::expected<bool, DeliveryError> adopt_synced_message(MailState& state, store::Store& store,
                                                        const StoreJobEnv& env,
                                                        const AdoptedMessage& in);
// None when the outbox holds the message or the mailbox does not; otherwise the recipients'
// addresses in index order, each recipient having taken the handed-over reach of its address,
// or with none its reach completed when delivered or read, or else been cancelled.
std::expected<std::optional<std::vector<std::string>>, DeliveryError> adopt_handed_over_message(
    MailState& state, store::Store& store, const StoreJobEnv& env, const AdoptedHandover& in);

rt::awaitable<StoreJobResult<bool>> adopt_synced_message_job(StoreJobContext ctx,
                                                             AdoptedMessage in);
rt::awaitable<StoreJobResult<std::optional<std::vector<std::string>>>>
adopt_handed_over_message_job(StoreJobContext ctx, AdoptedHandover in);

}  // namespace vantrel::mail
