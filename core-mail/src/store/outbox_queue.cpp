/*
 * Queues outgoing messages and keeps their stored rows in step with the in-memory OutboxMap.
 * Queueing has three stages: plan_outbox_message checks and encodes the input without touching the
 * store, queue_outbox_message_txn writes the rows under one item inside a transaction, and
 * apply_queued_outbox then publishes the result in memory. queue_outbox_message chains the three.
 * prune_outbox_devices keeps the same order for messages already queued: it stores the shortened
 * device lists first and changes the map afterwards, so a failed write leaves memory as it was.
 */
#include "vantrel/mail/store/outbox_queue.hpp"
#include "vantrel/store/group_commit.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/mail/store/outbox_envelope.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/proto/base/statement_time.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/store/staged_blob.hpp"

namespace vantrel::mail {

namespace {

constexpr std::uint64_t kChunkBytes = 1048576;

template <class Record>
MailResult<void> upsert_record(store::StoreTxn& txn, const MailTable& table,
                               const store::RowId& row_id, const store::ItemId& item,
                               const Record& record) {
  auto bytes = proto::encode_versioned(record);
  if (!bytes) return std::unexpected(MailStoreError::codec(bytes.error()));
  // The bytes can hold a content key, so the guard wipes them whether the upsert succeeds or
  // fails. It is declared after the buffer and so runs before the buffer is freed.
  const proto::WipeOnExit wipe{*bytes};
  return upsert_mail_row(txn, table.name, row_id, item, *bytes);
}

MailStoreError invalid() { return MailStoreError::of(MailStoreError::Kind::InvalidMessage); }

}  // namespace

MailResult<void> upsert_outbox_msg_row(store::StoreTxn& txn, const store::RowId& row_id,
                                       const store::ItemId& item,
                                       const proto::OutboxMessage& record) {
  return upsert_record(txn, tables::kOutboxMsg, row_id, item, record);
}

MailResult<void> upsert_outbox_att_row(store::StoreTxn& txn, const store::RowId& row_id,
                                       const store::ItemId& item,
                                       std::span<const proto::OutboxAttachment> attachments) {
  // The whole list shares one row, so more than kOutboxMaxAttachments entries fail with a codec
  // length error before anything is written.
  auto list = proto::BoundedList<proto::OutboxAttachment, proto::kOutboxMaxAttachments>::from(
      std::vector<proto::OutboxAttachment>(attachments.begin(), attachments.end()));
  if (!list) return std::unexpected(MailStoreError::codec(proto::ProtoError::length(list.error())));
  return upsert_record(txn, tables::kOutboxAtt, row_id, item,
                       proto::OutboxAttachments{std::move(*list)});
}

MailResult<void> upsert_outbox_rcpt_row(store::StoreTxn& txn, const store::RowId& row_id,
                                        const store::ItemId& item,
                                        const proto::OutboxRecipient& recipient) {
  return upsert_record(txn, tables::kOutboxRcpt, row_id, item, recipient);
}

MailResult<void> upsert_outbox_reach_row(store::StoreTxn& txn, const store::RowId& row_id,
                                         const store::ItemId& item,
                                         const proto::OutboxReach& reach) {
  return upsert_record(txn, tables::kOutboxReach, row_id, item, reach);
}

// Store errors pass through unchanged. Any other kind, such as a codec error from upsert_record,
// becomes a malformed error with the outbox message word, whichever outbox table it came from.
MailStoreError outbox_record_error(MailStoreError e) {
  if (e.kind == MailStoreError::Kind::Store) return e;
  return MailStoreError::malformed(tables::kOutboxMsg.word);
}

// Rewrites the stored row only, so the caller must update the map entry itself once the
// transaction succeeds. The item ID comes from that entry, which keeps the row under the item the
// message was queued with.
MailResult<void> write_outbox_recipient(const OutboxMap& outbox, store::StoreTxn& txn,
                                        const Id16& message_id,
                                        const proto::OutboxRecipient& recipient) {
  auto it = outbox.find(message_id);
  if (it == outbox.end()) return std::unexpected(MailStoreError::not_available());
  return upsert_outbox_rcpt_row(txn, recipient_row_id(message_id, recipient.index),
                                store::ItemId{it->second.record.item_id}, recipient);
}

OutboxQueuePlan::~OutboxQueuePlan() { proto::wipe_bytes(envelope.data(), envelope.size()); }

// Most limits are checked here so that bad input fails before a transaction opens. The record's
// item_id and envelope_blob are left for queue_outbox_message_txn, because the item is not known
// until then.
MailResult<OutboxQueuePlan> plan_outbox_message(const PreparedEnvelope& sealed,
                                                std::span<const QueuedRecipient> recipients,
                                                std::span<const QueuedAttachment> attachments,
                                                std::uint64_t queued_at,
                                                std::uint64_t expiry_window,
                                                std::optional<MailboxCopy> mailbox_copy) {
  if (recipients.empty() || recipients.size() > proto::kOutboxMaxRecipients) {
    return std::unexpected(invalid());
  }
  OutboxQueuePlan plan;
  auto envelope = proto::encode_versioned(sealed.envelope);
  if (!envelope) return std::unexpected(MailStoreError::codec(envelope.error()));
  plan.envelope = std::move(*envelope);

  std::uint64_t digests = 0;
  OutboxAttachmentList list;
  list.reserve(attachments.size());
  for (const QueuedAttachment& a : attachments) {
    auto chunks =
        proto::BoundedList<proto::Digest32, proto::kOutboxMaxChunks>::from(a.chunk_digests);
    // More digests than the attachment row holds: it could not be written.
    if (!chunks) return std::unexpected(MailStoreError::malformed(tables::kOutboxMsg.word));
    digests = proto::saturating_add(digests, a.chunk_digests.size());
    list.push_back({a.attachment_id, std::move(*chunks)});
  }
  const std::uint64_t sealed_len = sealed.envelope.sealed_content.size();
  // Rounds up to whole pieces: 0 bytes give 0, 1048576 give 1 and 1048577 give 2. total_chunks
  // then adds one per attachment digest, so 2500000 bytes of content (3 pieces) with attachments
  // of 4 and 2 digests make 9.
  const std::uint64_t content_chunks = (sealed_len + kChunkBytes - 1) / kChunkBytes;

  OutboxEntry& entry = plan.entry;
  entry.recipients.reserve(recipients.size());
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    const QueuedRecipient& in = recipients[i];
    auto address = proto::BoundedString<proto::kOutboxAddressMaxLen>::from(in.address);
    auto copies = proto::BoundedList<proto::DeviceCopy, proto::kOutboxMaxDevices>::from(in.copies);
    // The kind arrives as a raw number, so values above BlindWithList must be refused before the
    // cast below.
    if (!address || !copies ||
        in.kind > static_cast<std::uint8_t>(proto::RecipientKind::BlindWithList)) {
      return std::unexpected(invalid());
    }
    proto::OutboxRecipient r;
    // The index equals the position in entry.recipients. Row IDs are built from it and
    // prune_outbox_devices finds the recipient again by it, so the list must not be reordered
    // later.
    r.index = static_cast<std::uint32_t>(i);
    r.address = std::move(*address);
    r.kind = static_cast<proto::RecipientKind>(in.kind);
    r.status = proto::RecipientWaiting{};
    r.devices = std::move(*copies);
    entry.recipients.push_back(std::move(r));
  }
  // A longer list would otherwise fail only inside the transaction, when upsert_outbox_att_row
  // builds its row.
  if (attachments.size() > proto::kOutboxMaxAttachments) return std::unexpected(invalid());

  // Runs parallel to recipients: queue_outbox_message_txn reads both lists with the same i.
  entry.reaches.assign(recipients.size(), proto::OutboxReach{});
  entry.attachments = std::make_shared<const OutboxAttachmentList>(std::move(list));
  proto::OutboxMessage& record = entry.record;
  record.message_id = sealed.envelope.message_id;
  record.content_key = sealed.content_key;
  record.queued_at = queued_at;
  // Saturates, so a very large window gives the highest value instead of wrapping round to a time
  // before queued_at.
  record.expires_at = proto::saturating_add(queued_at, expiry_window);
  record.recipient_count = static_cast<std::uint32_t>(recipients.size());
  record.total_chunks = proto::saturating_add(content_chunks, digests);
  plan.bcc = sealed.bcc;
  plan.copy = std::move(mailbox_copy);
  return plan;
}

// Stores the envelope first, since that settles the item which the other rows are written under.
// The plan is const, so the entry and mailbox copy are duplicated, completed with the item and
// blob, and returned for apply_queued_outbox. The map is left alone because the transaction has
// not finished yet.
MailResult<QueuedOutbox> queue_outbox_message_txn(store::StoreTxn& txn,
                                                  const OutboxQueuePlan& plan) {
  QueuedOutbox out{plan.entry, plan.copy};
  const Id16& id = out.entry.record.message_id;
  store::StoreResult<store::ItemId> item;
  std::optional<store::BlobId> blob;
  // A staged envelope already has its item and blob, so both are taken over and plan.envelope is
  // not read.
  if (const store::StagedBlob* staged = plan.staged_envelope) {
    if (auto a = store::txn_adopt_staged_blob(txn, *staged); !a) {
      return std::unexpected(MailStoreError(std::move(a.error())));
    }
    item = staged->item();
    blob = staged->id();
  } else {
    item = store::txn_create_item(txn);
    if (!item) return std::unexpected(MailStoreError(std::move(item.error())));
    // An envelope of exactly kRowEnvelopeMax bytes still fits the row; one byte more goes to a
    // blob. In the row case blob stays empty, so record.envelope_blob tells the two apart.
    if (plan.envelope.size() <= kRowEnvelopeMax) {
      // In this transaction's own row: the queueing's one commit makes it durable.
      if (auto r = put_outbox_envelope_row(txn, id, *item, plan.envelope); !r) {
        return std::unexpected(std::move(r.error()));
      }
    } else {
      auto put = store::txn_put_blob(txn, *item, plan.envelope);
      if (!put) return std::unexpected(MailStoreError(std::move(put.error())));
      blob = *put;
    }
  }
  // The plan carries bcc without checking its length, so too many parties fail here, inside the
  // transaction.
  auto bcc = proto::BoundedList<proto::MailParty, proto::kOutboxMaxBcc>::from(plan.bcc);
  if (!bcc) return std::unexpected(MailStoreError(store::StoreError::too_large("bcc")));

  proto::OutboxMessage& record = out.entry.record;
  record.item_id = item->bytes;
  record.envelope_blob = blob;
  record.bcc = std::move(*bcc);
  if (auto r = upsert_outbox_msg_row(txn, id, *item, record); !r) {
    return std::unexpected(outbox_record_error(std::move(r.error())));
  }
  if (auto r = upsert_outbox_att_row(txn, id, *item, *out.entry.attachments); !r) {
    return std::unexpected(outbox_record_error(std::move(r.error())));
  }
  for (std::size_t i = 0; i < out.entry.recipients.size(); ++i) {
    const proto::OutboxRecipient& recipient = out.entry.recipients[i];
    const store::RowId row_id = recipient_row_id(id, recipient.index);
    if (auto r = upsert_outbox_rcpt_row(txn, row_id, *item, recipient); !r) {
      return std::unexpected(outbox_record_error(std::move(r.error())));
    }
    if (auto r = upsert_outbox_reach_row(txn, row_id, *item, out.entry.reaches[i]); !r) {
      return std::unexpected(outbox_record_error(std::move(r.error())));
    }
  }
  if (out.copy) {
    // The copy shares the message's item, which did not exist at planning time, so the ref must be
    // completed before its row is inserted.
    out.copy->ref.item = *item;
    if (auto r = insert_mail_item_row(txn, out.copy->item, out.copy->ref); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = upsert_sent_record(txn, *item, out.copy->record); !r) {
      return std::unexpected(MailStoreError(std::move(r.error())));
    }
  }
  return out;
}

// Call this only after the transaction has succeeded, since it makes the message visible in
// memory. An entry with the same message ID is replaced. With a null mailbox the copy is not
// indexed in memory, although its rows are already stored.
Id16 apply_queued_outbox(OutboxMap& outbox, QueuedOutbox queued, const store::Store& store,
                         Mailbox* mailbox) {
  const Id16 id = queued.entry.record.message_id;
  queued.entry.queued_commit = store.group_commit ? store.group_commit->committed() : 0;
  outbox.insert_or_assign(id, std::move(queued.entry));
  if (queued.copy && mailbox != nullptr) {
    mailbox_index_message(*mailbox, std::move(queued.copy->item), std::move(queued.copy->ref));
  }
  return id;
}

MailResult<Id16> queue_outbox_message(OutboxMap& outbox, store::Store& store,
                                      const PreparedEnvelope& sealed,
                                      std::span<const QueuedRecipient> recipients,
                                      std::span<const QueuedAttachment> attachments,
                                      std::uint64_t queued_at, std::uint64_t expiry_window,
                                      std::optional<MailboxCopy> mailbox_copy, Mailbox* mailbox) {
  auto plan = plan_outbox_message(sealed, recipients, attachments, queued_at, expiry_window,
                                  std::move(mailbox_copy));
  if (!plan) return std::unexpected(std::move(plan.error()));
  // The lambda reads the plan by reference, so the plan must outlive the transaction. Its envelope
  // is wiped when this function returns, on failure too.
  auto queued = mail_store_transaction(
      store, [&](store::StoreTxn& txn) { return queue_outbox_message_txn(txn, *plan); });
  if (!queued) return std::unexpected(std::move(queued.error()));
  return apply_queued_outbox(outbox, std::move(*queued), store, mailbox);
}

// Drops copies for devices no longer listed under the recipient's address and returns how many
// went. An address missing from devices_by_address counts as having no devices and loses all its
// copies, so callers must pass every address, not just changed ones. With copies for devices 1, 2
// and 3 and only 1 and 3 listed, device 2 is dropped and the count rises by 1.
MailResult<std::uint64_t> prune_outbox_devices(OutboxMap& outbox, store::Store& store,
                                               const DevicesByAddress& devices_by_address) {
  struct Update {
    Id16 message_id;
    proto::OutboxRecipient recipient;
  };
  std::vector<Update> updates;
  std::uint64_t removed = 0;
  for (const auto& [id, entry] : outbox) {
    for (const proto::OutboxRecipient& r : entry.recipients) {
      if (r.devices.empty()) continue;
      auto known = devices_by_address.find(r.address.view());
      std::vector<proto::DeviceCopy> kept;
      for (const proto::DeviceCopy& c : r.devices) {
        if (known != devices_by_address.end() &&
            std::find(known->second.begin(), known->second.end(), c.device_id) !=
                known->second.end()) {
          kept.push_back(c);
        }
      }
      // kept is a subset of the devices, so equal sizes mean nothing was dropped and the row needs
      // no rewrite.
      if (kept.size() == r.devices.size()) continue;
      removed = proto::saturating_add(removed, r.devices.size() - kept.size());
      auto list =
          proto::BoundedList<proto::DeviceCopy, proto::kOutboxMaxDevices>::from(std::move(kept));
      if (!list)
        return std::unexpected(MailStoreError::codec(proto::ProtoError::length(list.error())));
      Update u{id, r};
      u.recipient.devices = std::move(*list);
      updates.push_back(std::move(u));
    }
  }
  if (updates.empty()) return 0;
  auto done = mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<void> {
    for (const Update& u : updates) {
      if (auto r = write_outbox_recipient(outbox, txn, u.message_id, u.recipient); !r) {
        return std::unexpected(outbox_record_error(std::move(r.error())));
      }
    }
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  // The updates were built as copies while the map was being walked; they replace the live
  // recipients only now that the rows are stored.
  for (Update& u : updates) {
    auto it = outbox.find(u.message_id);
    if (it == outbox.end() || u.recipient.index >= it->second.recipients.size()) continue;
    it->second.recipients[u.recipient.index] = std::move(u.recipient);
  }
  return removed;
}

}  // namespace vantrel::mail
