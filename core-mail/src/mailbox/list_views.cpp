/*
 * Builds and maintains the ordered conversation lists and their counts. Each conversation has one
 * entry in a slot, and the lists hold slot numbers rather than entries. A full build fills all the
 * slots, appends them to their lists and sorts once; update_views later takes out and re-enters
 * single conversations, and follow_read_change moves only unread counts. Beside each entry,
 * entry_lists records what was added to the list counts for it, and this must stay in step so that
 * the same amounts can be taken off again.
 */
#include "vantrel/mail/mailbox/list_views.hpp"

#include <algorithm>
#include <utility>

#include "thread_build.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"

namespace vantrel::mail {

namespace {

// Counts stop at the ends of their range instead of wrapping: 3 less 5 gives 0, not a huge number,
// and a sum past the maximum stays at the maximum.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// Each list appears once per entry, with the items added up: two items in one folder, one of them
// unread, give a single membership with unread 1 and total 2.
void count_in(std::vector<ListMembership>& lists, ListKey key, bool unread) {
  for (auto& m : lists) {
    if (m.key == key) {
      if (unread) m.unread = sat_add(m.unread, 1);
      m.total = sat_add(m.total, 1);
      return;
    }
  }
  lists.push_back({key, unread ? 1u : 0u, 1});
}

// List order over slots: a slot that names no entry comes first.
struct SlotOrder {
  const std::vector<ConversationEntry>& entries;
  bool operator()(std::uint32_t a, std::uint32_t b) const noexcept {
    const bool a_out = a >= entries.size(), b_out = b >= entries.size();
    // Two slots without an entry compare as equal, which keeps this a valid ordering for the
    // binary searches.
    if (a_out || b_out) return a_out && !b_out;
    return list_order_before(entries[a], entries[b]);
  }
};

// With sorted_insert the list must already be in order and the entry must already sit in its slot,
// since the search reads it. Without it the slot is appended, and the caller has to sort the list
// afterwards.
void enter_lists(ListViews& views, std::uint32_t slot, bool sorted_insert) {
  for (const ListMembership& m : views.entry_lists[slot]) {
    auto& list = views.list_entries[m.key];
    if (sorted_insert) {
      auto at = std::lower_bound(list.begin(), list.end(), slot, SlotOrder{views.entries});
      list.insert(at, slot);
    } else {
      list.push_back(slot);
    }
    ListCounts& c = views.list_counts[m.key];
    c.unread = sat_add(c.unread, m.unread);
    // Totals count items, not conversations: a conversation with three items in a folder adds 3
    // here but only one slot to the list.
    c.total = sat_add(c.total, m.total);
  }
}

// A whole list into list order, as a stable sort by `SlotOrder` puts it: the order keys are
// copied out beside their slots first, so the sort compares neighbouring records instead of
// reaching into an entry for every comparison.
void sort_list_slots(std::vector<std::uint32_t>& list,
                     const std::vector<ConversationEntry>& entries) {
  struct Keyed {
    bool out;  // names no entry: first
    bool pinned;
    std::uint64_t latest;
    Id16 thread;
    std::uint32_t slot;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::uint32_t s = list[i];
    if (s >= entries.size()) {
      keyed.push_back({true, false, 0, Id16{}, static_cast<std::uint32_t>(i)});
      continue;
    }
    const ConversationEntry& e = entries[s];
    keyed.push_back({false, e.pinned, e.latest, e.thread_id, static_cast<std::uint32_t>(i)});
  }
  // `slot` holds the place in the list until the sort is done: equal keys keep their order.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.out != b.out) return a.out;
    if (!a.out) {
      if (a.pinned != b.pinned) return a.pinned;
      if (a.latest != b.latest) return a.latest > b.latest;
      if (!Id16Eq{}(a.thread, b.thread)) return id16_less(a.thread, b.thread);
    }
    return a.slot < b.slot;
  });
  std::vector<std::uint32_t> sorted;
  sorted.reserve(list.size());
  // Turns the saved places back into slot numbers, which is why `list` must stay untouched until
  // this loop is done.
  for (const Keyed& k : keyed) sorted.push_back(list[k.slot]);
  list = std::move(sorted);
}

// One member's share of its conversation's entry.
void add_member(ConversationEntry& e, const proto::MailItem& item) {
  // Draft dates are kept apart so that editing a draft does not move a conversation with other
  // mail up the list.
  if (item.origin == proto::MailOrigin::Draft) {
    e.draft_latest = std::max(e.draft_latest, item.date);
  } else {
    e.latest = std::max(e.latest, item.date);
  }
  e.pinned |= item.pinned;
  e.starred |= item.starred;
  if (!item.read) e.unread = sat_add(e.unread, 1);
  // A snoozed item still counts towards the dates, flags and unread number of its conversation but
  // is in no list. A conversation whose items are all snoozed therefore keeps its entry and
  // appears in none.
  if (item.snoozed_until) return;
  count_in(e.lists, folder_list_key(item.folder), !item.read);
  for (std::uint32_t label : item.labels) count_in(e.lists, label_list_key(label), !item.read);
}

// The lists in key order, so that an entry does not depend on the order its members were added.
void finish_entry(ConversationEntry& e) {
  // A conversation with nothing but drafts is ordered by its newest draft: drafts dated 50 and 70
  // give latest 70. This needs all members added first, as 0 stands for no other mail.
  if (e.latest == 0) e.latest = e.draft_latest;
  std::sort(e.lists.begin(), e.lists.end(),
            [](const ListMembership& a, const ListMembership& b) { return a.key < b.key; });
}

}  // namespace

ListKey folder_list_key(const proto::FolderRef& folder) noexcept {
  // The node goes into the upper half only for user folders, so a stray node on another folder
  // cannot split its list in two. User folder 7 gets the key (7 << 32) | kUser.
  const std::uint64_t node = folder.number == proto::FolderRef::kUser ? folder.node : 0;
  return (node << 32) | folder.number;
}

ListKey label_list_key(std::uint32_t label) noexcept {
  // The label is widened before the shift, because shifting a 32-bit value by 32 places is
  // undefined.
  return (std::uint64_t{label} << 32) | kLabelListMark;
}

// Holds the same values that list_order_before compares. Equal keys therefore mean the same place
// in a list, and the thread id keeps two conversations from sharing one.
EntrySortKey entry_sort_key(const ConversationEntry& entry) noexcept {
  return {entry.pinned, entry.latest, entry.thread_id};
}

// Pinned conversations come first, then newer ones, then the smaller thread id. A pinned entry
// dated 10 stands before an unpinned one dated 90, and equal dates still have a fixed order, which
// the binary searches need.
bool list_order_before(const ConversationEntry& a, const ConversationEntry& b) noexcept {
  if (a.pinned != b.pinned) return a.pinned;
  if (a.latest != b.latest) return a.latest > b.latest;
  return a.thread_id < b.thread_id;
}

ConversationEntry build_entry(const Mailbox& mailbox, const Id16& thread_id,
                              std::span<const Id16> members) {
  ConversationEntry e;
  e.thread_id = thread_id;
  e.members.assign(members.begin(), members.end());
  for (const Id16& id : members) {
    // A member id without a stored item stays in the member list but adds nothing to the dates,
    // flags or counts.
    if (const proto::MailItem* item = mailbox_find(mailbox, id)) add_member(e, *item);
  }
  finish_entry(e);
  return e;
}

namespace {

// The list entries' slots in order, from a fresh index build that gave every conversation's
// items: no lookup per item.
ListViews views_of_conversations(const thread_build::Conversations& conversations) {
  ListViews views;
  views.entries.reserve(conversations.list.size());
  views.entry_lists.reserve(conversations.list.size());
  views.by_thread.reserve(conversations.list.size());
  for (const thread_build::Conversation& c : conversations.list) {
    const auto slot = static_cast<std::uint32_t>(views.entries.size());
    ConversationEntry& e = views.entries.emplace_back();
    e.thread_id = c.thread;
    e.members.reserve(c.count);
    // Room for the usual lists at once (a folder or two and a label), instead of growing by
    // one, two and four.
    e.lists.reserve(4);
    // The items of all conversations lie in one array, and each conversation owns the stretch of
    // `count` items from `first`.
    for (std::uint32_t i = c.first; i < c.first + c.count; ++i) {
      const proto::MailItem* item = conversations.items[i];
      e.members.push_back(item->id);
      add_member(e, *item);
    }
    finish_entry(e);
    views.by_thread.emplace(c.thread, slot);
    views.entry_lists.push_back(e.lists);
    enter_lists(views, slot, false);
  }
  for (auto& [key, list] : views.list_entries) {
    sort_list_slots(list, views.entries);
  }
  return views;
}

}  // namespace

// Also fills the thread index of the mailbox if it is missing, which is why the mailbox is not
// const.
ListViews build_views(Mailbox& mailbox) {
  if (!mailbox.threads) {
    // Both cells at once: the index build hands over its conversations.
    thread_build::Conversations conversations;
    auto threads = std::make_shared<ThreadIndex>(thread_build::build(mailbox, &conversations));
    mailbox.threads = std::move(threads);
    return views_of_conversations(conversations);
  }
  const ThreadIndex& index = thread_index(mailbox);
  ListViews views;
  views.entries.reserve(index.thread_members.size());
  views.entry_lists.reserve(index.thread_members.size());
  views.by_thread.reserve(index.thread_members.size());
  for (const auto& [thread, members] : index.thread_members) {
    const auto slot = static_cast<std::uint32_t>(views.entries.size());
    ConversationEntry& e = views.entries.emplace_back();
    e.thread_id = thread;
    e.members = members;
    views.by_thread.emplace(thread, slot);
  }
  // One walk over the items in place of a lookup per member.
  for (const proto::MailItem& item : mailbox_items_iter(mailbox)) {
    auto t = index.item_thread.find(item.id);
    if (t == index.item_thread.end()) continue;
    auto slot = views.by_thread.find(t->second);
    if (slot != views.by_thread.end()) add_member(views.entries[slot->second], item);
  }
  // Entries are finished only after the whole walk, because the members of a conversation can lie
  // in different shards and the draft fallback needs every date.
  for (std::uint32_t slot = 0; slot < views.entries.size(); ++slot) {
    finish_entry(views.entries[slot]);
    views.entry_lists.push_back(views.entries[slot].lists);
    enter_lists(views, slot, false);
  }
  for (auto& [key, list] : views.list_entries) {
    sort_list_slots(list, views.entries);
  }
  return views;
}

// The reference points into the mailbox's cell and lasts only until that cell is reset or
// replaced, as refresh_views does. Copy out what must live longer.
const ListViews& list_views(Mailbox& mailbox) {
  if (!mailbox.views) mailbox.views = std::make_shared<ListViews>(build_views(mailbox));
  return *mailbox.views;
}

// A conversation both taken out and entered again whose order key and lists stay the same keeps
// its place in every list: its entry and the counts change where they are, as taking it out and
// entering it again would leave them.
bool refresh_in_place(ListViews& views, const Mailbox& mailbox, const ThreadIndex& index,
                      const Id16& thread) {
  auto it = views.by_thread.find(thread);
  if (it == views.by_thread.end() || it->second >= views.entries.size()) return false;
  auto members = index.thread_members.find(thread);
  if (members == index.thread_members.end()) return false;
  const std::uint32_t slot = it->second;
  ConversationEntry entry = build_entry(mailbox, thread, members->second);
  // A changed pin, date or set of lists means that slots have to move. False is answered before
  // anything is written, so the caller can still take the old entry out and enter it again.
  if (entry_sort_key(entry) != entry_sort_key(views.entries[slot])) return false;
  const auto keys_of = [](const std::vector<ListMembership>& lists) {
    std::vector<ListKey> keys;
    keys.reserve(lists.size());
    for (const auto& m : lists) keys.push_back(m.key);
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  if (keys_of(entry.lists) != keys_of(views.entry_lists[slot])) return false;
  // The old share is taken off and the new one added. With list counts of 5 unread in 40 and a
  // conversation going from 2 unread of 3 to 1 of 3, the list ends at 4 in 40.
  for (const ListMembership& m : views.entry_lists[slot]) {
    ListCounts& c = views.list_counts[m.key];
    c.unread = sat_sub(c.unread, m.unread);
    c.total = sat_sub(c.total, m.total);
  }
  for (const ListMembership& m : entry.lists) {
    ListCounts& c = views.list_counts[m.key];
    c.unread = sat_add(c.unread, m.unread);
    c.total = sat_add(c.total, m.total);
  }
  // The lists are copied before the entry is moved away on the next line.
  views.entry_lists[slot] = entry.lists;
  views.entries[slot] = std::move(entry);
  return true;
}

// Threads in `changed` are taken out and threads in `reentered` are entered from the index; a
// thread in both is first tried in place. One found only in `changed` disappears from the views.
// False tells the caller to drop the views.
bool update_views(ListViews& views, const Mailbox& mailbox, const ThreadIndex& index,
                  std::span<const Id16> changed, std::span<const Id16> reentered) {
  std::vector<bool> done(changed.size(), false);
  if (!reentered.empty()) {
    // refresh_views passes the same list twice, and noticing this saves a search through
    // `reentered` for every thread.
    const bool same =
        std::equal(changed.begin(), changed.end(), reentered.begin(), reentered.end());
    for (std::size_t i = 0; i < changed.size(); ++i) {
      const bool again =
          same || std::find(reentered.begin(), reentered.end(), changed[i]) != reentered.end();
      if (again) done[i] = refresh_in_place(views, mailbox, index, changed[i]);
    }
  }
  for (std::size_t i = 0; i < changed.size(); ++i) {
    if (done[i]) continue;
    const Id16& thread = changed[i];
    auto it = views.by_thread.find(thread);
    if (it == views.by_thread.end()) continue;
    const std::uint32_t slot = it->second;
    views.by_thread.erase(it);
    if (slot >= views.entries.size()) continue;
    std::vector<ListMembership> lists = std::move(views.entry_lists[slot]);
    views.entry_lists[slot].clear();
    for (const ListMembership& m : lists) {
      if (auto l = views.list_entries.find(m.key); l != views.list_entries.end()) {
        auto& list = l->second;
        // The old entry must still be in its slot here, as its sort key leads to the place in the
        // list. The key comparison below makes sure that an entry with another key is not erased
        // if the search lands beside it.
        auto at = std::lower_bound(list.begin(), list.end(), slot, SlotOrder{views.entries});
        if (at != list.end() && *at < views.entries.size() &&
            entry_sort_key(views.entries[*at]) == entry_sort_key(views.entries[slot])) {
          list.erase(at);
        }
      }
      if (auto c = views.list_counts.find(m.key); c != views.list_counts.end()) {
        c->second.unread = sat_sub(c->second.unread, m.unread);
        c->second.total = sat_sub(c->second.total, m.total);
      }
    }
    // The stale entry stays in the freed slot until it is reused, but by_thread no longer names
    // it.
    views.free.push_back(slot);
  }

  for (const Id16& thread : reentered) {
    // Conversations refreshed in place are still in by_thread and must not be entered a second
    // time.
    if (views.by_thread.contains(thread)) continue;
    auto members = index.thread_members.find(thread);
    // A thread that the index no longer knows has no members left and stays out.
    if (members == index.thread_members.end()) continue;
    ConversationEntry entry = build_entry(mailbox, thread, members->second);
    std::uint32_t slot = 0;
    if (!views.free.empty()) {
      slot = views.free.back();
      views.free.pop_back();
      views.entries[slot] = std::move(entry);
      views.entry_lists[slot].clear();
    } else {
      slot = static_cast<std::uint32_t>(views.entries.size());
      views.entries.push_back(std::move(entry));
      views.entry_lists.emplace_back();
    }
    views.entry_lists[slot] = views.entries[slot].lists;
    // The entry and its lists have to be in the slot before this call, which reads both to find
    // the places and add the counts.
    enter_lists(views, slot, true);
    views.by_thread.emplace(thread, slot);
  }

  // Free slots are tolerated up to 1024, or up to half of all slots. With 1500 free, 4000 slots
  // are still fine, but 2000 give false, and a fresh build then starts without gaps.
  return views.free.size() <= 1024 || views.free.size() * 2 <= views.entries.size();
}

bool same_entry_fields(const proto::MailItem& a, const proto::MailItem& b) noexcept {
  return a.date == b.date && a.pinned == b.pinned && a.starred == b.starred &&
         a.snoozed_until.has_value() == b.snoozed_until.has_value() && a.folder == b.folder &&
         a.labels == b.labels && a.message_id == b.message_id && a.in_reply_to == b.in_reply_to &&
         a.references == b.references;
}

// Call this once per real flip, after the item holds its new flag: each call moves the counts by
// one in the direction of `item.read`. Folder, labels and snooze state must be those the item was
// counted with.
bool follow_read_change(ListViews& views, const ThreadIndex& index, const proto::MailItem& item) {
  auto t = index.item_thread.find(item.id);
  if (t == index.item_thread.end()) return false;
  auto s = views.by_thread.find(t->second);
  if (s == views.by_thread.end() || s->second >= views.entries.size()) return false;
  const std::uint32_t slot = s->second;
  ConversationEntry& entry = views.entries[slot];
  std::vector<ListMembership>& counted = views.entry_lists[slot];
  const auto find_in = [](std::vector<ListMembership>& lists, ListKey key) -> ListMembership* {
    for (auto& m : lists) {
      if (m.key == key) return &m;
    }
    return nullptr;
  };
  // The lists the item is counted in; first all looked up, then all moved, so that a miss
  // changes nothing.
  const auto each_list = [&](auto&& f) {
    // A snoozed item is counted in no list, so only the unread number of the conversation moves.
    if (item.snoozed_until) return true;
    if (!f(folder_list_key(item.folder))) return false;
    for (std::uint32_t label : item.labels) {
      if (!f(label_list_key(label))) return false;
    }
    return true;
  };
  const bool found = each_list([&](ListKey key) {
    return find_in(entry.lists, key) != nullptr && find_in(counted, key) != nullptr &&
           views.list_counts.contains(key);
  });
  if (!found) return false;
  const auto move = [&](std::uint64_t& n) { n = item.read ? sat_sub(n, 1) : sat_add(n, 1); };
  // The entry, its recorded lists and the list counts move together; if one lagged behind, a later
  // removal would take the wrong amount off the list counts.
  move(entry.unread);
  each_list([&](ListKey key) {
    move(find_in(entry.lists, key)->unread);
    move(find_in(counted, key)->unread);
    move(views.list_counts.find(key)->second.unread);
    return true;
  });
  return true;
}

ListPage list_page(const ListViews& views, ListKey key, std::uint64_t offset, std::uint64_t limit) {
  ListPage page;
  page.offset = offset;
  auto it = views.list_entries.find(key);
  if (it == views.list_entries.end()) return page;
  const auto& list = it->second;
  // The length is that of the whole list, so it is right even when the offset lies past the end
  // and no entries follow.
  page.length = list.size();
  if (offset >= list.size()) return page;
  // The limit is cut to what remains before it is added, so a huge limit cannot overflow. Offset
  // 40 and limit 50 on a list of 60 end at 60.
  const std::uint64_t end = offset + std::min<std::uint64_t>(limit, list.size() - offset);
  page.entries.reserve(static_cast<std::size_t>(end - offset));
  for (std::uint64_t i = offset; i < end; ++i) {
    const std::uint32_t slot = list[static_cast<std::size_t>(i)];
    if (slot >= views.entries.size()) continue;
    const ConversationEntry& e = views.entries[slot];
    // The entry is copied without its list memberships; the field is left empty in a page.
    page.entries.push_back(ConversationEntry{
        e.members, e.thread_id, e.latest, e.unread, e.pinned, e.starred, {}, e.draft_latest});
  }
  return page;
}

// No value means that nothing was ever counted under this key in these views. A list that has
// since emptied keeps its record, with zero counts.
std::optional<ListCounts> list_count(const ListViews& views, ListKey key) {
  auto it = views.list_counts.find(key);
  if (it == views.list_counts.end()) return std::nullopt;
  return it->second;
}

// Null means there is no such list, while an emptied list gives a pointer to an empty vector. The
// pointer leads into the views and must not outlive them.
const std::vector<std::uint32_t>* list_slots(const ListViews& views, ListKey key) {
  auto it = views.list_entries.find(key);
  return it == views.list_entries.end() ? nullptr : &it->second;
}

}  // namespace vantrel::mail
