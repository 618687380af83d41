#pragma once
// Changing and listing the mailbox's items. Every change is made in the item's shard (copied on
// write), noted in the pending sets the next commit writes (changed and removed kept disjoint),
// and followed by the derived indexes, which are kept up to date or left unbuilt for a rebuild on
// next read. The expiry lookup is the store's `next_expiry`.

#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "vantrel/mail/mailbox/list_views.hpp"
#include "vantrel/mail/mailbox/thread_index.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/proto/base/error_kind.hpp"

namespace vantrel::mail {

// Whether the item came otherwise than by import (imported mail is shown as not verified).
bool not_imported(const proto::MailItem& item) noexcept;

// The folder an item of that origin belongs in by default: received inbox, sent sent, draft
// drafts, imported archive.
proto::FolderRef default_folder(proto::MailOrigin origin) noexcept;

// One change applied to each selected item.
struct ItemAction {
  enum class Kind : std::uint8_t {
    SetRead = 0,
    SetStarred = 1,
    SetPinned = 2,
    SetKept = 3,
    AddLabel = 4,
    RemoveLabel = 5,
    Move = 6,
    Archive = 7,
    Trash = 8,
    Restore = 9,
    Snooze = 10,
    Unsnooze = 11,
  };
  Kind kind = Kind::SetRead;
  bool flag = false;        // kinds 0 to 3
  std::uint32_t label = 0;  // kinds 4 and 5
  proto::FolderRef folder;  // kind 6
  std::uint64_t until = 0;  // kind 10

  static ItemAction set(Kind k, bool on) { return {k, on, 0, {}, 0}; }
  static ItemAction label_action(Kind k, std::uint32_t l) { return {k, false, l, {}, 0}; }
  static ItemAction move(proto::FolderRef f) { return {Kind::Move, false, 0, f, 0}; }
  static ItemAction of(Kind k) { return {k, false, 0, {}, 0}; }
  static ItemAction snooze(std::uint64_t t) { return {Kind::Snooze, false, 0, {}, t}; }
};

template <class T>
using ItemResult = std::expected<T, proto::ErrorKind>;

// Applies the action to each known id (unknown ones are passed over); answers how many items
// changed. The target is checked first: a missing label or user folder is not_found, a move to
// drafts or outbox invalid_setting, and nothing changes.
ItemResult<std::uint64_t> apply_item_action(Mailbox& mailbox, std::span<const Id16> ids,
                                            const ItemAction& action);

// Marks the unread ones read, with `read_at` set to `now` where it is none; answers how many.
std::uint64_t mark_read_at(Mailbox& mailbox, std::span<const Id16> ids, std::uint64_t now);

// Inserts or replaces the item and notes it changed; `index_item` does the same without noting
// (the store has written the item itself).
void put_item(Mailbox& mailbox, proto::MailItem item);
void index_item(Mailbox& mailbox, proto::MailItem item);

// Stores a changed copy of an item already in the mailbox and notes it changed; the caller then
// refreshes the views (`refresh_views`).
void write_item(Mailbox& mailbox, proto::MailItem item);

// A new draft (filed in drafts, read, with that message id), or the stored item with its date and
// reply target replaced.
void record_draft(Mailbox& mailbox, const Id16& id, const Id16& message_id, std::uint64_t date,
                  std::optional<Id16> in_reply_to);

// Removes the ids the mailbox holds (noted removed); answers them, in the given order.
std::vector<Id16> remove_items(Mailbox& mailbox, std::span<const Id16> ids);

// Every item snoozed until `now` or earlier comes back unread; answers the ids, in id order.
std::vector<Id16> wake_snoozed(Mailbox& mailbox, std::uint64_t now);

bool mark_attachments_removed(Mailbox& mailbox, const Id16& id);

// Marks a draft or outbox item as a support message (filed in support once sent): not_found,
// or invalid_setting for an item in another folder.
ItemResult<void> mark_support_message(Mailbox& mailbox, const Id16& id);

// The one filing rule of a sent message: an outbox item goes to sent, or to support when it was
// marked as a support message; any other item stays. False for an unknown id.
bool file_sent_message(Mailbox& mailbox, const Id16& id);

// Brings the list views up to date after the listed items changed (when both cells are built).
void refresh_views(Mailbox& mailbox, std::span<const Id16> ids);

// Every entry of a folder's or a label's list, in list order.
std::vector<ConversationEntry> folder_list(Mailbox& mailbox, const proto::FolderRef& folder);
std::vector<ConversationEntry> label_list(Mailbox& mailbox, std::uint32_t label);
ListPage mailbox_list_page(Mailbox& mailbox, ListKey key, std::uint64_t offset,
                           std::uint64_t limit);
// (0, 0) for a list that holds nothing.
ListCounts mailbox_list_counts(Mailbox& mailbox, ListKey key);
std::optional<ConversationEntry> mailbox_map_get(Mailbox& mailbox, const Id16& thread_id);

// All items in ascending id order (shard by shard); good while the mailbox does not change.
class MailboxItems {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = proto::MailItem;
    using difference_type = std::ptrdiff_t;
    using pointer = const proto::MailItem*;
    using reference = const proto::MailItem&;
    iterator() = default;
    iterator(const Mailbox* box, std::size_t shard);
    reference operator*() const { return at_->second; }
    pointer operator->() const { return &at_->second; }
    iterator& operator++();
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.shard_ == b.shard_ && (a.shard_ == kMailboxShards || a.at_ == b.at_);
    }

   private:
    void settle();
    const Mailbox* box_ = nullptr;
    std::size_t shard_ = kMailboxShards;
    MailShard::const_iterator at_{};
  };
  explicit MailboxItems(const Mailbox& box) : box_(&box) {}
  iterator begin() const { return iterator(box_, 0); }
  iterator end() const { return iterator(box_, kMailboxShards); }

 private:
  const Mailbox* box_;
};
inline MailboxItems mailbox_items_iter(const Mailbox& mailbox) { return MailboxItems(mailbox); }

}  // namespace vantrel::mail
