#include "vantrel/mail/store/mail_state.hpp"

#include <utility>

#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::mail {

namespace {

MailResult<std::optional<store::StoredRow>> get_state_row(store::Store& store,
                                                          const store::RowId& row) {
  auto r = store::store_get_row(store, tables::kMailStateMeta.name, row);
  if (!r) return std::unexpected(MailStoreError(std::move(r.error())));
  return std::move(*r);
}

// A payload that failed to decode, kept apart from store failures while the scan runs.
constexpr std::string_view kScanStopped = "mail record";

}  // namespace

MailResult<store::ItemId> load_mail_state(store::Store& store) {
  auto row = get_state_row(store, kMailboxMetaRow);
  if (!row) return std::unexpected(std::move(row.error()));
  if (row->has_value()) return (*row)->item;
  auto meta = proto::encode_mailbox_meta(proto::MailboxMeta{});
  if (!meta) return std::unexpected(MailStoreError::malformed(tables::kMailStateMeta.word));
  const proto::WipeOnExit wipe{*meta};
  return mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<store::ItemId> {
    auto item = store::txn_create_item(txn);
    if (!item) return std::unexpected(MailStoreError(std::move(item.error())));
    if (auto r =
            store::txn_insert_row(txn, tables::kMailStateMeta.name, kMailboxMetaRow, *item, *meta);
        !r) {
      return std::unexpected(MailStoreError(std::move(r.error())));
    }
    return *item;
  });
}

MailResult<MailStateRows> read_mail_state_rows(store::Store& store) {
  MailStateRows rows;
  auto meta = get_state_row(store, kMailboxMetaRow);
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (meta->has_value()) {
    auto m = proto::decode_mailbox_meta((*meta)->payload);
    if (!m) return std::unexpected(MailStoreError::malformed(tables::kMailStateMeta.word));
    rows.meta = std::move(*m);
  }
  auto retention = get_state_row(store, kRetentionRow);
  if (!retention) return std::unexpected(std::move(retention.error()));
  if (retention->has_value()) {
    auto r = proto::decode_retention_record((*retention)->payload);
    if (!r) return std::unexpected(MailStoreError::malformed(tables::kMailStateRetention.word));
    rows.retention = std::move(*r);
  }
  auto privacy = get_state_row(store, kPrivacyRow);
  if (!privacy) return std::unexpected(std::move(privacy.error()));
  if (privacy->has_value()) {
    auto p = proto::decode_versioned<proto::MailPrivacy>((*privacy)->payload);
    if (!p) return std::unexpected(MailStoreError::malformed(tables::kMailStatePrivacy.word));
    rows.privacy = *p;
  }
  return rows;
}

MailResult<Mailbox> open_mailbox(store::Store& store) {
  auto item = load_mail_state(store);
  if (!item) return std::unexpected(std::move(item.error()));
  auto rows = read_mail_state_rows(store);
  if (!rows) return std::unexpected(std::move(rows.error()));

  std::vector<proto::MailItem> items;
  std::map<Id16, MailStoreRef> refs;
  bool bad_record = false;
  auto scan =
      store::store_list_rows(store, tables::kMailItem.name,
                             [&](const store::RowId& row_id, const store::ItemId& owner,
                                 proto::ByteView payload) -> store::StoreResult<void> {
                               auto record = proto::decode_mail_record_bounded(payload);
                               if (!record || record->item.id != row_id) {
                                 bad_record = true;
                                 return std::unexpected(store::StoreError::malformed(kScanStopped));
                               }
                               MailStoreRef ref;
                               ref.attachments.reserve(record->attachment_items.size());
                               for (const Id16& a : record->attachment_items)
                                 ref.attachments.push_back(store::ItemId{a});
                               if (record->item.origin == proto::MailOrigin::Received)
                                 ref.delete_key = record->item.sender;
                               ref.item = owner;
                               ref.content_id = record->content_id;
                               refs.insert_or_assign(row_id, std::move(ref));
                               items.push_back(std::move(record->item));
                               return {};
                             });
  if (!scan) {
    if (bad_record) return std::unexpected(MailStoreError::malformed(tables::kMailItem.word));
    return std::unexpected(MailStoreError(std::move(scan.error())));
  }

  Mailbox mailbox = new_mailbox(std::move(rows->meta), std::move(items));
  mailbox.refs = std::move(refs);
  mailbox.retention.record = std::move(rows->retention);
  mailbox.privacy = rows->privacy;
  mailbox.mail_state_item = *item;
  return mailbox;
}

MailResult<MailState> open_mail_state(store::Store& store,
                                      std::optional<proto::DeviceId> sync_replica,
                                      SyncRecorder recorder) {
  MailState state;
  auto mailbox = open_mailbox(store);
  if (!mailbox) return std::unexpected(std::move(mailbox.error()));
  state.mailbox = std::move(*mailbox);
  auto outbox = load_outbox(store);
  if (!outbox) return std::unexpected(std::move(outbox.error()));
  state.outbox = std::move(*outbox);
  if (sync_replica) {
    auto sync = sync::sync_state_load(store, *sync_replica);
    if (!sync) {
      if (sync.error().kind == sync::SyncError::Kind::Store) {
        return std::unexpected(MailStoreError(std::move(sync.error().store)));
      }
      return std::unexpected(MailStoreError::malformed("sync"));
    }
    state.sync = std::move(*sync);
  }
  state.recorder = std::move(recorder);
  return state;
}

}  // namespace vantrel::mail
