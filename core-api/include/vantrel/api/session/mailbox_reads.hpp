#pragma once
// Small reads of the mailbox index and the "mail_item" rows, as store-job bodies for
// `mail::engine_job`. Only `conversation_of_item_job` reads the store and can fail.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/api/session/send_jobs.hpp"

namespace vantrel::api {

inline constexpr std::uint8_t kUnknownItemKind = 255;

// The conversation of the item whose "mail_item" row reads; none without a row or for a row that
// does not decode (its decrypted buffer is wiped over its capacity either way).
struct ConversationOfItemJob {
  proto::Id16 id{};
  JobResult<std::optional<proto::Id16>> operator()(mail::MailState& state, store::Store& store,
                                                   const mail::StoreJobEnv&) const;
};
ConversationOfItemJob conversation_of_item_job(const proto::Id16& id);

// The kind byte (0 received, 1 sent, 2 draft, 3 imported), 255 for an unknown id.
struct ItemKindJob {
  proto::Id16 id{};
  JobResult<std::uint8_t> operator()(mail::MailState& state, store::Store&,
                                     const mail::StoreJobEnv&) const;
};
ItemKindJob item_kind_job(const proto::Id16& id);

// Whether the item is sent mail; none for an unknown id.
struct ItemIsSentJob {
  proto::Id16 id{};
  JobResult<std::optional<bool>> operator()(mail::MailState& state, store::Store&,
                                            const mail::StoreJobEnv&) const;
};
ItemIsSentJob item_is_sent_job(const proto::Id16& id);

// Whom the item's content can be fetched from: a received item's sender (false), or for sent
// mail the given peer (true); none for drafts, imports, unknown ids and senderless items.
struct FetchSourceJob {
  std::string peer;
  proto::Id16 id{};
  JobResult<std::optional<std::pair<std::string, bool>>> operator()(mail::MailState& state,
                                                                    store::Store&,
                                                                    const mail::StoreJobEnv&) const;
};
FetchSourceJob fetch_source_job(std::string peer, const proto::Id16& id);

// The item's reference list; none for an unknown id.
using ItemIdListJob = ReplyReferencesJob;
ItemIdListJob item_id_list_job(const proto::Id16& id);

// The received items of the inbox, in ascending id order.
struct InboxReceivedIdsJob {
  JobResult<std::vector<proto::Id16>> operator()(mail::MailState& state, store::Store&,
                                                 const mail::StoreJobEnv&) const;
};
InboxReceivedIdsJob inbox_received_ids_job();

// The member ids of a conversation in stored order; empty for an unknown conversation.
struct ConversationMembersJob {
  proto::Id16 conversation{};
  JobResult<std::vector<proto::Id16>> operator()(mail::MailState& state, store::Store&,
                                                 const mail::StoreJobEnv&) const;
};
ConversationMembersJob conversation_members_job(const proto::Id16& conversation);

// (id, kind) of the unread members of a conversation; for an id that names none, the one unread
// item of that id (or nothing).
struct ConversationUnreadJob {
  proto::Id16 id{};
  JobResult<std::vector<std::pair<proto::Id16, std::uint8_t>>> operator()(
      mail::MailState& state, store::Store&, const mail::StoreJobEnv&) const;
};
ConversationUnreadJob conversation_unread_job(const proto::Id16& id);

}  // namespace vantrel::api
