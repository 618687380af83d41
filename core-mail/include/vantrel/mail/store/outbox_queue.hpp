#pragma once
// Queueing an outgoing message: its record, attachment list, one recipient and one reach row per
// recipient and the sealed envelope (a row up to kRowEnvelopeMax, else a blob; see
// outbox_envelope.hpp), all under one new item, in one transaction
// (optionally with the message's sent copy in the mailbox). The outbox map takes the entry only
// after COMMIT. Also the row writers every outbox change shares, and the pruning of copies made
// for devices a recipient no longer has.
//
// Each write has a form inside the caller's transaction that answers what the in-memory update
// needs after COMMIT, so that one transaction can seal, archive and queue a message together.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vantrel/mail/store/mail_store_error.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/mail/store/outbox_map.hpp"
#include "vantrel/proto/delivery/outbox.hpp"
#include "vantrel/proto/mail/message_content.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::store {
class StagedBlob;
}

namespace vantrel::mail {

// The sealed message as content sealing gives it: envelope, content digest, content key and the
// blind-copy list.
using PreparedEnvelope = SealedContent;

// A recipient as the caller gives it, in index order. `kind` above 2 is refused.
struct QueuedRecipient {
  std::string address;
  std::vector<proto::DeviceCopy> copies;
  std::uint8_t kind = 0;
};

// An attachment: its item and the digests of its sealed chunks, in order.
struct QueuedAttachment {
  Id16 attachment_id{};
  std::vector<proto::Digest32> chunk_digests;
};

// The sent copy of the message written with it: its entry, its ref (whose item becomes the
// message's outbox item) and its sent record.
struct MailboxCopy {
  proto::MailItem item;
  MailStoreRef ref;
  proto::MessageRecord record;
};

// The row writers: the record encoded (a failure is Codec), then the upsert on its table.
MailResult<void> upsert_outbox_msg_row(store::StoreTxn& txn, const store::RowId& row_id,
                                       const store::ItemId& item,
                                       const proto::OutboxMessage& record);
MailResult<void> upsert_outbox_att_row(store::StoreTxn& txn, const store::RowId& row_id,
                                       const store::ItemId& item,
                                       std::span<const proto::OutboxAttachment> attachments);
MailResult<void> upsert_outbox_rcpt_row(store::StoreTxn& txn, const store::RowId& row_id,
                                        const store::ItemId& item,
                                        const proto::OutboxRecipient& recipient);
MailResult<void> upsert_outbox_reach_row(store::StoreTxn& txn, const store::RowId& row_id,
                                         const store::ItemId& item,
                                         const proto::OutboxReach& reach);

// A store failure unchanged; any other failure of a row writer is Store(Malformed("outbox
// record")).
MailStoreError outbox_record_error(MailStoreError e);

// Rewrites one recipient's row under its message's item (NotAvailable when the message is not
// in the map); neither the map nor any other row changes.
MailResult<void> write_outbox_recipient(const OutboxMap& outbox, store::StoreTxn& txn,
                                        const Id16& message_id,
                                        const proto::OutboxRecipient& recipient);

// A message checked and built for queueing, before any write.
struct OutboxQueuePlan {
  OutboxEntry entry;      // item and envelope blob filled in by the transaction
  proto::Bytes envelope;  // encoded; wiped when the plan goes
  std::vector<proto::MailParty> bcc;
  std::optional<MailboxCopy> copy;
  // The envelope already written and synced before the transaction: the transaction adopts it
  // (its item becomes the message's) instead of writing `envelope`. Set by the caller.
  const store::StagedBlob* staged_envelope = nullptr;
  ~OutboxQueuePlan();
  OutboxQueuePlan() = default;
  OutboxQueuePlan(OutboxQueuePlan&&) = default;
  OutboxQueuePlan& operator=(OutboxQueuePlan&&) = default;
};

// The checks, in order, with nothing written: 0 or more than 100 recipients, an address over
// 47 bytes, more than 16 copies, a kind above 2 or more than 100 attachments are InvalidMessage;
// an envelope that does not encode is Codec; an attachment of more than 2,048 digests is
// Store(Malformed("outbox record")).
MailResult<OutboxQueuePlan> plan_outbox_message(const PreparedEnvelope& sealed,
                                                std::span<const QueuedRecipient> recipients,
                                                std::span<const QueuedAttachment> attachments,
                                                std::uint64_t queued_at,
                                                std::uint64_t expiry_window,
                                                std::optional<MailboxCopy> mailbox_copy = {});

// What the map and the mailbox take after COMMIT.
struct QueuedOutbox {
  OutboxEntry entry;
  std::optional<MailboxCopy> copy;  // its ref's item set to the message's item
};

// The plan's writes in the caller's transaction: the item, the envelope's row (or its blob above
// kRowEnvelopeMax, or the staged one adopted), the four tables and the mailbox copy's rows. More
// than 100 blind copies is Store(TooLarge("bcc")).
MailResult<QueuedOutbox> queue_outbox_message_txn(store::StoreTxn& txn,
                                                  const OutboxQueuePlan& plan);

// After COMMIT: the entry replaces any of the same id and keeps the store's newest commit mark
// (the queueing's) as its `queued_commit`; the copy goes into the mailbox when one is given.
Id16 apply_queued_outbox(OutboxMap& outbox, QueuedOutbox queued, const store::Store& store,
                         Mailbox* mailbox = nullptr);

// Plan, one transaction, apply; answers the message id.
MailResult<Id16> queue_outbox_message(OutboxMap& outbox, store::Store& store,
                                      const PreparedEnvelope& sealed,
                                      std::span<const QueuedRecipient> recipients,
                                      std::span<const QueuedAttachment> attachments,
                                      std::uint64_t queued_at, std::uint64_t expiry_window,
                                      std::optional<MailboxCopy> mailbox_copy = {},
                                      Mailbox* mailbox = nullptr);

// Address text to the devices now known for it.
using DevicesByAddress = std::map<std::string, std::vector<proto::DeviceId>, std::less<>>;

// Drops the copies made for devices no longer known for their recipient's address, in one
// transaction (none when nothing is dropped); answers the number dropped.
MailResult<std::uint64_t> prune_outbox_devices(OutboxMap& outbox, store::Store& store,
                                               const DevicesByAddress& devices_by_address);

}  // namespace vantrel::mail
