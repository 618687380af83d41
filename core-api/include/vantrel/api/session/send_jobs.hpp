#pragma once
// The send path's store jobs: bodies for `mail::engine_job` (the mail state and the store held
// for the body's run). Each answers a `mail::DeliveryError` for a failure of the store itself;
// the attachment job also answers the kind of a refused attachment.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/sealing/attachment_stream.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/mail/message_content.hpp"

namespace vantrel::api {

template <class T>
using JobResult = std::expected<T, mail::DeliveryError>;

// The references of the message replied to, or none when the mailbox does not know it.
struct ReplyReferencesJob {
  proto::Id16 reply_to{};
  JobResult<std::optional<std::vector<proto::Id16>>> operator()(mail::MailState& state,
                                                                store::Store&,
                                                                const mail::StoreJobEnv&) const;
};
ReplyReferencesJob reply_references_job(const proto::Id16& reply_to);

// An attachment stored under its own new item: the item, its descriptor and the message's
// budget with the attachment counted.
struct StoredAttachment {
  store::ItemId item{};
  proto::AttachmentRef descriptor;
  crypto::AttachmentBudget budget;
};
using AttachmentOutcome = std::expected<StoredAttachment, proto::ErrorKind>;

// A new item (its own transaction), then the content sealed as an attachment stream into its
// "attachment_chunk" rows, chunk by chunk, reading one chunk ahead so that the last one is
// flagged. Refused before any byte is read: a full budget (attachment_too_large), a name over
// 255 bytes or a media type over 127 bytes (invalid_draft); refused while reading: over the
// budget's file limit (attachment_too_large). Any failure after the item was made deletes it
// again; the content buffer is wiped on every path.
struct StoreAttachmentJob {
  crypto::SecretBytes content;
  std::string name;
  std::string mime_type;
  crypto::AttachmentBudget budget;
  JobResult<AttachmentOutcome> operator()(mail::MailState& state, store::Store& store,
                                          const mail::StoreJobEnv&);
};
StoreAttachmentJob store_attachment_job(crypto::SecretBytes content, std::string name,
                                        std::string mime_type, crypto::AttachmentBudget budget);

// The retention step: the id taken out of the mailbox's id sets, then one commit (the retention
// record written only when it changed). Its answer is the mailbox change. With `queued`, the
// message the draft was queued as: a draft marked as a support message has it filed in Support
// as well (marked while it waits in the outbox, moved once it is sent).
struct MailboxMetaRemoveJob {
  proto::Id16 id{};
  std::uint64_t now = 0;
  std::optional<proto::Id16> queued;
  JobResult<mail::MailboxCommitResult> operator()(mail::MailState& state, store::Store& store,
                                                  const mail::StoreJobEnv&) const;
};
MailboxMetaRemoveJob mailbox_meta_remove_job(const proto::Id16& id, std::uint64_t now,
                                             std::optional<proto::Id16> queued = std::nullopt);

// Present when the mailbox holds the message or the outbox holds an entry for it.
struct MessagePresentJob {
  proto::Id16 id{};
  JobResult<bool> operator()(mail::MailState& state, store::Store&, const mail::StoreJobEnv&) const;
};
MessagePresentJob message_present_job(const proto::Id16& id);

// Whether the mailbox still knows the item.
struct RelatedItemExistsJob {
  proto::Id16 id{};
  JobResult<bool> operator()(mail::MailState& state, store::Store&, const mail::StoreJobEnv&) const;
};
RelatedItemExistsJob related_item_exists_job(const proto::Id16& id);

// The drafts' rows written through `apply_draft_changes`; answers the attachment-index updates
// (id, new index) of the drafts it saved.
struct DraftsSaveJob {
  std::vector<records::DraftChange> changes;
  std::optional<proto::ContactGroups> groups;
  JobResult<std::vector<std::pair<proto::Id16, records::AttachmentIndex>>> operator()(
      mail::MailState& state, store::Store& store, const mail::StoreJobEnv&);
};
DraftsSaveJob drafts_save_job(std::vector<records::DraftChange> changes,
                              std::optional<proto::ContactGroups> groups = std::nullopt);

}  // namespace vantrel::api
