/*
 * Carries the winning values of the sync log over into the local mailbox, the counterpart of the
 * recorder's comparison. For an item it starts from the local copy or, failing that, from the
 * synced meta, lays each stored key over it, and stores the outcome only if something changed.
 * Retention rules and recipient progress are passed on to their own handlers, with an absent value
 * or result given its own meaning.
 */
#include "vantrel/mail/sync/synced_items.hpp"

#include <utility>
#include <variant>

#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/mailbox/retention_rules.hpp"
#include "vantrel/mail/store/outbox_progress.hpp"
#include "vantrel/sync/merge.hpp"

namespace vantrel::mail {

namespace {

namespace skey = sync::key;
namespace change = sync::change;

// The winning body of one of the item's keys, when it is of kind C.
template <class C>
const C* item_key_body(const sync::SyncState& state, const std::set<sync::SyncKey>* keys,
                       const sync::SyncKey& key, sync::SyncOpRef& hold) {
  // The body returned lies inside the op that hold refers to, so it is valid only until hold is
  // reused. When the key is not indexed, hold keeps its earlier content.
  if (keys == nullptr || !keys->contains(key)) return nullptr;
  hold = sync::sync_state_get(state, key);
  return hold ? std::get_if<C>(&hold->change()) : nullptr;
}

bool same_folder(const proto::FolderRef& a, const proto::FolderRef& b) noexcept {
  if (a.number != b.number) return false;
  // The node tells user folders apart and is ignored for all others.
  return a.number != proto::FolderRef::kUser || a.node == b.node;
}

bool same_previous(const std::optional<proto::FolderRef>& a,
                   const std::optional<proto::FolderRef>& b) noexcept {
  if (a.has_value() != b.has_value()) return false;
  return !a || same_folder(*a, *b);
}

// Must cover every field that apply_synced_item_state can set; a field missing here would have its
// change dropped whenever nothing else differs.
bool items_equal(const proto::MailItem& a, const proto::MailItem& b) {
  return a.read == b.read && a.starred == b.starred && a.pinned == b.pinned && a.kept == b.kept &&
         same_folder(a.folder, b.folder) && same_previous(a.previous_folder, b.previous_folder) &&
         a.labels == b.labels && a.snoozed_until == b.snoozed_until && a.read_at == b.read_at &&
         a.expires_at == b.expires_at && a.sender == b.sender && a.references == b.references &&
         a.message_id == b.message_id && a.in_reply_to == b.in_reply_to && a.date == b.date &&
         a.origin == b.origin && a.size == b.size && a.has_attachments == b.has_attachments;
}

// Leaves has_attachments and size alone, so an item already held locally keeps its own values;
// item_from_meta takes them from the meta for new items.
void take_meta_fields(proto::MailItem& item, const change::ItemMeta& meta) {
  item.message_id = meta.message_id;
  item.in_reply_to = meta.in_reply_to;
  item.references = meta.references.items();
  item.date = meta.date;
  item.origin = static_cast<proto::MailOrigin>(static_cast<std::uint32_t>(meta.origin));
  item.sender =
      meta.sender ? std::optional<std::string>(std::string(meta.sender->view())) : std::nullopt;
  item.expires_at = meta.expires_at;
}

proto::MailItem item_from_meta(const change::ItemMeta& meta) {
  proto::MailItem item;
  item.id = meta.item_id;
  take_meta_fields(item, meta);
  item.has_attachments = meta.has_attachments;
  item.size = meta.size;
  item.folder = default_folder(item.origin);
  // Same default as compare_item uses when no Read flag is stored: sent items start read, received
  // ones unread.
  item.read = item.origin != proto::MailOrigin::Received;
  return item;
}

}  // namespace

proto::FolderRef mailbox_folder_of(const sync::FolderRef& folder) noexcept {
  if (const auto* user = std::get_if<sync::folder::User>(&folder)) {
    return proto::FolderRef::user(user->id);
  }
  // The variant's position serves as the folder number, so the order of alternatives in
  // sync::FolderRef must match the numbering of proto::FolderRef.
  return proto::FolderRef::of(static_cast<std::uint32_t>(folder.index()));
}

bool apply_synced_item_state(Mailbox& mailbox, const sync::SyncState& state, const Id16& id) {
  const auto indexed = state.map_index.find(id);
  const std::set<sync::SyncKey>* keys =
      indexed == state.map_index.end() ? nullptr : &indexed->second;
  sync::SyncOpRef hold;
  const auto* meta = item_key_body<change::ItemMeta>(state, keys, skey::ItemMeta{id}, hold);
  // A second reference keeps the meta's op alive, since hold is overwritten by the lookups below.
  const sync::SyncOpRef meta_hold = hold;
  const proto::MailItem* local = mailbox_find(mailbox, id);
  // Flags, folder or labels alone cannot create an item; without a local copy, the meta is
  // required.
  if (local == nullptr && meta == nullptr) return false;

  proto::MailItem item;
  if (local == nullptr) {
    item = item_from_meta(*meta);
  } else {
    item = *local;
    if (meta != nullptr) take_meta_fields(item, *meta);
  }
  for (const sync::FlagKind f : {sync::FlagKind::Read, sync::FlagKind::Starred,
                                 sync::FlagKind::Pinned, sync::FlagKind::Kept}) {
    const auto* flag = item_key_body<change::ItemFlag>(state, keys, skey::ItemFlag{id, f}, hold);
    // A flag with no stored op keeps the value from the local copy or the new item's default.
    if (flag == nullptr) continue;
    switch (f) {
      case sync::FlagKind::Read:
        item.read = flag->value;
        break;
      case sync::FlagKind::Starred:
        item.starred = flag->value;
        break;
      case sync::FlagKind::Pinned:
        item.pinned = flag->value;
        break;
      case sync::FlagKind::Kept:
        item.kept = flag->value;
        break;
    }
  }
  if (const auto* folder =
          item_key_body<change::ItemFolder>(state, keys, skey::ItemFolder{id}, hold)) {
    item.folder = mailbox_folder_of(folder->folder);
    item.previous_folder =
        folder->previous ? std::optional<proto::FolderRef>(mailbox_folder_of(*folder->previous))
                         : std::nullopt;
  }
  if (const auto* labels =
          item_key_body<change::ItemLabels>(state, keys, skey::ItemLabels{id}, hold)) {
    item.labels = std::set<std::uint32_t>(labels->labels.begin(), labels->labels.end());
  }
  if (const auto* snooze =
          item_key_body<change::ItemSnooze>(state, keys, skey::ItemSnooze{id}, hold)) {
    item.snoozed_until = snooze->until;
  }
  // The key's presence is enough and its body is not read. This comes after the meta so that a
  // removal overrides attachments the meta still claims.
  if (keys != nullptr && keys->contains(sync::SyncKey{skey::ItemAttachmentsRemoved{id}})) {
    item.has_attachments = false;
  }
  // An unchanged item is neither stored nor reported. The local pointer leads into the mailbox, so
  // its last use has to come before put_item.
  if (local != nullptr && items_equal(item, *local)) return false;
  put_item(mailbox, std::move(item));
  return true;
}

void apply_synced_retention_rule(RetentionState& retention, std::uint32_t rule_id,
                                 std::optional<proto::ByteView> value) {
  // An absent value means the rule was deleted, which is how stage_retention records it.
  if (!value) {
    apply_retention_op(retention, RetentionDelete{rule_id});
    return;
  }
  auto entry = proto::decode_versioned<proto::RetentionEntry>(*value);
  // A value that cannot be decoded is ignored, and the rule held locally stays as it was.
  if (!entry) return;
  apply_retention_op(retention, RetentionUpsert{rule_id, std::move(entry->rule), entry->enabled});
}

MailResult<std::optional<RecipientProgress>> apply_recipient_progress(
    store::Store& store, Mailbox& mailbox, OutboxMap& outbox, const Id16& message_id,
    std::string_view recipient, const proto::DeviceId& device, std::uint64_t at,
    std::uint64_t now) {
  auto replayed =
      mailbox_node_store(store, mailbox, outbox, message_id, recipient, device, at, now);
  if (!replayed) return std::unexpected(std::move(replayed.error()));
  // An empty inner result is a success with no progress to report, kept apart from the error
  // returned above.
  if (!*replayed) return std::optional<RecipientProgress>{};
  return std::optional<RecipientProgress>(
      RecipientProgress{std::move((*replayed)->first), std::move((*replayed)->second)});
}

}  // namespace vantrel::mail
