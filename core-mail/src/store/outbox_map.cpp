#include "vantrel/mail/store/outbox_map.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/crypto/sealing/attachment_lists_digest.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/outbox_envelope.hpp"
#include "vantrel/mail/store/tables.hpp"

namespace vantrel::mail {

namespace {

template <class T>
MailResult<T> decode_outbox_row(proto::ByteView payload) {
  auto r = proto::decode_versioned<T>(payload);
  if (!r) return std::unexpected(MailStoreError::codec(r.error()));
  return std::move(*r);
}

MailResult<std::optional<store::StoredRow>> get_row(store::Store& store, const MailTable& table,
                                                    const store::RowId& row_id) {
  auto r = store::store_get_row(store, table.name, row_id);
  if (!r) return std::unexpected(MailStoreError(std::move(r.error())));
  return std::move(*r);
}

MailResult<OutboxEntry> load_entry(store::Store& store, proto::ByteView record_payload) {
  auto record = decode_outbox_row<proto::OutboxMessage>(record_payload);
  if (!record) return std::unexpected(std::move(record.error()));
  OutboxEntry entry;
  entry.record = std::move(*record);
  const Id16& id = entry.record.message_id;

  auto att_row = get_row(store, tables::kOutboxAtt, id);
  if (!att_row) return std::unexpected(std::move(att_row.error()));
  OutboxAttachmentList attachments;
  if (att_row->has_value()) {
    auto att = decode_outbox_row<proto::OutboxAttachments>((*att_row)->payload);
    if (!att) return std::unexpected(std::move(att.error()));
    attachments = std::move(att->attachments).into_vector();
  }
  entry.attachments = std::make_shared<const OutboxAttachmentList>(std::move(attachments));

  entry.recipients.reserve(entry.record.recipient_count);
  entry.reaches.reserve(entry.record.recipient_count);
  for (std::uint32_t i = 0; i < entry.record.recipient_count; ++i) {
    const store::RowId row_id = recipient_row_id(id, i);
    auto rcpt_row = get_row(store, tables::kOutboxRcpt, row_id);
    if (!rcpt_row) return std::unexpected(std::move(rcpt_row.error()));
    if (!rcpt_row->has_value())
      return std::unexpected(MailStoreError::malformed(tables::kOutboxRcpt.word));
    auto recipient = decode_outbox_row<proto::OutboxRecipient>((*rcpt_row)->payload);
    if (!recipient) return std::unexpected(std::move(recipient.error()));
    auto reach_row = get_row(store, tables::kOutboxReach, row_id);
    if (!reach_row) return std::unexpected(std::move(reach_row.error()));
    proto::OutboxReach reach;
    if (reach_row->has_value()) {
      auto r = decode_outbox_row<proto::OutboxReach>((*reach_row)->payload);
      if (!r) return std::unexpected(std::move(r.error()));
      reach = std::move(*r);
    } else {
      reach = default_reach(*recipient);
    }
    entry.recipients.push_back(std::move(*recipient));
    entry.reaches.push_back(std::move(reach));
  }
  return entry;
}

}  // namespace

bool recipient_finished(const proto::RecipientStatus& status) noexcept {
  return std::holds_alternative<proto::RecipientDelivered>(status) ||
         std::holds_alternative<proto::RecipientRead>(status) ||
         std::holds_alternative<proto::RecipientCancelled>(status);
}

bool unfinished_and_open(const proto::RecipientStatus& status) noexcept {
  return std::holds_alternative<proto::RecipientWaiting>(status) ||
         std::holds_alternative<proto::RecipientDelivering>(status);
}

proto::OutboxReach default_reach(const proto::OutboxRecipient& recipient) {
  proto::OutboxReach reach;
  if (recipient.delivered_to) {
    reach.devices =
        *proto::BoundedList<Id16, proto::kOutboxMaxDevices>::from({*recipient.delivered_to});
  }
  reach.done = recipient_finished(recipient.status);
  return reach;
}

MailResult<OutboxMap> load_outbox(store::Store& store) {
  auto ids = store::store_list_row_ids(store, tables::kOutboxMsg.name);
  if (!ids) return std::unexpected(MailStoreError(std::move(ids.error())));
  OutboxMap map;
  for (const store::RowId& row_id : *ids) {
    auto row = get_row(store, tables::kOutboxMsg, row_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!row->has_value()) continue;
    auto entry = load_entry(store, (*row)->payload);
    if (!entry) return std::unexpected(std::move(entry.error()));
    const Id16 id = entry->record.message_id;
    map.insert_or_assign(id, std::move(*entry));
  }
  return map;
}

MailResult<LocatedEnvelope> locate_outbox_envelope(const OutboxMap& map, store::Store& store,
                                                   const Id16& message_id) {
  auto it = map.find(message_id);
  if (it == map.end()) return std::unexpected(MailStoreError::not_available());
  const proto::OutboxMessage& record = it->second.record;
  if (record.envelope_blob) {
    auto located = store::locate_blob(store, *record.envelope_blob);
    if (!located) return std::unexpected(MailStoreError(std::move(located.error())));
    if (!located->has_value()) {
      return std::unexpected(MailStoreError::malformed(kOutboxEnvelopeTable.word));
    }
    return LocatedEnvelope{std::move(**located)};
  }
  if (!record.content_key) return std::unexpected(MailStoreError::no_envelope());
  auto row = get_row(store, kOutboxEnvelopeTable, message_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!row->has_value()) {
    return std::unexpected(MailStoreError::malformed(kOutboxEnvelopeTable.word));
  }
  // The opened row is a zeroing buffer, wiped when it goes.
  auto envelope = decode_outbox_row<proto::OutboxEnvelope>((*row)->payload);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return LocatedEnvelope{std::move(*envelope)};
}

MailResult<proto::OutboxEnvelope> read_outbox_envelope(LocatedEnvelope&& located) {
  if (auto* envelope = std::get_if<proto::OutboxEnvelope>(&located)) return std::move(*envelope);
  auto plain = store::read_located_blob(std::get<store::LocatedBlob>(located));
  if (!plain) return std::unexpected(MailStoreError(std::move(plain.error())));
  // The decrypted blob is a zeroing buffer: wiped when it goes out of scope.
  return decode_outbox_row<proto::OutboxEnvelope>(*plain);
}

MailResult<void> put_outbox_envelope_row(store::StoreTxn& txn, const Id16& message_id,
                                         const store::ItemId& item, proto::ByteView envelope) {
  return upsert_mail_row(txn, kOutboxEnvelopeTable.name, message_id, item, envelope);
}

MailResult<void> delete_outbox_envelope(store::StoreTxn& txn, const proto::OutboxMessage& record) {
  if (record.envelope_blob) {
    if (auto d = store::txn_delete_blob(txn, *record.envelope_blob); !d) {
      return std::unexpected(MailStoreError(std::move(d.error())));
    }
    return {};
  }
  if (auto d = store::txn_delete_row(txn, kOutboxEnvelopeTable.name, record.message_id); !d) {
    return std::unexpected(MailStoreError(std::move(d.error())));
  }
  return {};
}

MailResult<proto::OutboxEnvelope> load_outbox_envelope_record(const OutboxMap& map,
                                                              store::Store& store,
                                                              const Id16& message_id) {
  auto located = locate_outbox_envelope(map, store, message_id);
  if (!located) return std::unexpected(std::move(located.error()));
  return read_outbox_envelope(std::move(*located));
}

MailResult<SealedContent> load_outbox_envelope(const OutboxMap& map, store::Store& store,
                                               const Id16& message_id) {
  auto it = map.find(message_id);
  if (it == map.end()) return std::unexpected(MailStoreError::not_available());
  const proto::OutboxMessage& record = it->second.record;
  if (!record.content_key) return std::unexpected(MailStoreError::no_envelope());
  auto envelope = load_outbox_envelope_record(map, store, message_id);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  SealedContent out;
  // The envelope's bounds are in its field types, so it always encodes for its digest.
  out.envelope_digest = crypto::envelope_digest(*envelope);
  out.envelope = std::move(*envelope);
  out.content_key = *record.content_key;
  out.bcc = record.bcc.items();
  return out;
}

std::shared_ptr<const OutboxAttachmentList> outbox_attachments(const OutboxMap& map,
                                                               const Id16& message_id) {
  auto it = map.find(message_id);
  if (it == map.end() || !it->second.attachments) {
    return std::make_shared<const OutboxAttachmentList>();
  }
  return it->second.attachments;
}

void outbox_forget(OutboxMap& map, const Id16& message_id) { map.erase(message_id); }

void OutboxMap::index(const Id16& id, const OutboxEntry& entry) const {
  if (stale_ || !entry.record.content_key) return;
  for (const proto::OutboxRecipient& r : entry.recipients) {
    auto at = by_peer_.find(r.address.view());
    if (at == by_peer_.end())
      at = by_peer_.emplace(std::string(r.address.view()), std::set<Id16>{}).first;
    at->second.insert(id);
  }
}

void OutboxMap::unindex(const Id16& id) const {
  auto it = find(id);
  if (stale_ || it == end()) return;
  for (const proto::OutboxRecipient& r : it->second.recipients) {
    auto at = by_peer_.find(r.address.view());
    if (at == by_peer_.end()) continue;
    at->second.erase(id);
    if (at->second.empty()) by_peer_.erase(at);
  }
}

void OutboxMap::rebuild() const {
  by_peer_.clear();
  stale_ = false;
  for (const auto& [id, entry] : *this) index(id, entry);
}

bool fanout_open(const OutboxEntry& entry, std::size_t index) noexcept {
  if (!entry.record.content_key || index >= entry.recipients.size() ||
      index >= entry.reaches.size() || entry.reaches[index].done) {
    return false;
  }
  const auto& status = entry.recipients[index].status;
  return std::holds_alternative<proto::RecipientDelivered>(status) ||
         std::holds_alternative<proto::RecipientRead>(status);
}

std::vector<FanoutItem> peer_fanout_pending(const OutboxMap& map, std::string_view peer) {
  std::vector<QueuedPick<FanoutItem>> picks;
  for_each_peer_fanout(map, peer, [&](const OutboxEntry& entry, std::size_t i) {
    const auto& r = entry.recipients[i];
    const Id16& id = entry.record.message_id;
    picks.push_back({entry.record.queued_at, id,
                     FanoutItem{id, r.index, r.kind, entry.reaches[i].devices.items()}});
  });
  return in_queue_order(std::move(picks));
}

}  // namespace vantrel::mail
