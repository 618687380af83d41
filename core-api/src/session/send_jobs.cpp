#include "vantrel/api/session/send_jobs.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/store/chunks.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mailbox.hpp"

namespace vantrel::api {

namespace {

using mail::DeliveryError;

// Writes each sealed chunk as its "attachment_chunk" row; keeps the store's error.
class ChunkRowWriter final : public crypto::ChunkSink {
 public:
  ChunkRowWriter(store::Store& store, const store::ItemId& item) : store_(store), item_(item) {}
  std::expected<void, int> put(const crypto::SealedChunk& chunk) override {
    const proto::Digest32 digest =
        chunk.digest != nullptr ? *chunk.digest : crypto::blake3_hash(chunk.sealed);
    auto stored = mail::store_attachment_chunk(store_, item_, chunk.index, digest, chunk.sealed);
    if (!stored) {
      error_ = std::move(stored.error());
      return std::unexpected(1);
    }
    return {};
  }
  std::optional<store::StoreError>& error() noexcept { return error_; }

 private:
  store::Store& store_;
  store::ItemId item_;
  std::optional<store::StoreError> error_;
};

proto::ErrorKind stream_error_kind(const crypto::StreamError& e) {
  switch (e.kind) {
    case crypto::StreamError::Kind::TooManyAttachments:
    case crypto::StreamError::Kind::AttachmentTooLarge:
      return proto::ErrorKind::AttachmentTooLarge;
    case crypto::StreamError::Kind::FieldTooLong:
      return proto::ErrorKind::InvalidDraft;
    case crypto::StreamError::Kind::Crypto:
      return proto::ErrorKind::CryptoFailed;
    case crypto::StreamError::Kind::Source:
    case crypto::StreamError::Kind::Sink:
      return proto::ErrorKind::StorageFailed;
  }
  return proto::ErrorKind::Internal;
}

}  // namespace

JobResult<std::optional<std::vector<proto::Id16>>> ReplyReferencesJob::operator()(
    mail::MailState& state, store::Store&, const mail::StoreJobEnv&) const {
  const proto::MailItem* item = mail::mailbox_find(state.mailbox, reply_to);
  if (item == nullptr) return std::optional<std::vector<proto::Id16>>{};
  return std::optional<std::vector<proto::Id16>>{item->references};
}

ReplyReferencesJob reply_references_job(const proto::Id16& reply_to) {
  return ReplyReferencesJob{reply_to};
}

JobResult<AttachmentOutcome> StoreAttachmentJob::operator()(mail::MailState&, store::Store& store,
                                                            const mail::StoreJobEnv&) {
  // The content is wiped when this job's buffer goes, whatever happens below; the source wipes
  // it as soon as the sealing ends.
  crypto::SecretBytes held = std::move(content);
  auto item = store::store_create_item_txn(store);
  if (!item) return std::unexpected(DeliveryError::storage(std::move(item.error())));
  ChunkRowWriter sink(store, *item);
  crypto::SpanSource source(std::span<std::uint8_t>(held.data(), held.size()), true);
  crypto::AttachmentBudget working = budget;
  auto sealed = crypto::seal_attachment_file(sink, source, name, mime_type, working);
  std::optional<AttachmentOutcome> refused;
  std::optional<DeliveryError> failed;
  StoredAttachment out;
  if (!sealed) {
    if (sink.error()) {
      failed = DeliveryError::storage(std::move(*sink.error()));
    } else {
      refused = std::unexpected(stream_error_kind(sealed.error()));
    }
  } else {
    out.item = *item;
    auto n = proto::BoundedString<proto::kAttachmentNameMaxLen>::copy(sealed->name);
    auto m = proto::BoundedString<proto::kAttachmentMimeMaxLen>::copy(sealed->mime_type);
    auto c = proto::BoundedList<proto::Digest32, proto::kAttachmentMaxChunks>::from(
        sealed->chunk_digests);
    if (!n || !m || !c) {
      refused = std::unexpected(proto::ErrorKind::InvalidDraft);
    } else {
      out.descriptor.name = std::move(*n);
      out.descriptor.mime = std::move(*m);
      out.descriptor.chunks = std::move(*c);
      out.descriptor.size = sealed->size;
      std::copy_n(sealed->key.data(), 32, out.descriptor.attachment_key.begin());
      out.descriptor.plaintext_digest = sealed->digest;
      out.budget = working;
    }
  }
  if (refused || failed) {
    const store::ItemId ids[] = {*item};
    if (auto d = store::delete_items(store, ids); !d && !failed) {
      failed = DeliveryError::storage(std::move(d.error()));
    }
    if (failed) return std::unexpected(std::move(*failed));
    return std::move(*refused);
  }
  return AttachmentOutcome(std::move(out));
}

StoreAttachmentJob store_attachment_job(crypto::SecretBytes content, std::string name,
                                        std::string mime_type, crypto::AttachmentBudget budget) {
  return StoreAttachmentJob{std::move(content), std::move(name), std::move(mime_type), budget};
}

namespace {
// A support draft's message goes where the draft was filed: Support.
void file_queued_like_draft(mail::Mailbox& mailbox, const proto::Id16& draft,
                            const proto::Id16& queued) {
  const auto support = proto::FolderRef::of(proto::FolderRef::kSupport);
  const proto::MailItem* d = mail::mailbox_find(mailbox, draft);
  if (d == nullptr || (d->folder != support && d->previous_folder != support)) return;
  const proto::MailItem* q = mail::mailbox_find(mailbox, queued);
  if (q == nullptr) return;
  if (q->folder.number == proto::FolderRef::kOutbox) {
    (void)mail::mark_support_message(mailbox, queued);
  } else if (q->folder.number == proto::FolderRef::kSent) {
    (void)mail::apply_item_action(mailbox, {&queued, 1}, mail::ItemAction::move(support));
  }
}
}  // namespace

JobResult<mail::MailboxCommitResult> MailboxMetaRemoveJob::operator()(
    mail::MailState& state, store::Store& store, const mail::StoreJobEnv&) const {
  const proto::Id16 ids[] = {id};
  auto committed =
      mail::commit_retention_change(state.mailbox, store, now, [&](mail::Mailbox& mailbox) {
        if (queued) file_queued_like_draft(mailbox, id, *queued);
        mail::mailbox_range(mailbox, ids);
      });
  if (!committed) return std::unexpected(DeliveryError::mail(std::move(committed.error())));
  return std::move(*committed);
}

MailboxMetaRemoveJob mailbox_meta_remove_job(const proto::Id16& id, std::uint64_t now,
                                             std::optional<proto::Id16> queued) {
  return MailboxMetaRemoveJob{id, now, queued};
}

JobResult<bool> MessagePresentJob::operator()(mail::MailState& state, store::Store&,
                                              const mail::StoreJobEnv&) const {
  if (mail::mailbox_find(state.mailbox, id) != nullptr) return true;
  return state.outbox.find(id) != state.outbox.end();
}

MessagePresentJob message_present_job(const proto::Id16& id) { return MessagePresentJob{id}; }

JobResult<bool> RelatedItemExistsJob::operator()(mail::MailState& state, store::Store&,
                                                 const mail::StoreJobEnv&) const {
  return mail::mailbox_find(state.mailbox, id) != nullptr;
}

RelatedItemExistsJob related_item_exists_job(const proto::Id16& id) {
  return RelatedItemExistsJob{id};
}

JobResult<std::vector<std::pair<proto::Id16, records::AttachmentIndex>>> DraftsSaveJob::operator()(
    mail::MailState&, store::Store& store, const mail::StoreJobEnv&) {
  auto applied = records::apply_draft_changes(store, std::move(changes), groups);
  if (!applied) return std::unexpected(DeliveryError::storage(std::move(applied.error())));
  std::vector<std::pair<proto::Id16, records::AttachmentIndex>> updates;
  for (auto& r : *applied) {
    if (r.blobs) updates.emplace_back(r.draft_id, std::move(*r.blobs));
  }
  return updates;
}

DraftsSaveJob drafts_save_job(std::vector<records::DraftChange> changes,
                              std::optional<proto::ContactGroups> groups) {
  return DraftsSaveJob{std::move(changes), std::move(groups)};
}

}  // namespace vantrel::api
