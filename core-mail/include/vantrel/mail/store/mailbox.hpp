#pragma once
// The in-memory mailbox: the index of every message's `MailItem`, split into 256 shards by the
// first byte of the item id, each shard an ordered map behind a shared pointer, so that copying a
// mailbox shares every shard and the first change to a shared shard copies that shard alone. The
// mailbox also keeps what the mail store needs per message (`MailStoreRef`), the pending change
// sets the next commit writes, the meta (shared, copied on first write), the retention state, the
// privacy settings, the mail-state item, the last attachment sweep and the sync change journal,
// and two derived indexes (the conversations and the list views, mailbox/), each built on first
// read and dropped by every removal.
//
// A mailbox is changed only by store jobs, under the mail-state lock, after the transaction that
// changed its rows committed.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/proto/mail/mail_item.hpp"
#include "vantrel/proto/mail/mailbox_meta.hpp"
#include "vantrel/proto/mail/message_content.hpp"
#include "vantrel/store/item_id.hpp"

namespace vantrel::mail {

using proto::Id16;

inline constexpr std::size_t kMailboxShards = 256;

// Bytewise id order (the order of std::less on the bytes), as two big-endian 64-bit words.
struct Id16Less {
  bool operator()(const Id16& a, const Id16& b) const noexcept {
    std::uint64_t a0 = 0, b0 = 0, a1 = 0, b1 = 0;
    std::memcpy(&a0, a.data(), 8);
    std::memcpy(&b0, b.data(), 8);
    if (a0 != b0) return __builtin_bswap64(a0) < __builtin_bswap64(b0);
    std::memcpy(&a1, a.data() + 8, 8);
    std::memcpy(&b1, b.data() + 8, 8);
    return __builtin_bswap64(a1) < __builtin_bswap64(b1);
  }
};

using MailShard = std::map<Id16, proto::MailItem, Id16Less>;

struct ThreadIndex;  // mailbox/thread_index.hpp
struct ListViews;    // mailbox/list_views.hpp

// What the mail store keeps per stored message: its attachment items, the delete key of a
// received message (its sender's address), the item that owns its rows and its content id.
struct MailStoreRef {
  std::vector<store::ItemId> attachments;
  std::optional<std::string> delete_key;
  store::ItemId item;
  std::optional<Id16> content_id;
  friend bool operator==(const MailStoreRef&, const MailStoreRef&) = default;
};

// The retention state: the stored record and what is kept in memory only (set by the hold policy
// and the spam setting; absent or false after an open).
struct RetentionState {
  proto::RetentionRecord record;
  std::optional<std::uint64_t> trash_age;  // seconds
  bool hold_all = false;
  bool spam_purge = false;
  std::uint64_t spam_purge_age = 0;  // seconds
  friend bool operator==(const RetentionState&, const RetentionState&) = default;
};

// What the next commit writes: items changed or removed since the last one, and the meta. A
// removed item is kept until the commit, which puts it back into the index when it is held.
struct PendingChanges {
  std::set<Id16, Id16Less> changed;
  std::map<Id16, proto::MailItem, Id16Less> removed;
  bool meta_dirty = false;
  friend bool operator==(const PendingChanges&, const PendingChanges&) = default;
};

// What the sync recorder takes after a job: collected only while it is on.
struct ChangeJournal {
  bool on = false;
  std::set<Id16> changed;
  std::vector<Id16> removed;
  bool meta_changed = false;
  bool retention_changed = false;
  bool privacy_changed = false;
  friend bool operator==(const ChangeJournal&, const ChangeJournal&) = default;
};

struct Mailbox {
  std::array<std::shared_ptr<MailShard>, kMailboxShards> shards;
  std::uint64_t count = 0;
  PendingChanges pending;
  std::shared_ptr<proto::MailboxMeta> meta;  // shared with copies: write through meta_for_write
  std::map<Id16, MailStoreRef> refs;
  RetentionState retention;
  proto::MailPrivacy privacy;
  store::ItemId mail_state_item;
  std::optional<std::uint64_t> last_attachment_sweep;
  ChangeJournal journal;
  // Derived from the items, shared with copies and copied before a change; null = unbuilt.
  std::shared_ptr<const ThreadIndex> threads;
  std::shared_ptr<const ListViews> views;
};

// A mailbox of 256 empty shards holding `items` (a repeated id replaces the earlier item and is
// counted once); nothing pending, the journal off.
Mailbox new_mailbox(proto::MailboxMeta meta, std::vector<proto::MailItem> items);

// The item of that id, or null. The pointer is good until the mailbox's shard next changes.
const proto::MailItem* mailbox_find(const Mailbox& mailbox, const Id16& id) noexcept;

// The shard of an id's first byte, made private to this mailbox first when it is shared.
MailShard& shard_for_write(Mailbox& mailbox, std::uint8_t shard);

// Puts one item into its shard (replacing one of the same id); a new id raises the count. The
// derived indexes follow (`index_item`, mailbox/item_actions.hpp).
void mailbox_index_insert(Mailbox& mailbox, proto::MailItem item);

// Takes each listed id the index holds out of its shard, moves it from the pending changed set to
// the pending removed set and lowers the count; answers the ids it removed, in list order. When
// it removed any, both derived indexes are left unbuilt.
std::vector<Id16> mailbox_range(Mailbox& mailbox, std::span<const Id16> ids);

// The meta, made private to this mailbox first when it is shared, and marked dirty.
proto::MailboxMeta& meta_for_write(Mailbox& mailbox);
// The meta to read: an empty one when the mailbox has none yet.
const proto::MailboxMeta& meta_of(const Mailbox& mailbox);

// The entry of a new message: ids, reply and references, date and expiry from its content and
// record, the folder its origin starts in, read for every origin but received, the attachment
// flag and the saturated size of bodies and attachments, and the sender's address (its delete
// key) on a received message only.
proto::MailItem new_mail_item(const proto::MessageContent& content,
                              const proto::MessageRecord& record, std::uint64_t time,
                              std::span<const proto::AttachmentRef> attachments,
                              proto::MailOrigin origin);

// The id of a message's conversation, the same on every side that holds the message: the first of
// its references (the conversation's first message, as a reply lists them oldest first), else the
// message it answers, else its own id (the content's message id: it starts the conversation).
Id16 conversation_id_of(const std::optional<Id16>& in_reply_to, std::span<const Id16> references,
                        const Id16& own_id);
Id16 conversation_id_of(const proto::MessageContent& content);
Id16 conversation_id_of(const proto::MailItem& item);

// Calls `f` with each item of that conversation, in shard order, until it answers true; the
// answer is whether it did. A scan of the whole mailbox, which ends at that item.
bool find_conversation_item(const Mailbox& mailbox, const Id16& conversation_id,
                            const std::function<bool(const proto::MailItem&)>& f);

// Whether the mailbox holds an item of that conversation whose sender is absent (this account's
// own) or another address than `sender`. A scan of the whole mailbox.
bool conversation_has_other_author(const Mailbox& mailbox, const Id16& conversation_id,
                                   std::string_view sender);

}  // namespace vantrel::mail
