/*
 * Writes a mailbox's pending changes to the store in three steps. Planning reads the mailbox and
 * encodes what it can without changing anything; the transaction step writes rows, tombstones and
 * item deletions from that plan alone; applying then brings the in-memory refs, index, journal and
 * pending set in line with what was stored. The mailbox is touched only in the last step, so a
 * failure in the first two leaves its pending changes in place for another attempt. The remaining
 * functions write or look up single message and tombstone rows.
 */
#include "vantrel/mail/store/mailbox_commit.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::mail {

namespace {

MailStoreError store_failure(store::StoreError e) { return MailStoreError(std::move(e)); }

void wipe(std::optional<proto::Bytes>& b) noexcept {
  // Overwrites the contents in place; the optional stays engaged.
  if (b) proto::wipe_bytes(b->data(), b->size());
}

// The delete key a stored ref carries for an entry: a received message's sender, else none.
std::optional<std::string> delete_key_of(const proto::MailItem& item) {
  if (item.origin != proto::MailOrigin::Received) return std::nullopt;
  return item.sender;
}

// The encoded "mail_item" record of an entry with its ref.
MailResult<proto::Bytes> encode_mail_row(const proto::MailItem& item, const MailStoreRef& ref) {
  std::vector<Id16> ids;
  ids.reserve(ref.attachments.size());
  for (const auto& a : ref.attachments) ids.push_back(a.bytes);
  auto attachments = proto::BoundedList<Id16, proto::kMailOwnedItemsMax>::from(std::move(ids));
  if (!attachments) {
    return std::unexpected(store_failure(store::StoreError::too_large("attachments")));
  }
  proto::MailRecord record;
  record.item = item;
  record.content_id = ref.content_id;
  record.attachment_items = std::move(*attachments);
  auto bytes = proto::encode_versioned(record);
  if (!bytes) return std::unexpected(MailStoreError::malformed(tables::kMailItem.word));
  return std::move(*bytes);
}

// An absent value means the row is left as it is, not that it is cleared.
MailResult<void> write_state_row(store::StoreTxn& txn, const store::RowId& row,
                                 const store::ItemId& owner,
                                 const std::optional<proto::Bytes>& bytes) {
  if (!bytes) return {};
  return upsert_mail_row(txn, tables::kMailStateMeta.name, row, owner, *bytes);
}

}  // namespace

// The encoded state rows are wiped whenever a plan goes away, including when the transaction
// failed.
MailboxCommitPlan::~MailboxCommitPlan() {
  wipe(meta);
  wipe(retention);
  wipe(hold_policy);
}

MailResult<MailboxCommitPlan> plan_mailbox_commit(const Mailbox& mailbox, store::Store& store,
                                                  std::uint64_t now_secs,
                                                  std::span<const Id16> strip_ids,
                                                  std::optional<proto::Bytes> retention,
                                                  std::optional<proto::Bytes> hold_policy) {
  MailboxCommitPlan plan;
  plan.mail_state_item = mailbox.mail_state_item;
  plan.retention = std::move(retention);
  plan.hold_policy = std::move(hold_policy);
  if (mailbox.pending.meta_dirty) {
    const proto::MailboxMeta empty;
    // The metadata can be dirty with no object behind it; a default one is then encoded.
    auto meta = proto::encode_mailbox_meta(mailbox.meta ? *mailbox.meta : empty);
    if (!meta) return std::unexpected(MailStoreError::malformed(tables::kMailStateMeta.word));
    plan.meta = std::move(*meta);
  }

  // Strips: the refs as they will be, with their attachment lists emptied.
  std::map<Id16, MailStoreRef> stripped_refs;
  for (const Id16& id : strip_ids) {
    auto it = mailbox.refs.find(id);
    if (it == mailbox.refs.end() || it->second.attachments.empty()) continue;
    // A repeated id would otherwise add its attachments to the deletion list twice.
    if (stripped_refs.contains(id)) continue;
    plan.stripped_items.insert(plan.stripped_items.end(), it->second.attachments.begin(),
                               it->second.attachments.end());
    // Works on a copy: the mailbox keeps its attachment list until the commit has succeeded.
    MailStoreRef ref = it->second;
    ref.attachments.clear();
    stripped_refs.emplace(id, std::move(ref));
    plan.stripped.push_back(id);
  }

  // Removals: a held item stays, and goes back into the index after the commit.
  const auto& held = store::held_items(store);
  for (const auto& [id, item] : mailbox.pending.removed) {
    auto it = mailbox.refs.find(id);
    if (it == mailbox.refs.end()) continue;  // never stored
    const MailStoreRef& ref = it->second;
    // One held attachment is enough to keep the whole message. With item M and attachments A1 and
    // A2, a hold on A2 alone moves the message from the deletes to the held list.
    const bool is_held =
        held.contains(ref.item) || std::any_of(ref.attachments.begin(), ref.attachments.end(),
                                               [&](const auto& a) { return held.contains(a); });
    if (is_held) {
      plan.held.emplace_back(id, item);
      continue;
    }
    MailDelete d{id, ref};
    // A message both stripped and removed loses its attachment items once, with its item.
    if (auto s = stripped_refs.find(id); s != stripped_refs.end()) d.ref.attachments.clear();
    plan.deletes.push_back(std::move(d));
  }

  // Upserts: the changed and the stripped messages the index holds, ascending; a held removal
  // is rewritten too when it is stripped.
  std::set<Id16, Id16Less> upsert_ids = mailbox.pending.changed;
  for (const auto& [id, ref] : stripped_refs) upsert_ids.insert(id);
  for (const Id16& id : upsert_ids) {
    const proto::MailItem* item = mailbox_find(mailbox, id);
    std::optional<proto::MailItem> held_item;
    if (item == nullptr) {
      auto h = std::find_if(plan.held.begin(), plan.held.end(),
                            [&](const auto& p) { return p.first == id; });
      // Neither indexed nor held means the message is being deleted or is gone, so no row may be
      // written for it.
      if (h == plan.held.end()) continue;
      held_item = h->second;
      item = &*held_item;
    }
    MailUpsert u{*item, std::nullopt};
    // The stripped ref must be tried first, since the mailbox still has the old one with its
    // attachments. With neither, the ref stays empty and tells the transaction to create an item
    // for the message.
    if (auto s = stripped_refs.find(id); s != stripped_refs.end()) {
      u.ref = s->second;
    } else if (auto r = mailbox.refs.find(id); r != mailbox.refs.end()) {
      u.ref = r->second;
    }
    plan.upserts.push_back(std::move(u));
  }

  // One tombstone record, carrying the commit time, serves all deletes of this plan.
  auto tomb = proto::encode_versioned(proto::TombstoneRecord{now_secs});
  if (!tomb) return std::unexpected(MailStoreError::malformed(tables::kMailTomb.word));
  plan.tombstone = std::move(*tomb);
  return plan;
}

// Runs inside the caller's transaction and does not see the mailbox. Refs for newly created items
// are handed back in the result, so that they enter the mailbox only once the transaction has
// succeeded.
MailResult<MailboxCommitWritten> mailbox_commit_txn(store::StoreTxn& txn,
                                                    const MailboxCommitPlan& plan) {
  MailboxCommitWritten written;
  for (const MailUpsert& u : plan.upserts) {
    MailStoreRef ref;
    if (u.ref) {
      ref = *u.ref;
    } else {
      auto item = store::txn_create_item(txn);
      if (!item) return std::unexpected(store_failure(std::move(item.error())));
      ref.delete_key = delete_key_of(u.item);
      ref.item = *item;
    }
    // The row must be written before the ref is moved into the result on the next line.
    if (auto r = write_mail_item_row(txn, u.item, ref); !r) return std::unexpected(r.error());
    if (!u.ref) written.new_refs.emplace_back(u.item.id, std::move(ref));
  }

  std::vector<store::ItemId> doomed = plan.stripped_items;
  for (const MailDelete& d : plan.deletes) {
    if (auto r = store::txn_delete_row(txn, tables::kMailItem.name, d.id); !r) {
      return std::unexpected(store_failure(std::move(r.error())));
    }
    // Only a received message with a sender has a delete key, so other deletes leave no tombstone.
    // The tombstone row is owned by the mail state item, not by the message's item, which is
    // deleted further down.
    if (d.ref.delete_key) {
      auto r = insert_tombstone_txn(txn, tombstone_row_id(*d.ref.delete_key, d.id),
                                    plan.mail_state_item, plan.tombstone);
      if (!r) return std::unexpected(std::move(r.error()));
    }
    doomed.push_back(d.ref.item);
    doomed.insert(doomed.end(), d.ref.attachments.begin(), d.ref.attachments.end());
  }
  if (auto r = write_state_row(txn, kMailboxMetaRow, plan.mail_state_item, plan.meta); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = write_state_row(txn, kRetentionRow, plan.mail_state_item, plan.retention); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = write_state_row(txn, kHoldPolicyRow, plan.mail_state_item, plan.hold_policy); !r) {
    return std::unexpected(std::move(r.error()));
  }

  // The items go with their rows, in this transaction.
  written.items_deleted = doomed.size();
  // An item listed more than once gets a single delete call. Unique drops only neighbouring
  // duplicates, hence the sort: [B, A, B] becomes [A, B].
  std::sort(doomed.begin(), doomed.end());
  doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
  for (const auto& item : doomed) {
    if (auto r = store::txn_delete_item(txn, item); !r) {
      return std::unexpected(store_failure(std::move(r.error())));
    }
  }
  return written;
}

// Call only after the transaction for this plan has succeeded, as it drops the pending changes and
// treats the plan as stored.
MailResult<MailboxCommitResult> apply_mailbox_commit(Mailbox& mailbox, store::Store& store,
                                                     const MailboxCommitPlan& plan,
                                                     MailboxCommitWritten written) {
  MailboxCommitResult result;
  result.stripped = plan.stripped;
  result.items_deleted = written.items_deleted;
  // Strips come before deletes: the subscript would create a blank ref again for a message that is
  // both stripped and removed.
  for (const Id16& id : plan.stripped) mailbox.refs[id].attachments.clear();
  for (const MailDelete& d : plan.deletes) {
    mailbox.refs.erase(d.id);
    result.removed.push_back(d.id);
  }
  for (auto& [id, ref] : written.new_refs) mailbox.refs.insert_or_assign(id, std::move(ref));
  // Held messages left the index when their removal was requested; they return here because their
  // rows were kept.
  for (const auto& [id, item] : plan.held) mailbox_index_insert(mailbox, item);

  if (mailbox.journal.on) {
    for (const MailUpsert& u : plan.upserts) mailbox.journal.changed.insert(u.item.id);
    for (const Id16& id : result.removed) mailbox.journal.removed.push_back(id);
    if (plan.meta) mailbox.journal.meta_changed = true;
    if (plan.retention) mailbox.journal.retention_changed = true;
  }
  mailbox.pending = PendingChanges{};

  // The rows and items are gone already; the vacuum and checkpoint only return their space, so
  // their failure does not undo a durable commit.
  if (written.items_deleted > 0) (void)store::run_store_maintenance(store);
  // Reported last, when the other changes are already stored and applied. A held error therefore
  // does not mean that the commit was undone, and a caller must not expect the pending changes to
  // still be there.
  if (!plan.held.empty()) return std::unexpected(store_failure(store::StoreError::held()));
  return result;
}

MailResult<MailboxCommitResult> mailbox_commit(Mailbox& mailbox, store::Store& store,
                                               std::uint64_t now_secs,
                                               std::span<const Id16> strip_ids,
                                               std::optional<proto::Bytes> retention,
                                               std::optional<proto::Bytes> hold_policy) {
  // The plan lives until this function returns, as both later steps read it; its state rows are
  // wiped then, on every path.
  auto plan = plan_mailbox_commit(mailbox, store, now_secs, strip_ids, std::move(retention),
                                  std::move(hold_policy));
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto written = mail_store_transaction(
      store, [&](store::StoreTxn& txn) { return mailbox_commit_txn(txn, *plan); });
  if (!written) return std::unexpected(std::move(written.error()));
  return apply_mailbox_commit(mailbox, store, *plan, std::move(*written));
}

// Records a message together with its store ref. The delete key is recomputed from the item,
// replacing whatever the caller set, and the item is moved last because the lines before still
// read it.
void mailbox_index_message(Mailbox& mailbox, proto::MailItem item, MailStoreRef store_ref) {
  store_ref.delete_key = delete_key_of(item);
  if (mailbox.journal.on) mailbox.journal.changed.insert(item.id);
  mailbox.refs.insert_or_assign(item.id, std::move(store_ref));
  mailbox_index_insert(mailbox, std::move(item));
}

MailResult<void> insert_mail_item_row(store::StoreTxn& txn, const proto::MailItem& item,
                                      const MailStoreRef& store_ref) {
  auto bytes = encode_mail_row(item, store_ref);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Declared after the buffer, so it is destroyed first and wipes the encoded row while the memory
  // is still alive, on success and failure alike.
  const proto::WipeOnExit wipe_row{*bytes};
  if (auto r = store::txn_insert_row(txn, tables::kMailItem.name, item.id, store_ref.item, *bytes);
      !r) {
    return std::unexpected(store_failure(std::move(r.error())));
  }
  return {};
}

// Differs from insert_mail_item_row in going through the upsert, which lets a commit write new and
// already stored messages the same way.
MailResult<void> write_mail_item_row(store::StoreTxn& txn, const proto::MailItem& item,
                                     const MailStoreRef& store_ref) {
  auto bytes = encode_mail_row(item, store_ref);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const proto::WipeOnExit wipe_row{*bytes};
  return upsert_mail_row(txn, tables::kMailItem.name, item.id, store_ref.item, *bytes);
}

MailResult<void> insert_tombstone_txn(store::StoreTxn& txn, const store::RowId& row_id,
                                      const store::ItemId& mail_state_item,
                                      proto::ByteView tombstone) {
  auto existing = store::txn_get_row(txn, tables::kMailTomb.name, row_id);
  if (!existing) return std::unexpected(store_failure(std::move(existing.error())));
  // An existing tombstone counts as success and keeps its first time: deleting at 100 and again at
  // 200 leaves 100.
  if (existing->has_value()) return {};
  if (auto r =
          store::txn_insert_row(txn, tables::kMailTomb.name, row_id, mail_state_item, tombstone);
      !r) {
    return std::unexpected(store_failure(std::move(r.error())));
  }
  return {};
}

// The message id must be the one the index is keyed by, and the delete key the sender, because
// mailbox_commit_txn builds the row id from that pair. Any other id finds no row and reads as not
// deleted.
MailResult<bool> tombstone_exists(store::StoreTxn& txn, std::string_view delete_key,
                                  const Id16& message_id) {
  auto row =
      store::txn_get_row(txn, tables::kMailTomb.name, tombstone_row_id(delete_key, message_id));
  if (!row) return std::unexpected(store_failure(std::move(row.error())));
  return row->has_value();
}

}  // namespace vantrel::mail
