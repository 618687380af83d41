/*
 * Works out how the mailbox differs from the sync log and writes the differences as signed local
 * ops. Collection reads the log without changing it: it compares either the items marked in the
 * mailbox journal or, on a full resync, the whole mailbox, and gathers changes in one list.
 * Recording then applies that list in order, prunes if due and flushes to the store. Where the log
 * holds nothing for a field, the comparison falls back to a default, so untouched items cost no
 * ops for their flags or folder. The recorder built at the end wraps this path as a callback that
 * shares the sync context.
 */
#include "vantrel/mail/sync/recorder.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include "vantrel/mail/mailbox/snippets.hpp"
#include "vantrel/mail/sync/delivery_state.hpp"

namespace vantrel::mail {

namespace {

using sync::SyncError;
namespace change = sync::change;
namespace skey = sync::key;

sync::FolderRef synced_folder_ref(const proto::FolderRef& f) {
  switch (f.number) {
    case proto::FolderRef::kInbox:
      return sync::folder::Inbox{};
    case proto::FolderRef::kSent:
      return sync::folder::Sent{};
    case proto::FolderRef::kDrafts:
      return sync::folder::Drafts{};
    case proto::FolderRef::kOutbox:
      return sync::folder::Outbox{};
    case proto::FolderRef::kArchive:
      return sync::folder::Archive{};
    case proto::FolderRef::kTrash:
      return sync::folder::Trash{};
    case proto::FolderRef::kUser:
      return sync::folder::User{f.node};
    case proto::FolderRef::kSupport:
      return sync::folder::Support{};
    // Any number not listed above, not just one particular folder, is synced as Spam. The node is
    // carried for user folders alone.
    default:
      return sync::folder::Spam{};
  }
}

// The folder an item of that origin is synced in when nothing is stored.
sync::FolderRef default_synced_folder(proto::MailOrigin o) {
  switch (o) {
    case proto::MailOrigin::Received:
      return sync::folder::Inbox{};
    case proto::MailOrigin::Sent:
      return sync::folder::Sent{};
    case proto::MailOrigin::Draft:
      return sync::folder::Drafts{};
    case proto::MailOrigin::Imported:
      // Imported items, and any value outside the enum, fall through to Archive.
      break;
  }
  return sync::folder::Archive{};
}

// The pointer returned outlives the local op reference, so it is good only while the state keeps
// that op; use it before changing the state.
template <class C, class K>
const C* stored_change(const sync::SyncState& state, const K& key) {
  const sync::SyncOpRef op = sync::sync_state_get(state, sync::SyncKey{key});
  if (!op) return nullptr;
  return std::get_if<C>(&op->change());
}

// The stored ops of one item, found through the log's index of the item's keys: a key the index
// does not list is not looked up at all.
class ItemKeys {
 public:
  // An item with no entry in the index leaves keys_ null, and every lookup then answers as if
  // nothing were stored.
  ItemKeys(const sync::SyncState& state, const Id16& id) : state_(state) {
    auto it = state.map_index.find(id);
    if (it != state.map_index.end()) keys_ = &it->second;
  }
  bool any() const noexcept { return keys_ != nullptr && !keys_->empty(); }
  template <class C, class K>
  const C* get(const K& key) {
    if (keys_ == nullptr) return nullptr;
    const sync::SyncKey k{key};
    if (!keys_->contains(k)) return nullptr;
    // The log owns the op and is not changed while the item is compared.
    const sync::SyncOpRef op = sync::sync_state_get(state_, k);
    if (!op) return nullptr;
    return std::get_if<C>(&op->change());
  }
  bool has(const sync::SyncKey& key) const { return keys_ != nullptr && keys_->contains(key); }

 private:
  const sync::SyncState& state_;
  const std::set<sync::SyncKey>* keys_ = nullptr;
};

// Values over the limits are left out instead of failing the item. meta_matches must apply the
// same cuts, or the item would look changed on each comparison and be staged again and again.
change::ItemMeta meta_of(const proto::MailItem& item) {
  change::ItemMeta m;
  m.item_id = item.id;
  m.message_id = item.message_id;
  m.in_reply_to = item.in_reply_to;
  // The size test is what makes dereferencing the result of from() below valid.
  if (item.references.size() <= sync::kRecordIdsMax) {
    m.references = *proto::BoundedList<Id16, sync::kRecordIdsMax>::from(item.references);
  }
  m.date = item.date;
  m.origin = static_cast<sync::ItemOrigin>(static_cast<std::uint32_t>(item.origin));
  if (item.sender) {
    if (auto s = sync::SyncText::copy(*item.sender)) m.sender = std::move(*s);
  }
  m.has_attachments = item.has_attachments;
  m.size = item.size;
  m.expires_at = item.expires_at;
  return m;
}

// The compared fields of the item's meta (references past 100 count as none, a sender past 128
// bytes as absent) against a stored meta, without building one.
bool meta_matches(const change::ItemMeta& stored, const proto::MailItem& item) {
  // Size and has_attachments are written by meta_of but not compared, so a difference in those
  // alone does not restage the meta. Lost attachments are reported by their own change in
  // compare_item.
  if (stored.message_id != item.message_id || stored.in_reply_to != item.in_reply_to ||
      stored.date != item.date || stored.expires_at != item.expires_at ||
      static_cast<std::uint32_t>(stored.origin) != static_cast<std::uint32_t>(item.origin)) {
    return false;
  }
  const std::vector<Id16>& refs = stored.references.items();
  // With 101 references meta_of stores none, so a match here means the stored list is empty;
  // within the limit the lists must be equal, order included.
  if (item.references.size() <= sync::kRecordIdsMax ? refs != item.references : !refs.empty()) {
    return false;
  }
  // An oversized sender counts as absent on both sides, so it matches a stored meta that has no
  // sender.
  const bool sender_kept = item.sender && item.sender->size() <= sync::kTextMax;
  if (stored.sender.has_value() != sender_kept) return false;
  return !sender_kept || stored.sender->view() == *item.sender;
}

bool item_flag(const proto::MailItem& item, sync::FlagKind f) {
  switch (f) {
    case sync::FlagKind::Read:
      return item.read;
    case sync::FlagKind::Starred:
      return item.starred;
    case sync::FlagKind::Pinned:
      return item.pinned;
    // Kept leaves the switch and is answered by the last return, which gives the function a result
    // on every path.
    case sync::FlagKind::Kept:
      break;
  }
  return item.kept;
}

// Appends one change for each part of the item that differs from its stored op, or from the
// default when no op is stored. Once those changes are applied, a second run over an unchanged
// item stages nothing for them.
void compare_item(const sync::SyncState& state, const proto::MailItem& item, SyncChangeList& out) {
  const Id16& id = item.id;
  // Such an outbox item stages nothing at all, not even its meta.
  if (item.folder.number == proto::FolderRef::kOutbox && !item.has_attachments) return;
  ItemKeys keys(state, id);
  // A deleted map holds no keys: only an item without any needs the deletion check.
  if (!keys.any() && sync::sync_map_deleted(state, id)) return;

  const auto* stored_meta = keys.get<change::ItemMeta>(skey::ItemMeta{id});
  // A missing meta is always staged, since meta is what lets apply_synced_item_state create an
  // item it does not hold.
  if (!stored_meta || !meta_matches(*stored_meta, item)) out.emplace_back(meta_of(item));

  for (const sync::FlagKind f : {sync::FlagKind::Read, sync::FlagKind::Starred,
                                 sync::FlagKind::Pinned, sync::FlagKind::Kept}) {
    const bool value = item_flag(item, f);
    const auto* stored = keys.get<change::ItemFlag>(skey::ItemFlag{id, f});
    // Without a stored flag, Read counts as true for all but received items and the other flags as
    // false. A sent item that is read stages nothing, while a received item that was read stages
    // Read with true. item_from_meta starts new items from the same Read default.
    const bool current =
        stored ? stored->value
               : (f == sync::FlagKind::Read && item.origin != proto::MailOrigin::Received);
    if (value != current) out.emplace_back(change::ItemFlag{id, f, value});
  }

  const sync::FolderRef folder = synced_folder_ref(item.folder);
  const std::optional<sync::FolderRef> previous =
      item.previous_folder ? std::optional(synced_folder_ref(*item.previous_folder)) : std::nullopt;
  const auto* stored_folder = keys.get<change::ItemFolder>(skey::ItemFolder{id});
  // With nothing stored, the item counts as unchanged only in the default folder of its origin and
  // with no previous folder. A received item moved to Archive therefore differs from Inbox and is
  // staged with both folders.
  const bool folder_same =
      stored_folder ? stored_folder->folder == folder && stored_folder->previous == previous
                    : folder == default_synced_folder(item.origin) && !previous;
  if (!folder_same) out.emplace_back(change::ItemFolder{id, folder, previous});

  const auto* stored_labels = keys.get<change::ItemLabels>(skey::ItemLabels{id});
  // Labels are compared element by element in order; this works because the stored list was filled
  // from a sorted set.
  const bool labels_same =
      stored_labels ? std::equal(stored_labels->labels.begin(), stored_labels->labels.end(),
                                 item.labels.begin(), item.labels.end())
                    : item.labels.empty();
  // An item with more labels than the limit stages no label change, so the log keeps whatever list
  // it had. The test also guards the dereference of from() below.
  if (!labels_same && item.labels.size() <= sync::kLabelIdsMax) {
    const std::vector<std::uint32_t> labels(item.labels.begin(), item.labels.end());
    out.emplace_back(change::ItemLabels{
        id, *proto::BoundedList<std::uint32_t, sync::kLabelIdsMax>::from(labels)});
  }

  const auto* stored_snooze = keys.get<change::ItemSnooze>(skey::ItemSnooze{id});
  // No stored op and a stored op without a time both mean not snoozed. Clearing a snooze thus
  // writes an empty time once, and later comparisons match it.
  const std::optional<std::uint64_t> snooze = stored_snooze ? stored_snooze->until : std::nullopt;
  if (snooze != item.snoozed_until) out.emplace_back(change::ItemSnooze{id, item.snoozed_until});

  // Removal is staged only against a stored meta that still claims attachments, and only until its
  // key exists. If no meta was stored, the one staged above already says the item has none.
  if (!item.has_attachments && stored_meta && stored_meta->has_attachments &&
      !keys.has(skey::ItemAttachmentsRemoved{id})) {
    out.emplace_back(change::ItemAttachmentsRemoved{id});
  }
}

// A marked id that is no longer in the mailbox stages nothing here; deletions come from the
// journal's removed list instead.
void compare_item_id(const sync::SyncState& state, const Mailbox& mailbox, const Id16& id,
                     SyncChangeList& out) {
  if (const proto::MailItem* item = mailbox_find(mailbox, id)) compare_item(state, *item, out);
}

// The encoded node comes in as a result so that callers can pass the encoder's output straight on
// and its error is returned here. Content and parent go under separate keys, so renaming and
// moving a node are separate values in the log.
sync::SyncResult<void> stage_node(SyncChangeList& out, const sync::SyncState& state,
                                  std::string_view prefix, std::uint32_t id,
                                  sync::SyncResult<proto::Bytes> node,
                                  std::optional<std::uint32_t> parent) {
  if (!node) return std::unexpected(node.error());
  if (auto r = stage_numbered_path_value(out, state, prefix, id, "", *node); !r) return r;
  auto p = encode_synced_parent(SyncedParent{parent});
  if (!p) return std::unexpected(p.error());
  return stage_numbered_path_value(out, state, prefix, id, kNodeParentSuffix, *p);
}

sync::SyncResult<void> stage_account_keys(const sync::SyncState& state, const Mailbox& mailbox,
                                          SyncChangeList& out) {
  // A mailbox with no meta is compared as one that has no folders and no labels.
  static const proto::MailboxMeta empty_meta;
  const proto::MailboxMeta& meta = mailbox.meta ? *mailbox.meta : empty_meta;
  auto encoded = encode_meta_for_sync(meta);
  auto empty = encode_meta_for_sync(empty_meta);
  if (!encoded || !empty) return std::unexpected(SyncError::corrupt());
  if (auto r = stage_path_value(out, state, kMetaKey, *encoded, proto::ByteView(*empty)); !r) {
    return r;
  }
  for (const auto& [id, f] : meta.folders) {
    auto r = stage_node(out, state, kFolderKeyPrefix, id,
                        encode_synced_folder(SyncedFolder{f.name, f.auto_tag}), f.parent);
    if (!r) return r;
  }
  for (const auto& [id, l] : meta.labels) {
    auto r = stage_node(out, state, kLabelKeyPrefix, id,
                        encode_synced_label(SyncedLabel{l.name, l.color}), l.parent);
    if (!r) return r;
  }
  // Nodes the log holds that the trees no longer do get their "/deleted" key once.
  std::set<std::uint32_t> gone_folders, gone_labels, deleted_folders, deleted_labels;
  // Sorts each stored key into present-in-log-only or already-deleted. Keys without a value are
  // passed over, and so are those with other suffixes, such as the parent's, because only the bare
  // node key shows that a node was recorded.
  const auto note_node = [&](std::string_view text, bool folder) {
    auto parsed = parse_numbered_key(text, folder ? kFolderKeyPrefix : kLabelKeyPrefix);
    if (!parsed || !path_value(state, text)) return;
    if (parsed->suffix == NodeKeySuffix::Deleted) {
      (folder ? deleted_folders : deleted_labels).insert(parsed->number);
    } else if (parsed->suffix == NodeKeySuffix::None) {
      const bool held =
          folder ? meta.folders.contains(parsed->number) : meta.labels.contains(parsed->number);
      if (!held) (folder ? gone_folders : gone_labels).insert(parsed->number);
    }
  };
  for_each_path_key(state, kFolderKeyPrefix, [&](std::string_view t) { note_node(t, true); });
  for_each_path_key(state, kLabelKeyPrefix, [&](std::string_view t) { note_node(t, false); });
  static constexpr std::uint8_t kDeletedMark[1] = {0x01};
  // If label 7 has a bare key in the log but is not in the mailbox, it gets a deleted mark; on the
  // next run 7 is in both sets and is skipped.
  for (const std::uint32_t id : gone_labels) {
    if (deleted_labels.contains(id)) continue;
    auto r = stage_numbered_path_value(out, state, kLabelKeyPrefix, id, kNodeDeletedSuffix,
                                       kDeletedMark);
    if (!r) return r;
  }
  for (const std::uint32_t id : gone_folders) {
    if (deleted_folders.contains(id)) continue;
    auto r = stage_numbered_path_value(out, state, kFolderKeyPrefix, id, kNodeDeletedSuffix,
                                       kDeletedMark);
    if (!r) return r;
  }
  return {};
}

// Compares in both directions: local rules whose encoding differs from the stored bytes are
// staged, and stored rules missing locally are staged with no value, which
// apply_synced_retention_rule reads as a deletion.
sync::SyncResult<void> stage_retention(const sync::SyncState& state, const Mailbox& mailbox,
                                       SyncChangeList& out) {
  const auto& rules = mailbox.retention.record.rules;
  for (const auto& [id, entry] : rules) {
    auto encoded = proto::encode_versioned(entry);
    if (!encoded) return std::unexpected(SyncError::corrupt());
    const auto* stored =
        stored_change<change::RetentionRuleValue>(state, skey::RetentionRuleValue{id});
    // The sizes must be compared first, because this form of std::equal reads as many stored bytes
    // as the encoding has.
    if (stored && stored->value && stored->value->view().size() == encoded->size() &&
        std::equal(encoded->begin(), encoded->end(), stored->value->view().begin())) {
      continue;
    }
    auto value = sync::sync_value_bytes(*encoded);
    if (!value) return std::unexpected(value.error());
    out.emplace_back(change::RetentionRuleValue{id, std::move(*value)});
  }
  for_each_key_of<skey::RetentionRuleValue>(state, [&](const skey::RetentionRuleValue& rk) {
    if (rules.contains(rk.rule_id)) return;
    const auto* stored = stored_change<change::RetentionRuleValue>(state, rk);
    // A rule whose stored value is already empty has been deleted before and is not staged again.
    if (stored && stored->value) out.emplace_back(change::RetentionRuleValue{rk.rule_id, {}});
  });
  return {};
}

sync::SyncResult<void> stage_contact_steps(SyncContext& ctx, const sync::SyncState& state,
                                           SyncChangeList& out, bool contacts_dirty,
                                           std::uint64_t now) {
  // The abuse counter is recorded on every run, whether or not contacts changed.
  if (auto r = record_abuse_counter(state, ctx.abuse.get(), ctx.own, out, now); !r) return r;
  if (!contacts_dirty || !ctx.contacts) return {};
  if (auto r = record_contacts(state, *ctx.contacts, out); !r) return r;
  // The handle is held in a variable so that it stays alive while stage_contact_lists reads the
  // book through it.
  auto book = ctx.contacts->state.read_blocking();
  return stage_contact_lists(state, book->book, ctx.own, out);
}

}  // namespace

sync::SyncResult<SyncChangeList> collect_sync_changes(SyncContext& ctx, store::Store& store,
                                                      const sync::SyncState& state,
                                                      Mailbox& mailbox, const OutboxMap& outbox,
                                                      std::uint64_t now) {
  // Takes the journal's marks and leaves an empty journal in place, so marks made from now on
  // belong to the next run. The two context flags below are consumed in the same way.
  ChangeJournal marks = std::exchange(mailbox.journal, ChangeJournal{});
  // A fresh journal would lose the on setting that attach_sync made, so it is carried over.
  mailbox.journal.on = marks.on;
  const bool full = std::exchange(ctx.full_resync, false);
  const bool contacts_dirty = std::exchange(ctx.contacts_dirty, false);

  SyncChangeList out;
  if (full) {
    for (const auto& shard : mailbox.shards) {
      if (!shard) continue;
      for (const auto& [id, item] : *shard) compare_item(state, item, out);
    }
  } else {
    for (const Id16& id : marks.changed) compare_item_id(state, mailbox, id, out);
  }

  // The set drops ids that were marked as removed more than once, so each gets at most one
  // removal.
  std::set<Id16, Id16Less> removed(marks.removed.begin(), marks.removed.end());
  for (const Id16& id : removed) {
    // An id removed and then put back is found in the mailbox and is not reported as removed; one
    // already deleted in the log needs no second removal.
    if (sync::sync_map_deleted(state, id) || mailbox_find(mailbox, id)) continue;
    out.emplace_back(change::ItemRemoved{id});
  }

  if (full || marks.meta_changed) {
    if (auto r = stage_account_keys(state, mailbox, out); !r) return std::unexpected(r.error());
  }
  if (full || marks.privacy_changed) {
    const std::uint8_t value[1] = {mailbox.privacy.read_receipts ? std::uint8_t{1}
                                                                 : std::uint8_t{0}};
    static constexpr std::uint8_t kOff[1] = {0x00};
    auto r = stage_path_value(out, state, kReadReceiptsKey, value, proto::ByteView(kOff));
    if (!r) return std::unexpected(r.error());
  }
  if (full || marks.retention_changed) {
    if (auto r = stage_retention(state, mailbox, out); !r) return std::unexpected(r.error());
  }
  // Delivery state, like the contact steps after it, does not depend on the journal's marks and is
  // compared on every run.
  if (auto r = record_delivery_state(state, outbox, store, ctx.own, out); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = stage_contact_steps(ctx, state, out, contacts_dirty, now); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

sync::SyncResult<void> record_sync_changes(SyncContext& ctx, store::Store& store,
                                           sync::SyncState& state, Mailbox& mailbox,
                                           const OutboxMap& outbox, std::uint64_t now) {
  // The whole list is collected before the first op is applied, because the comparisons hold
  // pointers into ops the log owns.
  auto changes = collect_sync_changes(ctx, store, state, mailbox, outbox, now);
  if (!changes) return std::unexpected(changes.error());
  for (sync::SyncChange& c : *changes) {
    // A change into a deleted map is dropped by the log itself; a removal is always recorded.
    auto op = sync::sync_apply_local(state, std::move(c), now, ctx.signer);
    if (!op) return std::unexpected(op.error());
  }
  (void)sync::sync_prune_if_due(state, now);
  return sync::sync_state_flush(store, state);
}

sync::SyncResult<void> record_sync_changes(SyncContext& ctx, store::Store& store, MailState& mail,
                                           std::uint64_t now) {
  if (!mail.sync) return std::unexpected(SyncError::not_loaded());
  return record_sync_changes(ctx, store, *mail.sync, mail.mailbox, mail.outbox, now);
}

SyncRecorder make_sync_recorder(std::shared_ptr<SyncContext> ctx) {
  // The callback owns a share of the context, so the context lives at least as long as the
  // recorder.
  return [ctx = std::move(ctx)](sync::SyncState& state, store::Store& store, Mailbox& mailbox,
                                const OutboxMap& outbox,
                                std::uint64_t now) -> store::StoreResult<void> {
    auto r = record_sync_changes(*ctx, store, state, mailbox, outbox, now);
    if (r) return {};
    // Store errors pass through unchanged; every other sync error is folded into one malformed
    // error, as the callback can return nothing but store errors.
    if (r.error().kind == SyncError::Kind::Store) return std::unexpected(r.error().store);
    return std::unexpected(store::StoreError::malformed("sync"));
  };
}

}  // namespace vantrel::mail
