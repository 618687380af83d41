/*
 * Opens a mailbox from its store rows and carries out the changes that retention, holds, expiry
 * and privacy make to it. Opening reads the state rows and mail records into a Mailbox, then adds
 * the outbox and, if asked, the sync state. Retention changes are made in memory first and then go
 * to mailbox_commit; the old retention values come back if it fails, except on a Held error, which
 * arrives after the data is committed. remove_messages refreshes the store's set of held items and
 * drops held messages from the request before it commits. Callers pass the current time in
 * seconds.
 */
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

// Returns the item that owns the mailbox meta row, and creates both on first use. Later calls find
// the row and write nothing. The item becomes mail_state_item, the owner given to the privacy,
// tombstone and ledger rows written further down.
MailResult<store::ItemId> load_mail_state(store::Store& store) {
  auto row = get_state_row(store, kMailboxMetaRow);
  if (!row) return std::unexpected(std::move(row.error()));
  if (row->has_value()) return (*row)->item;
  auto meta = proto::encode_mailbox_meta(proto::MailboxMeta{});
  if (!meta) return std::unexpected(MailStoreError::malformed(tables::kMailStateMeta.word));
  // Wipes the encoded bytes on every way out from here, including a failed transaction.
  const proto::WipeOnExit wipe{*meta};
  // Item and row are created in one transaction, so a failed insert doesn't leave behind an item
  // that no meta row points to.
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

// A missing row is normal and leaves that field of MailStateRows at its default. A row that is
// present but doesn't decode fails the whole read, with the word of its table in the error, so
// damaged settings are not taken for defaults.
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
  auto hold = get_state_row(store, kHoldPolicyRow);
  if (!hold) return std::unexpected(std::move(hold.error()));
  if (hold->has_value()) {
    auto h = proto::decode_versioned<proto::HoldPolicyRecord>((*hold)->payload);
    if (!h) return std::unexpected(MailStoreError::malformed(tables::kMailStateHoldPolicy.word));
    rows.hold = *h;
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
                               // The id inside the record must equal the row id, because refs is
                               // keyed by the row id while later lookups use the item's own id.
                               if (!record || record->item.id != row_id) {
                                 // The callback can return only a StoreError, so this flag tells
                                 // the code after the scan that the record was bad and not the
                                 // store. Without it both would look like store failures.
                                 bad_record = true;
                                 return std::unexpected(store::StoreError::malformed(kScanStopped));
                               }
                               MailStoreRef ref;
                               ref.attachments.reserve(record->attachment_items.size());
                               for (const Id16& a : record->attachment_items)
                                 ref.attachments.push_back(store::ItemId{a});
                               // Only received mail gets a delete key, copied from the sender. The
                               // copy has to be made before record->item is moved into items
                               // below.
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
  // RetentionState is filled from two rows: record comes from the retention row, while trash_age
  // and hold_all come from the hold policy row. encode_retention and encode_hold split them the
  // same way when writing.
  mailbox.retention.trash_age = rows->hold.trash_age;
  mailbox.retention.hold_all = rows->hold.hold_all;
  mailbox.mail_state_item = *item;
  return mailbox;
}

// Loads the mailbox, then the outbox, then the sync state, and fails as a whole if one of them
// can't be read. Without sync_replica the sync member stays empty, and list_fanout_claims then
// returns an empty list.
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
      // A store failure keeps its own error; the other sync kinds are reported as malformed, since
      // MailStoreError is all the caller gets.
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

namespace vantrel::mail {

namespace {

// The least gap between two attachment sweeps, and between two retention sweeps that aren't
// forced.
constexpr std::uint64_t kDaySecs = 86'400;

// Gives 0 when then lies in the future: now 100 and then 150 yield 0, where a plain unsigned
// subtraction would wrap to a huge age and make a new message look very old.
std::uint64_t age_of(std::uint64_t now, std::uint64_t then) noexcept {
  return now > then ? now - then : 0;
}

// Tells the one store error that arrives after COMMIT from those that wrote nothing. Callers use
// it to decide whether memory keeps the new values or goes back to the old ones.
bool is_held_error(const MailStoreError& e) noexcept {
  return e.kind == MailStoreError::Kind::Store && e.store.kind == store::StoreError::Kind::Held;
}

MailResult<proto::Bytes> encode_retention(const Mailbox& mailbox) {
  auto b = proto::encode_retention_record(mailbox.retention.record);
  if (!b) return std::unexpected(MailStoreError::malformed(tables::kMailStateRetention.word));
  return std::move(*b);
}

MailResult<proto::Bytes> encode_hold(const Mailbox& mailbox) {
  auto b = proto::encode_versioned(
      proto::HoldPolicyRecord{mailbox.retention.trash_age, mailbox.retention.hold_all});
  if (!b) return std::unexpected(MailStoreError::malformed(tables::kMailStateHoldPolicy.word));
  return std::move(*b);
}

// Collects matching ids in a list of its own before the caller acts, so the shards aren't changed
// while they are being walked. Unset shards are skipped.
template <class Pred>
std::vector<Id16> ids_where(const Mailbox& mailbox, Pred&& pred) {
  std::vector<Id16> ids;
  for (const auto& shard : mailbox.shards) {
    if (!shard) continue;
    for (const auto& [id, item] : *shard) {
      if (pred(item)) ids.push_back(id);
    }
  }
  return ids;
}

}  // namespace

// Starred, pinned or kept messages keep their attachments at any age. For the others the limit of
// 90 times 86400 seconds is inclusive: an age of 7776000 still keeps them, 7776001 doesn't.
bool attachments_kept_by_age(const proto::MailItem& item, std::uint64_t now) noexcept {
  constexpr std::uint64_t kNinetyDaysSecs = 7'776'000;
  return item.starred || item.pinned || item.kept || age_of(now, item.date) <= kNinetyDaysSecs;
}

// Gathers the policy from both halves of the retention state. commit_hold_policy writes the same
// four values back, so the two must be changed together.
HoldPolicy hold_policy_of(const Mailbox& mailbox) noexcept {
  return HoldPolicy{mailbox.retention.record.org_min_age, mailbox.retention.record.org_max_age,
                    mailbox.retention.trash_age, mailbox.retention.hold_all};
}

// hold_all holds every message, whatever its date. Otherwise a message is held while it is younger
// than org_min_age: with a period of 100 and a date of 1000 it is held at 1099 and free at 1100.
// With no period set, nothing is held by age.
bool message_held(const Mailbox& mailbox, const proto::MailItem& item,
                  std::uint64_t now_secs) noexcept {
  if (mailbox.retention.hold_all) return true;
  const auto& period = mailbox.retention.record.org_min_age;
  return period && age_of(now_secs, item.date) < *period;
}

// Replaces the store's whole held set with the items of messages held at now_secs. The set is a
// snapshot that goes stale as messages age or the policy changes, so it is rebuilt before removals
// and after a policy change. A message without an entry in refs adds nothing.
void recompute_held_items(const Mailbox& mailbox, store::Store& store, std::uint64_t now_secs) {
  std::set<store::ItemId> held;
  for (const auto& shard : mailbox.shards) {
    if (!shard) continue;
    for (const auto& [id, item] : *shard) {
      if (!message_held(mailbox, item, now_secs)) continue;
      if (auto ref = mailbox.refs.find(id); ref != mailbox.refs.end())
        held.insert(ref->second.item);
    }
  }
  store::held_items(store) = std::move(held);
}

// Runs change on the live mailbox and commits the result. Both retention rows are encoded before
// and after, and only a row whose bytes differ is handed to mailbox_commit; a change that touches
// messages alone passes two empty optionals. The encoding before the change also stops the call
// while memory is still untouched if the current values can't be encoded.
MailResult<MailboxCommitResult> commit_retention_change(Mailbox& mailbox, store::Store& store,
                                                        std::uint64_t now_secs,
                                                        const MailboxChange& change) {
  auto before = encode_retention(mailbox);
  if (!before) return std::unexpected(std::move(before.error()));
  auto hold_before = encode_hold(mailbox);
  if (!hold_before) return std::unexpected(std::move(hold_before.error()));
  // Taken before change runs, because it is the only copy of the old values to go back to. It
  // covers mailbox.retention, the part that the two rows encode.
  const RetentionState saved = mailbox.retention;
  change(mailbox);
  auto after = encode_retention(mailbox);
  auto hold_after = encode_hold(mailbox);
  if (!after || !hold_after) {
    mailbox.retention = saved;
    return std::unexpected(!after ? std::move(after.error()) : std::move(hold_after.error()));
  }
  std::optional<proto::Bytes> retention;
  if (*after != *before) retention = std::move(*after);
  std::optional<proto::Bytes> hold;
  if (*hold_after != *hold_before) hold = std::move(*hold_after);
  auto r = mailbox_commit(mailbox, store, now_secs, {}, std::move(retention), std::move(hold));
  // A failed transaction wrote nothing: memory keeps the stored values. Held comes after COMMIT.
  if (!r && !is_held_error(r.error())) mailbox.retention = saved;
  return r;
}

MailResult<MailboxCommitResult> commit_hold_policy(Mailbox& mailbox, store::Store& store,
                                                   std::uint64_t now_secs,
                                                   const HoldPolicy& policy) {
  return commit_retention_change(mailbox, store, now_secs, [&](Mailbox& m) {
    m.retention.record.org_min_age = policy.hold_period_secs;
    m.retention.record.org_max_age = policy.mailbox_limit;
    m.retention.trash_age = policy.trash_limit;
    m.retention.hold_all = policy.hold_all;
  });
}

// Does no hold check of its own: remove_messages filters the ids before they get here, and a new
// caller would have to do the same to respect holds.
MailResult<MailboxCommitResult> commit_removal(Mailbox& mailbox, store::Store& store,
                                               std::uint64_t now_secs, std::span<const Id16> ids) {
  return commit_retention_change(mailbox, store, now_secs,
                                 [&](Mailbox& m) { (void)mailbox_range(m, ids); });
}

// Takes the same path as a local change, so retention values altered by change are stored or put
// back in the same way. Held messages are not filtered here.
MailResult<MailboxCommitResult> commit_synced_mailbox(Mailbox& mailbox, store::Store& store,
                                                      std::uint64_t now_secs,
                                                      const MailboxChange& change) {
  return commit_retention_change(mailbox, store, now_secs, change);
}

MailResult<void> set_hold_policy(Mailbox& mailbox, store::Store& store, const HoldPolicy& policy,
                                 std::uint64_t now_secs) {
  auto r = commit_hold_policy(mailbox, store, now_secs, policy);
  // Runs after the commit whether or not it worked, since by now memory holds either the new
  // policy or the restored one, and the held set must match whichever it is.
  recompute_held_items(mailbox, store, now_secs);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Removes the given messages except those under hold, which are left out without an error. The
// held set is refreshed first, so the store and the filter below judge by the same time.
MailResult<MailboxCommitResult> remove_messages(Mailbox& mailbox, store::Store& store,
                                                std::span<const Id16> ids, std::uint64_t now_secs) {
  recompute_held_items(mailbox, store, now_secs);
  // Despite the name, these are the ids that stay in the request and will be removed, not the
  // messages that are kept.
  std::vector<Id16> kept;
  kept.reserve(ids.size());
  for (const Id16& id : ids) {
    const proto::MailItem* item = mailbox_find(mailbox, id);
    // An id that isn't in the mailbox can't be judged for a hold and goes on to the commit with
    // the rest.
    if (item != nullptr && message_held(mailbox, *item, now_secs)) continue;
    kept.push_back(id);
  }
  return commit_removal(mailbox, store, now_secs, kept);
}

// Picks by folder alone, without looking at trash_age. Trashed messages under hold stay, as
// remove_messages filters them out.
MailResult<MailboxCommitResult> empty_trash(Mailbox& mailbox, store::Store& store,
                                            std::uint64_t now_secs) {
  const auto ids = ids_where(mailbox, [](const proto::MailItem& item) {
    return item.folder.number == proto::FolderRef::kTrash;
  });
  return remove_messages(mailbox, store, ids, now_secs);
}

// A message expires at the second given, so expires_at 500 is picked when now_secs is 500. One
// under hold outlives its expiry and is picked again by each later call until the hold ends. With
// nothing due, the call returns before any commit.
MailResult<MailboxCommitResult> expire_messages(Mailbox& mailbox, store::Store& store,
                                                std::uint64_t now_secs) {
  const auto ids = ids_where(mailbox, [&](const proto::MailItem& item) {
    return item.expires_at && *item.expires_at <= now_secs;
  });
  if (ids.empty()) return MailboxCommitResult{};
  return remove_messages(mailbox, store, ids, now_secs);
}

// Finds the earliest expiry strictly later than after, or the earliest of all if after is empty.
// With expiries 10, 20 and 30, after 10 gives 20 and after 30 gives none. Passing the current time
// skips messages that are overdue but still held.
std::optional<std::uint64_t> next_expiry(const Mailbox& mailbox,
                                         std::optional<std::uint64_t> after) {
  std::optional<std::uint64_t> next;
  for (const auto& shard : mailbox.shards) {
    if (!shard) continue;
    for (const auto& [id, item] : *shard) {
      if (!item.expires_at || (after && *item.expires_at <= *after)) continue;
      if (!next || *item.expires_at < *next) next = item.expires_at;
    }
  }
  return next;
}

// Works at most once a day: after a sweep, a call 86399 seconds later returns an empty result and
// one at 86400 goes ahead. If the clock moves back, age_of gives 0 and the sweep waits too.
MailResult<MailboxCommitResult> attachment_sweep(Mailbox& mailbox, store::Store& store,
                                                 std::uint64_t now_secs) {
  if (mailbox.last_attachment_sweep &&
      age_of(now_secs, *mailbox.last_attachment_sweep) < kDaySecs) {
    return MailboxCommitResult{};
  }
  std::vector<Id16> ids;
  // Under the other policies ids stays empty, and the call only notes the time. Messages without
  // attachments are left out as well, so a sweep with nothing to strip makes no commit.
  if (mailbox.privacy.attachments == proto::AttachmentPolicy::Last90Days) {
    ids = ids_where(mailbox, [&](const proto::MailItem& item) {
      if (attachments_kept_by_age(item, now_secs)) return false;
      auto ref = mailbox.refs.find(item.id);
      return ref != mailbox.refs.end() && !ref->second.attachments.empty();
    });
  }
  if (ids.empty()) {
    mailbox.last_attachment_sweep = now_secs;
    return MailboxCommitResult{};
  }
  auto r = mailbox_commit(mailbox, store, now_secs, ids);
  // The time is noted only once the data is committed, which includes the Held case. After other
  // failures it stays unset or old, so the next call tries again instead of waiting a day.
  if (r || is_held_error(r.error())) mailbox.last_attachment_sweep = now_secs;
  return r;
}

// Stores the new privacy row, then applies it at once through attachment_sweep. An error from the
// sweep is returned although the privacy change is already stored and in force.
MailResult<MailboxCommitResult> set_mail_privacy(Mailbox& mailbox, store::Store& store,
                                                 bool read_receipts,
                                                 proto::AttachmentPolicy attachments,
                                                 std::uint64_t now_secs) {
  const proto::MailPrivacy privacy{read_receipts, attachments};
  auto bytes = proto::encode_versioned(privacy);
  if (!bytes) return std::unexpected(MailStoreError::malformed(tables::kMailStatePrivacy.word));
  auto written = mail_store_transaction(store, [&](store::StoreTxn& txn) {
    return upsert_mail_row(txn, tables::kMailStatePrivacy.name, kPrivacyRow,
                           mailbox.mail_state_item, *bytes);
  });
  if (!written) return std::unexpected(std::move(written.error()));
  // Memory and the journal flag change only after the transaction succeeded, so a failed write
  // leaves the old settings in use.
  mailbox.privacy = privacy;
  if (mailbox.journal.on) mailbox.journal.privacy_changed = true;
  // Clears the daily limit. Otherwise a switch to Last90Days shortly after a sweep would have no
  // effect until the next day.
  mailbox.last_attachment_sweep.reset();
  return attachment_sweep(mailbox, store, now_secs);
}

// Runs pass and commits its outcome along with the time of the run. An empty optional means that
// the sweep wasn't due, which differs from a sweep that ran and changed nothing. force skips the
// daily check, and a mailbox without last_run is always due.
MailResult<std::optional<RetentionSweepResult>> retention_sweep(Mailbox& mailbox,
                                                                store::Store& store,
                                                                std::uint64_t now_secs, bool force,
                                                                const RetentionPass& pass) {
  auto& record = mailbox.retention.record;
  if (!force && record.last_run && age_of(now_secs, *record.last_run) < kDaySecs) {
    return std::optional<RetentionSweepResult>{};
  }
  recompute_held_items(mailbox, store, now_secs);
  // Copied before pass runs, so a failure also undoes what pass and the two run times change in
  // the retention state. record refers into mailbox.retention and stays valid when the copy is
  // assigned back.
  const RetentionState saved = mailbox.retention;
  RetentionPassOutcome outcome = pass(mailbox, now_secs);
  // Set before encoding, so the run time is stored in the same commit as the work. If it were set
  // later, a reload could lose it and run the sweep again early. first_run is set once and then
  // left alone.
  record.last_run = now_secs;
  if (!record.first_run) record.first_run = now_secs;
  auto bytes = encode_retention(mailbox);
  if (!bytes) {
    mailbox.retention = saved;
    return std::unexpected(std::move(bytes.error()));
  }
  auto commit = mailbox_commit(mailbox, store, now_secs, outcome.strip_ids, std::move(*bytes));
  if (!commit) {
    // On a Held error the run is already committed, so last_run stays and the next sweep waits its
    // day, even though the caller gets an error.
    if (!is_held_error(commit.error())) mailbox.retention = saved;
    return std::unexpected(std::move(commit.error()));
  }
  return std::optional<RetentionSweepResult>{
      RetentionSweepResult{std::move(outcome.report), std::move(*commit)}};
}

// Removes a received message when delete_key equals its sender. In any other case, such as a
// message that hasn't arrived, it stores a tombstone for the pair of key and id and returns an
// empty result. The removal goes through remove_messages, so a message under hold stays.
MailResult<MailboxCommitResult> delete_message_by_key(Mailbox& mailbox, store::Store& store,
                                                      std::string_view delete_key,
                                                      const Id16& message_id,
                                                      std::uint64_t now_secs) {
  const proto::MailItem* item = mailbox_find(mailbox, message_id);
  if (item != nullptr && item->origin == proto::MailOrigin::Received && item->sender &&
      *item->sender == delete_key) {
    const Id16 ids[] = {message_id};
    return remove_messages(mailbox, store, ids, now_secs);
  }
  auto tomb = proto::encode_versioned(proto::TombstoneRecord{now_secs});
  if (!tomb) return std::unexpected(MailStoreError::malformed(tables::kMailTomb.word));
  const store::RowId row = tombstone_row_id(delete_key, message_id);
  // The ledger row depends on the key alone, so each key has one ledger, while each tombstone has
  // a row of its own for key and message.
  const store::RowId ledger_row = tomb_ahead_row_id(delete_key);
  const store::ItemId owner = mailbox.mail_state_item;
  // Tombstone, evictions and ledger are written in one transaction, so the ledger can't drift from
  // the tombstone rows it lists when a step fails.
  auto written = mail_store_transaction(store, [&](store::StoreTxn& txn) -> MailResult<void> {
    auto existing = store::txn_get_row(txn, tables::kMailTomb.name, row);
    if (!existing) return std::unexpected(MailStoreError(std::move(existing.error())));
    // A repeated request keeps the first tombstone and its time. Returning here also keeps the id
    // from entering the ledger twice, which would use up room meant for other messages.
    if (existing->has_value()) return {};
    if (auto r = store::txn_insert_row(txn, tables::kMailTomb.name, row, owner, *tomb); !r) {
      return std::unexpected(MailStoreError(std::move(r.error())));
    }
    // The sender's ledger of tombstones ahead of their messages, oldest first.
    auto stored = store::txn_get_row(txn, tables::kMailTombAhead.name, ledger_row);
    if (!stored) return std::unexpected(MailStoreError(std::move(stored.error())));
    std::vector<proto::TombAheadEntry> entries;
    if (stored->has_value()) {
      auto ledger = proto::decode_versioned<proto::TombAheadLedger>((*stored)->payload);
      if (!ledger) return std::unexpected(MailStoreError::malformed(tables::kMailTombAhead.word));
      entries = std::move(ledger->entries).into_vector();
    }
    entries.push_back({message_id, now_secs});
    // New entries go to the back, so the front is the oldest. A full ledger grows by one above,
    // and this loop drops one entry together with its tombstone row, which would otherwise remain
    // with nothing left to count or evict it.
    while (entries.size() > proto::kTombAheadMax) {
      const store::RowId oldest = tombstone_row_id(delete_key, entries.front().message_id);
      if (auto r = store::txn_delete_row(txn, tables::kMailTomb.name, oldest); !r) {
        return std::unexpected(MailStoreError(std::move(r.error())));
      }
      entries.erase(entries.begin());
    }
    proto::TombAheadLedger ledger;
    // The result is dereferenced without a check because the loop above has already cut entries to
    // kTombAheadMax. Keep that loop ahead of this step.
    ledger.entries =
        *proto::BoundedList<proto::TombAheadEntry, proto::kTombAheadMax>::from(std::move(entries));
    auto bytes = proto::encode_versioned(ledger);
    if (!bytes) return std::unexpected(MailStoreError::malformed(tables::kMailTombAhead.word));
    return upsert_mail_row(txn, tables::kMailTombAhead.name, ledger_row, owner, *bytes);
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return MailboxCommitResult{};
}

}  // namespace vantrel::mail
