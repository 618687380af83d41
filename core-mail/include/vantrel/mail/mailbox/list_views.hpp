#pragma once
// The list views: one entry per conversation, kept per folder and per label list in list order
// (pinned first, then newest `latest` first, then ascending thread id) with per-list unread and
// total counts. The mailbox's `views` cell, built from the conversation index on first read and
// then kept by binary-searched deletes and inserts; freed slots are reused, and the views are
// dropped for a rebuild once more than 1,024 slots and more than half of all slots are free.

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "vantrel/mail/mailbox/thread_index.hpp"
#include "vantrel/mail/store/mailbox.hpp"

namespace vantrel::mail {

// A list: a folder (low 32 bits its number, high 32 bits the node id of a user folder) or a
// label (low 32 bits 0xFFFFFFFF, high 32 bits the label id).
using ListKey = std::uint64_t;
inline constexpr std::uint32_t kLabelListMark = 0xFFFFFFFFu;
ListKey folder_list_key(const proto::FolderRef& folder) noexcept;
ListKey label_list_key(std::uint32_t label) noexcept;

// One list a conversation is shown in, with the unread and all members that list counts.
struct ListMembership {
  ListKey key = 0;
  std::uint64_t unread = 0;
  std::uint64_t total = 0;
  friend bool operator==(const ListMembership&, const ListMembership&) = default;
};

struct ConversationEntry {
  std::vector<Id16> members;
  Id16 thread_id{};
  std::uint64_t latest = 0;
  std::uint64_t unread = 0;
  bool pinned = false;
  bool starred = false;
  std::vector<ListMembership> lists;
  // The newest draft's date: a conversation of drafts alone is placed by it; one holding mail
  // is placed by its mail, so a reply being written does not move it.
  std::uint64_t draft_latest = 0;
  friend bool operator==(const ConversationEntry&, const ConversationEntry&) = default;
};

struct ListCounts {
  std::uint64_t unread = 0;
  std::uint64_t total = 0;
  friend bool operator==(const ListCounts&, const ListCounts&) = default;
};

struct ListViews {
  std::vector<ConversationEntry> entries;  // a slot may be free
  std::vector<std::vector<ListMembership>> entry_lists;
  std::vector<std::uint32_t> free;
  Id16Map<std::uint32_t> by_thread;
  std::unordered_map<ListKey, std::vector<std::uint32_t>> list_entries;  // slots in list order
  std::unordered_map<ListKey, ListCounts> list_counts;
};

// The key of the list order: (pinned, latest, thread id), pinned and newer first.
using EntrySortKey = std::tuple<bool, std::uint64_t, Id16>;
EntrySortKey entry_sort_key(const ConversationEntry& entry) noexcept;
// Whether `a` comes before `b` in list order.
bool list_order_before(const ConversationEntry& a, const ConversationEntry& b) noexcept;

// The entry of a conversation from its members' items (members no longer in the mailbox are
// passed over); a snoozed member counts for the flags and unread but is in no list.
ConversationEntry build_entry(const Mailbox& mailbox, const Id16& thread_id,
                              std::span<const Id16> members);

// The views of every conversation of the mailbox's index (built into its cell first).
ListViews build_views(Mailbox& mailbox);
// The mailbox's views, built into its cell first when it is unbuilt.
const ListViews& list_views(Mailbox& mailbox);

// Takes the conversations of `changed` out of the views, then enters those of `reentered` that
// the index holds and the views do not. Answers whether the views may be kept.
bool update_views(ListViews& views, const Mailbox& mailbox, const ThreadIndex& index,
                  std::span<const Id16> changed, std::span<const Id16> reentered);

// After `item`'s read flag changed and none of the other fields its entry reads (date, pinned,
// starred, snoozed, folder, labels, links): moves the unread count of its entry, of the entry's
// lists and of those lists by one, as a rebuild of the entry would. Answers false, with nothing
// changed, when the views do not hold the item's entry or one of its lists.
bool follow_read_change(ListViews& views, const ThreadIndex& index, const proto::MailItem& item);
// Whether `a` and `b` agree on every field besides the read flag that the conversation index
// and the list entries take from an item.
bool same_entry_fields(const proto::MailItem& a, const proto::MailItem& b) noexcept;

// One page: copies of the entries (without their list memberships) and the list's length.
struct ListPage {
  std::vector<ConversationEntry> entries;
  std::uint64_t length = 0;
  std::uint64_t offset = 0;
};
// `limit` slots from `offset` in list order; an unknown list is empty.
ListPage list_page(const ListViews& views, ListKey key, std::uint64_t offset, std::uint64_t limit);

std::optional<ListCounts> list_count(const ListViews& views, ListKey key);
const std::vector<std::uint32_t>* list_slots(const ListViews& views, ListKey key);

}  // namespace vantrel::mail
