/*
 * Changes the items of a mailbox and keeps the derived conversation views in step with them. Bulk
 * actions run through change_each or change_read_each, which write to a private copy of a shared
 * shard, note the id as pending, and then either move unread counts in place or let refresh_views
 * rebuild the touched conversations. Edits such as wake_snoozed store a changed copy with
 * write_item and call refresh_views themselves. Inserted or replaced items go through the thread
 * index instead. The list readers build the views on demand and copy entries out, while the
 * iterator walks the shards and passes over empty ones.
 */
#include "vantrel/mail/mailbox/item_actions.hpp"

#include <algorithm>
#include <utility>

#include "cells.hpp"

namespace vantrel::mail {

namespace {

using proto::ErrorKind;
using proto::FolderRef;
using Kind = ItemAction::Kind;

// An id leaves the removed set as it enters the changed one, so an item that is removed and later
// stored again is not pending as both.
void note_changed(Mailbox& mailbox, const Id16& id) {
  mailbox.pending.removed.erase(id);
  mailbox.pending.changed.insert(id);
}

// A mailbox without meta has no user folders, so the answer is false and no null pointer is read.
// label_exists works the same way.
bool user_folder_exists(const Mailbox& mailbox, const FolderRef& f) {
  return mailbox.meta && mailbox.meta->folders.contains(f.node);
}

bool label_exists(const Mailbox& mailbox, std::uint32_t label) {
  return mailbox.meta && mailbox.meta->labels.contains(label);
}

// The action on a copy of one item.
void act_on(const Mailbox& mailbox, proto::MailItem& item, const ItemAction& a) {
  switch (a.kind) {
    case Kind::SetRead:
      item.read = a.flag;
      if (!a.flag) item.read_at.reset();
      break;
    case Kind::SetStarred:
      item.starred = a.flag;
      break;
    case Kind::SetPinned:
      item.pinned = a.flag;
      break;
    case Kind::SetKept:
      item.kept = a.flag;
      break;
    case Kind::AddLabel:
      item.labels.insert(a.label);
      break;
    case Kind::RemoveLabel:
      item.labels.erase(a.label);
      break;
    case Kind::Move:
      // A draft is left as it is: the copy stays equal to the stored item, so change_each neither
      // notes nor counts it.
      if (item.origin == proto::MailOrigin::Draft) break;
      item.folder = a.folder;
      // A move is final: with no previous folder left, a later Restore from the archive or trash
      // goes by the folder noted then, or by the origin.
      item.previous_folder.reset();
      if (a.folder.number == FolderRef::kUser) {
        // This relies on apply_item_action having checked that the user folder exists: meta is
        // dereferenced unchecked, and `at` throws for an unknown node. The folder's tag is added
        // only while its label still exists.
        const auto& entry = mailbox.meta->folders.at(a.folder.node);
        if (entry.auto_tag && label_exists(mailbox, *entry.auto_tag)) {
          item.labels.insert(*entry.auto_tag);
        }
      }
      break;
    case Kind::Archive:
    case Kind::Trash: {
      const auto to =
          FolderRef::of(a.kind == Kind::Archive ? FolderRef::kArchive : FolderRef::kTrash);
      // Archiving an archived item again must change nothing, or previous_folder would name the
      // archive itself and the way back would be lost.
      if (item.folder.number == to.number) break;
      item.previous_folder = item.folder;
      item.folder = to;
      break;
    }
    case Kind::Restore: {
      // Restore acts only on archived or trashed items. Example: an inbox item is archived, then
      // trashed, so previous_folder is the archive. The first Restore puts it back in the archive
      // and clears previous_folder; a second one finds none and uses the default folder of its
      // origin.
      if (item.folder.number != FolderRef::kArchive && item.folder.number != FolderRef::kTrash) {
        break;
      }
      FolderRef target = item.previous_folder.value_or(default_folder(item.origin));
      // The user folder may have been deleted since the item left it, so the target falls back to
      // the default folder rather than to a node that no longer exists.
      if (target.number == FolderRef::kUser && !user_folder_exists(mailbox, target)) {
        target = default_folder(item.origin);
      }
      item.folder = target;
      item.previous_folder.reset();
      break;
    }
    case Kind::Snooze:
      item.snoozed_until = a.until;
      break;
    case Kind::Unsnooze:
      item.snoozed_until.reset();
      break;
  }
}

// The views after a pass over items: while both cells were kept, the entries of `rebuilt` only;
// otherwise every changed item's (which drops views without an index).
void refresh_after_pass(Mailbox& mailbox, bool followed, const std::vector<Id16>& done,
                        const std::vector<Id16>& rebuilt) {
  // When nothing was followed, every changed id is handed over, even those whose entry would stay
  // the same, because no view was adjusted during the pass.
  if (!followed) {
    if (!done.empty()) refresh_views(mailbox, done);  // drops views without an index
  } else if (!rebuilt.empty()) {
    refresh_views(mailbox, rebuilt);
  }
}

// Changes each listed item with `f` on a copy; the changed ones are stored and noted, then the
// views follow. Answers the changed ids.
// A change of the read flag alone moves the unread counts of the views in place; a change that
// leaves every field the views read alone leaves them as they are; any other change rebuilds the
// entries of its conversations (`refresh_views`).
template <class F>
std::vector<Id16> change_each(Mailbox& mailbox, std::span<const Id16> ids, F f) {
  std::vector<Id16> done;
  std::vector<Id16> rebuilt;
  // Decided once, before the loop: counts can be moved in place only if the views and the thread
  // index both exist already. Nothing is built here for the sake of following.
  const bool follow = mailbox.views && mailbox.threads;
  ListViews* views = nullptr;
  for (const Id16& id : ids) {
    // One lookup serves the read and the write, unless the shard is shared and copied first.
    const auto& slot = mailbox.shards[id[0]];
    if (!slot) continue;
    auto it = slot->find(id);
    if (it == slot->end()) continue;
    // The private copy of the shard has its own nodes, so the iterator into the shared one must be
    // looked up again before anything is written through it.
    if (slot.use_count() > 1) it = shard_for_write(mailbox, id[0]).find(id);
    proto::MailItem& stored = it->second;
    proto::MailItem copy = stored;
    // Comparing with the stored item makes repeated ids harmless: the second time the action
    // leaves the copy equal, so the id is not counted twice.
    if (!f(copy) || copy == stored) continue;
    // Both comparisons need the old state, so they come before the move that overwrites it.
    const bool entry_same = same_entry_fields(copy, stored);
    const bool read_changed = copy.read != stored.read;
    stored = std::move(copy);
    note_changed(mailbox, id);
    done.push_back(id);
    if (!follow || (entry_same && !read_changed)) continue;
    if (entry_same) {
      // The views are made private at the first change that needs it and the pointer is reused, so
      // a pass copies shared views at most once and a pass without read changes does not copy them
      // here.
      if (views == nullptr) views = &cells::writable(mailbox.views);
      if (follow_read_change(*views, *mailbox.threads, stored)) continue;
    }
    rebuilt.push_back(id);
  }
  refresh_after_pass(mailbox, follow, done, rebuilt);
  return done;
}

// The read flag of each listed item set to `read` in place: marking unread clears `read_at`,
// marking read fills it with `stamp` where it is none (no stamp: left as it is). No copy of the
// item is made: the flag and `read_at` are read by no index and by no entry field but the unread
// counts, which `follow_read_change` moves, so the outcome is change_each's with the same action.
std::uint64_t change_read_each(Mailbox& mailbox, std::span<const Id16> ids, bool read,
                               std::optional<std::uint64_t> stamp) {
  std::vector<Id16> done;
  std::vector<Id16> rebuilt;
  const bool follow = mailbox.views && mailbox.threads;
  ListViews* views = nullptr;
  for (const Id16& id : ids) {
    const auto& slot = mailbox.shards[id[0]];
    if (!slot) continue;
    auto it = slot->find(id);
    if (it == slot->end()) continue;
    const proto::MailItem& seen = it->second;
    const bool read_changed = seen.read != read;
    // Skips items that would end up the same, before the shard is copied. An item already read is
    // skipped even without a read_at, so no late stamp is given; an unread item that still has a
    // read_at goes on to have it cleared.
    if (!read_changed && (read || !seen.read_at)) continue;
    if (slot.use_count() > 1) it = shard_for_write(mailbox, id[0]).find(id);
    proto::MailItem& stored = it->second;
    stored.read = read;
    if (!read) {
      stored.read_at.reset();
    } else if (!stored.read_at) {
      stored.read_at = stamp;
    }
    note_changed(mailbox, id);
    done.push_back(id);
    // Clearing a leftover read_at alone moves no unread count, so the item is noted as changed but
    // the views are left alone.
    if (!follow || !read_changed) continue;
    if (views == nullptr) views = &cells::writable(mailbox.views);
    if (!follow_read_change(*views, *mailbox.threads, stored)) rebuilt.push_back(id);
  }
  refresh_after_pass(mailbox, follow, done, rebuilt);
  return done.size();
}

// Inserts (or replaces) the item; answers the replaced one.
std::optional<proto::MailItem> insert_item(Mailbox& mailbox, proto::MailItem item) {
  const Id16 id = item.id;
  MailShard& shard = shard_for_write(mailbox, id[0]);
  auto it = shard.find(id);
  if (it == shard.end()) {
    shard.emplace(id, std::move(item));
    // Only a new id raises the count, which stops at its maximum instead of wrapping to zero. A
    // replacement leaves it unchanged.
    if (mailbox.count < UINT64_MAX) ++mailbox.count;
    return std::nullopt;
  }
  std::optional<proto::MailItem> old = std::move(it->second);
  it->second = std::move(item);
  return old;
}

// The replaced item is passed on so that the thread index can compare old with new; a null pointer
// tells it that the item is new.
void insert_and_follow(Mailbox& mailbox, proto::MailItem item) {
  const Id16 id = item.id;
  const auto old = insert_item(mailbox, std::move(item));
  update_thread_index(mailbox, id, old ? &*old : nullptr);
}

}  // namespace

bool not_imported(const proto::MailItem& item) noexcept {
  return item.origin != proto::MailOrigin::Imported;
}

// Imported items, and any origin outside the listed ones, belong in the archive. Restoring an
// archived import without a previous folder therefore leaves it where it is.
FolderRef default_folder(proto::MailOrigin origin) noexcept {
  switch (origin) {
    case proto::MailOrigin::Received:
      return FolderRef::of(FolderRef::kInbox);
    case proto::MailOrigin::Sent:
      return FolderRef::of(FolderRef::kSent);
    case proto::MailOrigin::Draft:
      return FolderRef::of(FolderRef::kDrafts);
    case proto::MailOrigin::Imported:
      break;
  }
  return FolderRef::of(FolderRef::kArchive);
}

// The label and folder checks come before any item is touched, so an error leaves the mailbox
// unchanged. The result counts items that really changed: with three ids, one unknown and one
// already starred, SetStarred answers 1.
ItemResult<std::uint64_t> apply_item_action(Mailbox& mailbox, std::span<const Id16> ids,
                                            const ItemAction& action) {
  if ((action.kind == Kind::AddLabel || action.kind == Kind::RemoveLabel) &&
      !label_exists(mailbox, action.label)) {
    return std::unexpected(ErrorKind::NotFound);
  }
  if (action.kind == Kind::Move) {
    const std::uint32_t n = action.folder.number;
    // Drafts and outbox are not targets for a move, nor is any number above kSpam; these are
    // refused as invalid, while a missing user folder is reported as not found.
    if (n == FolderRef::kDrafts || n == FolderRef::kOutbox || n > FolderRef::kSpam) {
      return std::unexpected(ErrorKind::InvalidSetting);
    }
    if (n == FolderRef::kUser && !user_folder_exists(mailbox, action.folder)) {
      return std::unexpected(ErrorKind::NotFound);
    }
  }
  if (action.kind == Kind::SetRead) {
    return change_read_each(mailbox, ids, action.flag, std::nullopt);
  }
  ItemAction a = action;
  // Only user folders are told apart by node. A leftover node on another folder is cleared so that
  // it is not stored in the items.
  if (a.kind == Kind::Move && a.folder.number != FolderRef::kUser) a.folder.node = 0;
  const auto done = change_each(mailbox, ids, [&](proto::MailItem& item) {
    act_on(mailbox, item, a);
    return true;
  });
  return done.size();
}

// Differs from the SetRead action only in the stamp: items that turn read here get `now` as
// read_at if they have none.
std::uint64_t mark_read_at(Mailbox& mailbox, std::span<const Id16> ids, std::uint64_t now) {
  return change_read_each(mailbox, ids, true, now);
}

void put_item(Mailbox& mailbox, proto::MailItem item) {
  // The id is noted first because the item is moved away on the next line.
  note_changed(mailbox, item.id);
  insert_and_follow(mailbox, std::move(item));
}

// Stores the item as put_item does but leaves the pending sets alone, so the item does not show up
// there as a change.
void index_item(Mailbox& mailbox, proto::MailItem item) {
  insert_and_follow(mailbox, std::move(item));
}

// Updates neither the item count, the thread index nor the views, so it suits ids that are already
// stored, and the caller must refresh the views afterwards. The id is copied first because the
// item is moved into the shard.
void write_item(Mailbox& mailbox, proto::MailItem item) {
  const Id16 id = item.id;
  shard_for_write(mailbox, id[0]).insert_or_assign(id, std::move(item));
  note_changed(mailbox, id);
}

void record_draft(Mailbox& mailbox, const Id16& id, const Id16& message_id, std::uint64_t date,
                  std::optional<Id16> in_reply_to) {
  proto::MailItem draft;
  if (const proto::MailItem* found = mailbox_find(mailbox, id)) {
    // An existing draft keeps its folder, flags, labels and message id; the `message_id` argument
    // is used only for a new one. Date and in_reply_to are overwritten either way, so passing no
    // in_reply_to clears an earlier one.
    draft = *found;
  } else {
    draft.id = id;
    draft.message_id = message_id;
    draft.origin = proto::MailOrigin::Draft;
    draft.folder = FolderRef::of(FolderRef::kDrafts);
    // A new draft counts as read, so it adds nothing to the unread counts.
    draft.read = true;
  }
  draft.date = date;
  draft.in_reply_to = in_reply_to;
  put_item(mailbox, std::move(draft));
}

std::vector<Id16> remove_items(Mailbox& mailbox, std::span<const Id16> ids) {
  return mailbox_range(mailbox, ids);
}

std::vector<Id16> wake_snoozed(Mailbox& mailbox, std::uint64_t now) {
  // Ids are gathered before any write, because write_item may replace a shard while the iterator
  // still walks it. An item snoozed until exactly `now` is due.
  std::vector<Id16> due;
  for (const proto::MailItem& item : mailbox_items_iter(mailbox)) {
    if (item.snoozed_until && *item.snoozed_until <= now) due.push_back(item.id);
  }
  for (const Id16& id : due) {
    proto::MailItem copy = *mailbox_find(mailbox, id);
    copy.snoozed_until.reset();
    copy.read = false;
    write_item(mailbox, std::move(copy));
  }
  if (!due.empty()) refresh_views(mailbox, due);
  return due;
}

bool mark_attachments_removed(Mailbox& mailbox, const Id16& id) {
  const proto::MailItem* found = mailbox_find(mailbox, id);
  // False means that the item is unknown; an item whose flag was already clear still answers true.
  if (found == nullptr) return false;
  proto::MailItem copy = *found;
  copy.has_attachments = false;
  write_item(mailbox, std::move(copy));
  refresh_views(mailbox, std::span<const Id16>(&id, 1));
  return true;
}

ItemResult<void> mark_support_message(Mailbox& mailbox, const Id16& id) {
  const proto::MailItem* found = mailbox_find(mailbox, id);
  if (found == nullptr) return std::unexpected(ErrorKind::NotFound);
  if (found->folder.number != FolderRef::kDrafts && found->folder.number != FolderRef::kOutbox) {
    return std::unexpected(ErrorKind::InvalidSetting);
  }
  const auto support = FolderRef::of(FolderRef::kSupport);
  // The mark is kept in previous_folder while the message waits in drafts or outbox, and
  // file_sent_message reads it later. A message already marked succeeds without a write or a
  // pending change.
  if (found->previous_folder == support) return {};
  proto::MailItem copy = *found;
  copy.previous_folder = support;
  write_item(mailbox, std::move(copy));
  refresh_views(mailbox, std::span<const Id16>(&id, 1));
  return {};
}

bool file_sent_message(Mailbox& mailbox, const Id16& id) {
  const proto::MailItem* found = mailbox_find(mailbox, id);
  if (found == nullptr) return false;
  // A message outside the outbox counts as already filed, so calling this twice does no harm.
  // Marked messages go to the support folder and lose the mark; the others go to the sent folder.
  if (found->folder.number != FolderRef::kOutbox) return true;
  proto::MailItem copy = *found;
  const auto support = FolderRef::of(FolderRef::kSupport);
  if (copy.previous_folder == support) {
    copy.folder = support;
    copy.previous_folder.reset();
  } else {
    copy.folder = FolderRef::of(FolderRef::kSent);
  }
  write_item(mailbox, std::move(copy));
  refresh_views(mailbox, std::span<const Id16>(&id, 1));
  return true;
}

void refresh_views(Mailbox& mailbox, std::span<const Id16> ids) {
  // Taking the pointer out of the mailbox leaves the views with a single holder unless a copy
  // shares them, so `writable` can edit in place. On an early return, or when update_views
  // refuses, the cell stays empty and list_views builds it anew at the next read.
  std::shared_ptr<const ListViews> views = std::move(mailbox.views);
  mailbox.views.reset();
  if (!views || !mailbox.threads) return;
  const ThreadIndex& index = *mailbox.threads;
  std::vector<Id16> threads;
  threads.reserve(ids.size());
  for (const Id16& id : ids) {
    if (auto t = index.item_thread.find(id); t != index.item_thread.end()) {
      threads.push_back(t->second);
    }
  }
  // Several items of one conversation give the same thread id; removing repeats means that each
  // conversation is rebuilt once.
  std::sort(threads.begin(), threads.end());
  threads.erase(std::unique(threads.begin(), threads.end()), threads.end());
  ListViews& v = cells::writable(views);
  if (update_views(v, mailbox, index, threads, threads)) mailbox.views = std::move(views);
}

std::vector<ConversationEntry> folder_list(Mailbox& mailbox, const FolderRef& folder) {
  const ListViews& views = list_views(mailbox);
  std::vector<ConversationEntry> out;
  if (const auto* slots = list_slots(views, folder_list_key(folder))) {
    out.reserve(slots->size());
    for (std::uint32_t s : *slots) {
      // The entries are copied, so the result stays valid after the views change. A folder without
      // a list gives an empty result.
      if (s < views.entries.size()) out.push_back(views.entries[s]);
    }
  }
  return out;
}

std::vector<ConversationEntry> label_list(Mailbox& mailbox, std::uint32_t label) {
  const ListViews& views = list_views(mailbox);
  std::vector<ConversationEntry> out;
  if (const auto* slots = list_slots(views, label_list_key(label))) {
    out.reserve(slots->size());
    for (std::uint32_t s : *slots) {
      if (s < views.entries.size()) out.push_back(views.entries[s]);
    }
  }
  return out;
}

ListPage mailbox_list_page(Mailbox& mailbox, ListKey key, std::uint64_t offset,
                           std::uint64_t limit) {
  return list_page(list_views(mailbox), key, offset, limit);
}

// A key that was never counted gives zero counts rather than an error.
ListCounts mailbox_list_counts(Mailbox& mailbox, ListKey key) {
  return list_count(list_views(mailbox), key).value_or(ListCounts{});
}

std::optional<ConversationEntry> mailbox_map_get(Mailbox& mailbox, const Id16& thread_id) {
  const ListViews& views = list_views(mailbox);
  auto it = views.by_thread.find(thread_id);
  if (it == views.by_thread.end() || it->second >= views.entries.size()) return std::nullopt;
  return views.entries[it->second];
}

MailboxItems::iterator::iterator(const Mailbox* box, std::size_t shard) : box_(box), shard_(shard) {
  if (shard_ < kMailboxShards) {
    const auto& s = box_->shards[shard_];
    if (s) at_ = s->begin();
    settle();
  }
}

void MailboxItems::iterator::settle() {
  // Passes over missing and empty shards until at_ stands on an item. The shard pointer is tested
  // first, since at_ means nothing for a missing shard. At the end shard_ equals kMailboxShards
  // and at_ is reset, so no position in the last shard lingers.
  while (shard_ < kMailboxShards) {
    const auto& s = box_->shards[shard_];
    if (s && at_ != s->end()) return;
    ++shard_;
    if (shard_ < kMailboxShards && box_->shards[shard_]) at_ = box_->shards[shard_]->begin();
  }
  at_ = {};
}

MailboxItems::iterator& MailboxItems::iterator::operator++() {
  ++at_;
  settle();
  return *this;
}

}  // namespace vantrel::mail
