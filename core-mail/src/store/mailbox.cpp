/*
 * Keeps the in-memory index of mail items, split into shards by the first byte of the item id.
 * Copies of a mailbox share shards and metadata through shared pointers, and a writer clones a
 * shared part before changing it. Removals and metadata writes are also noted in the pending
 * changes, which a later commit stores. The rest builds items from message content and groups them
 * into conversations.
 */
#include "vantrel/mail/store/mailbox.hpp"

#include <utility>

#include "vantrel/mail/mailbox/item_actions.hpp"

namespace vantrel::mail {

namespace {

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept {
  // Compares against the remaining room, since a + b itself could wrap: UINT64_MAX - 1 plus 5
  // gives UINT64_MAX.
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

Mailbox new_mailbox(proto::MailboxMeta meta, std::vector<proto::MailItem> items) {
  Mailbox m;
  for (auto& shard : m.shards) shard = std::make_shared<MailShard>();
  m.meta = std::make_shared<proto::MailboxMeta>(std::move(meta));
  for (auto& item : items) {
    // Copied out first because the item is moved from in the next statement. When two items have
    // the same id, the later one wins and the count rises once.
    const Id16 id = item.id;
    auto [it, inserted] = m.shards[id[0]]->insert_or_assign(id, std::move(item));
    (void)it;
    if (inserted) m.count = add_saturating(m.count, 1);
  }
  return m;
}

const proto::MailItem* mailbox_find(const Mailbox& mailbox, const Id16& id) noexcept {
  const auto& shard = mailbox.shards[id[0]];
  if (!shard) return nullptr;
  auto it = shard->find(id);
  return it == shard->end() ? nullptr : &it->second;
}

// The reference is good for this write only: a mailbox copy made afterwards shares the shard
// again, so ask anew before each change.
MailShard& shard_for_write(Mailbox& mailbox, std::uint8_t shard) {
  auto& slot = mailbox.shards[shard];
  if (!slot) {
    slot = std::make_shared<MailShard>();
  } else if (slot.use_count() > 1) {
    // Other copies of the mailbox share it: they keep the old one.
    slot = std::make_shared<MailShard>(*slot);
  }
  return *slot;
}

void mailbox_index_insert(Mailbox& mailbox, proto::MailItem item) {
  index_item(mailbox, std::move(item));
}

// Takes the given ids out of the index and returns those that were present. The refs stay, because
// the commit needs them to delete the stored rows.
std::vector<Id16> mailbox_range(Mailbox& mailbox, std::span<const Id16> ids) {
  std::vector<Id16> removed;
  for (const Id16& id : ids) {
    // Checked before asking for a writable shard, so an unknown or repeated id does not clone one.
    if (mailbox_find(mailbox, id) == nullptr) continue;
    auto& shard = shard_for_write(mailbox, id[0]);
    auto node = shard.extract(id);
    if (mailbox.count > 0) --mailbox.count;
    // A removed item must not also be written as changed.
    mailbox.pending.changed.erase(id);
    mailbox.pending.removed.insert_or_assign(id, std::move(node.mapped()));
    removed.push_back(id);
  }
  if (!removed.empty()) {
    mailbox.threads.reset();
    mailbox.views.reset();
  }
  return removed;
}

const proto::MailboxMeta& meta_of(const Mailbox& mailbox) {
  static const proto::MailboxMeta empty;
  return mailbox.meta ? *mailbox.meta : empty;
}

proto::MailboxMeta& meta_for_write(Mailbox& mailbox) {
  if (!mailbox.meta) {
    mailbox.meta = std::make_shared<proto::MailboxMeta>();
  } else if (mailbox.meta.use_count() > 1) {
    mailbox.meta = std::make_shared<proto::MailboxMeta>(*mailbox.meta);
  }
  // Set on every call, even if the caller then changes nothing, so the next commit rewrites the
  // metadata row.
  mailbox.pending.meta_dirty = true;
  return *mailbox.meta;
}

proto::MailItem new_mail_item(const proto::MessageContent& content,
                              const proto::MessageRecord& record, std::uint64_t time,
                              std::span<const proto::AttachmentRef> attachments,
                              proto::MailOrigin origin) {
  proto::MailItem item;
  item.id = record.message_id;
  item.message_id = content.message_id;
  item.in_reply_to = content.in_reply_to;
  item.references.assign(content.references.begin(), content.references.end());
  item.date = content.time;
  item.origin = origin;
  item.folder = proto::initial_folder(origin);
  item.read = origin != proto::MailOrigin::Received;
  item.has_attachments = !attachments.empty();
  std::uint64_t size = 0;
  size = add_saturating(size, content.subject.size());
  size = add_saturating(size, content.html_body.size());
  size = add_saturating(size, content.text_body.size());
  for (const auto& a : attachments) size = add_saturating(size, a.size);
  item.size = size;
  if (origin == proto::MailOrigin::Received) item.sender = std::string(record.sender.view());
  if (content.options.disappear_after_secs) {
    // Counts from the time argument, not from the content's own time: 1000 with 60 seconds expires
    // at 1060.
    item.expires_at = add_saturating(time, *content.options.disappear_after_secs);
  }
  return item;
}

// The first reference wins, then the replied-to id, then the message itself. A reply with
// references [A, B] lands in A, as does A, which has neither.
Id16 conversation_id_of(const std::optional<Id16>& in_reply_to, std::span<const Id16> references,
                        const Id16& own_id) {
  if (!references.empty()) return references.front();
  if (in_reply_to) return *in_reply_to;
  return own_id;
}

Id16 conversation_id_of(const proto::MessageContent& content) {
  return conversation_id_of(content.in_reply_to, content.references.items(), content.message_id);
}

Id16 conversation_id_of(const proto::MailItem& item) {
  return conversation_id_of(item.in_reply_to, item.references, item.message_id);
}

// Scans every shard and stops at the first match that f accepts; an f that always returns false
// visits the whole conversation. It must not alter the shards being walked.
bool find_conversation_item(const Mailbox& mailbox, const Id16& conversation_id,
                            const std::function<bool(const proto::MailItem&)>& f) {
  for (const auto& shard : mailbox.shards) {
    if (!shard) continue;
    for (const auto& [id, item] : *shard) {
      if (conversation_id_of(item) == conversation_id && f(item)) return true;
    }
  }
  return false;
}

bool conversation_has_other_author(const Mailbox& mailbox, const Id16& conversation_id,
                                   std::string_view sender) {
  return find_conversation_item(mailbox, conversation_id, [sender](const proto::MailItem& item) {
    // An item without a sender, such as one new_mail_item built for a message that was not
    // received, counts as another author.
    return !item.sender || *item.sender != sender;
  });
}

}  // namespace vantrel::mail
