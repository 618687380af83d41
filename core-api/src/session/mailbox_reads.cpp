/*
 * Answers questions about mail items and conversations with small jobs that run against the mail
 * state. Single items are looked up in the mailbox, and conversations through members_of, which
 * reads the thread index; ConversationOfItemJob starts from the stored row instead. An id that is
 * not found is no error: the job answers with an empty value or, for the kind, with
 * kUnknownItemKind.
 */
#include "vantrel/api/session/mailbox_reads.hpp"

#include "vantrel/mail/mailbox/thread_index.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/proto/mail/mail_item.hpp"

namespace vantrel::api {

namespace {

// The enum's own number is the answer, so renumbering MailOrigin changes what callers receive.
std::uint8_t kind_of(const proto::MailItem& item) { return static_cast<std::uint8_t>(item.origin); }

// The pointer leads into the thread index and is null for an unknown conversation. Use or copy the
// list before anything can change the index.
const std::vector<proto::Id16>* members_of(mail::Mailbox& mailbox, const proto::Id16& id) {
  const mail::ThreadIndex& index = mail::thread_index(mailbox);
  auto it = index.thread_members.find(id);
  return it == index.thread_members.end() ? nullptr : &it->second;
}

}  // namespace

JobResult<std::optional<proto::Id16>> ConversationOfItemJob::operator()(
    mail::MailState& state, store::Store& store, const mail::StoreJobEnv&) const {
  auto row = store::store_get_row(store, mail::tables::kMailItem.name, id);
  if (!row) return std::unexpected(mail::DeliveryError::storage(std::move(row.error())));
  if (!*row) return std::optional<proto::Id16>{};
  // The payload's buffer zeroes its whole allocation when it goes, decoded or not.
  auto record = proto::decode_mail_record_bounded((*row)->payload);
  // Dropping the row here ends the payload's life before the lookup, and on the undecodable path
  // as well. Nothing below may refer to the payload.
  row->reset();
  // A row that cannot be decoded gets the same empty answer as a missing one, so callers cannot
  // tell them apart.
  if (!record) return std::optional<proto::Id16>{};
  return mail::thread_of(state.mailbox, record->item.id);
}

ConversationOfItemJob conversation_of_item_job(const proto::Id16& id) {
  return ConversationOfItemJob{id};
}

JobResult<std::uint8_t> ItemKindJob::operator()(mail::MailState& state, store::Store&,
                                                const mail::StoreJobEnv&) const {
  const proto::MailItem* item = mail::mailbox_find(state.mailbox, id);
  return item == nullptr ? kUnknownItemKind : kind_of(*item);
}

ItemKindJob item_kind_job(const proto::Id16& id) { return ItemKindJob{id}; }

JobResult<std::optional<bool>> ItemIsSentJob::operator()(mail::MailState& state, store::Store&,
                                                         const mail::StoreJobEnv&) const {
  const proto::MailItem* item = mail::mailbox_find(state.mailbox, id);
  // Empty means the item is unknown, which differs from false for a known item that was not sent.
  if (item == nullptr) return std::optional<bool>{};
  return std::optional<bool>(item->origin == proto::MailOrigin::Sent);
}

ItemIsSentJob item_is_sent_job(const proto::Id16& id) { return ItemIsSentJob{id}; }

JobResult<std::optional<std::pair<std::string, bool>>> FetchSourceJob::operator()(
    mail::MailState& state, store::Store&, const mail::StoreJobEnv&) const {
  using Answer = std::optional<std::pair<std::string, bool>>;
  const proto::MailItem* item = mail::mailbox_find(state.mailbox, id);
  if (item == nullptr) return Answer{};
  // The flag tells whose name is given: false goes with the item's own sender, true with the peer
  // stored in the job. An origin without a case of its own lands in the default branch and is
  // attributed to the peer.
  switch (item->origin) {
    case proto::MailOrigin::Draft:
    case proto::MailOrigin::Imported:
      return Answer{};
    case proto::MailOrigin::Received:
      if (!item->sender) return Answer{};
      return Answer(std::pair<std::string, bool>(*item->sender, false));
    default:
      return Answer(std::pair<std::string, bool>(peer, true));
  }
}

FetchSourceJob fetch_source_job(std::string peer, const proto::Id16& id) {
  return FetchSourceJob{std::move(peer), id};
}

ItemIdListJob item_id_list_job(const proto::Id16& id) { return reply_references_job(id); }

JobResult<std::vector<proto::Id16>> InboxReceivedIdsJob::operator()(
    mail::MailState& state, store::Store&, const mail::StoreJobEnv&) const {
  std::vector<proto::Id16> out;
  for (const auto& shard : state.mailbox.shards) {
    // A shard slot can be null and is then skipped. Ids are collected shard by shard, so the
    // result has no order by date.
    if (!shard) continue;
    for (const auto& [id, item] : *shard) {
      if (item.folder.number == proto::FolderRef::kInbox &&
          item.origin == proto::MailOrigin::Received) {
        out.push_back(id);
      }
    }
  }
  return out;
}

InboxReceivedIdsJob inbox_received_ids_job() { return {}; }

JobResult<std::vector<proto::Id16>> ConversationMembersJob::operator()(
    mail::MailState& state, store::Store&, const mail::StoreJobEnv&) const {
  const auto* members = members_of(state.mailbox, conversation);
  return members == nullptr ? std::vector<proto::Id16>{} : *members;
}

ConversationMembersJob conversation_members_job(const proto::Id16& conversation) {
  return ConversationMembersJob{conversation};
}

JobResult<std::vector<std::pair<proto::Id16, std::uint8_t>>> ConversationUnreadJob::operator()(
    mail::MailState& state, store::Store&, const mail::StoreJobEnv&) const {
  std::vector<std::pair<proto::Id16, std::uint8_t>> out;
  // The id is tried as a conversation first and as a single item only if that fails. A
  // conversation with one unread member, one read and one gone from the mailbox gives one pair,
  // and a fully read conversation gives an empty list without trying the second way.
  if (const auto* members = members_of(state.mailbox, id)) {
    for (const proto::Id16& m : *members) {
      const proto::MailItem* item = mail::mailbox_find(state.mailbox, m);
      if (item == nullptr || item->read) continue;
      out.emplace_back(m, kind_of(*item));
    }
    return out;
  }
  const proto::MailItem* item = mail::mailbox_find(state.mailbox, id);
  if (item != nullptr && !item->read) out.emplace_back(id, kind_of(*item));
  return out;
}

ConversationUnreadJob conversation_unread_job(const proto::Id16& id) {
  return ConversationUnreadJob{id};
}

}  // namespace vantrel::api
