#include "vantrel/mail/delivery/mail_store_jobs.hpp"

#include <algorithm>
#include <utility>

namespace vantrel::mail {

namespace {

DeliveryError attachment_store(MailStoreError e) {
  return {delivery_error::AttachmentStore{std::move(e)}};
}

template <class T>
JobResult<T> from_store(store::StoreResult<T> r) {
  if (!r) return std::unexpected(DeliveryError::storage(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace

JobResult<void> put_inbox_record_job(store::Store& store, const proto::MessageRecord& record) {
  return from_store(put_inbox_record(store, record));
}

JobResult<void> refresh_content_complete_job(MailState& state, store::Store& store,
                                             const Id16& message_id) {
  auto loaded = load_message_record(state.mailbox, store, message_id);
  if (!loaded) return std::unexpected(DeliveryError::storage(std::move(loaded.error())));
  if (!loaded->has_value()) return {};
  proto::MessageRecord& record = **loaded;
  const std::size_t n = judged_attachments(record);
  // Counts that differ leave an attachment without its item (or an item without its
  // attachment): not complete, whatever the others hold.
  bool complete = record.content.attachments.size() == record.attachment_items.size();
  if (n == 0 && complete && record.content_complete) return {};
  for (std::size_t i = 0; i < n; ++i) {
    const store::ItemId item{record.attachment_items[i]};
    auto tracker = mailbox_item_load(store, item, record.content.attachments[i]);
    if (!tracker) return std::unexpected(attachment_store(std::move(tracker.error())));
    complete = complete && all_chunks_done(*tracker);
  }
  if (complete == record.content_complete) return {};
  record.content_complete = complete;
  return from_store(store_inbox_record(state.mailbox, store, record));
}

JobResult<FetchPlan> plan_fetch_job(MailState& state, store::Store& store,
                                    const FetchPlanInput& input) {
  return from_store(plan_fetch(state.mailbox, store, input));
}

JobResult<std::uint64_t> count_incomplete_job(MailState& state, store::Store& store,
                                              bool all_attachments, std::uint64_t now) {
  return from_store(count_incomplete(state.mailbox, store, all_attachments, now));
}

JobResult<std::optional<crypto::SecretBytes>> serve_chunk_job(store::Store& store,
                                                              const ServedChunkMap& served,
                                                              const proto::Digest32& digest) {
  auto found = served.find(digest);
  if (found == served.end()) return std::nullopt;
  auto chunk = read_chunk(store, found->second.first, found->second.second);
  if (!chunk) return std::unexpected(attachment_store(std::move(chunk.error())));
  if (!chunk->has_value() || (*chunk)->record.digest != digest) return std::nullopt;
  return crypto::SecretBytes((*chunk)->bytes.begin(), (*chunk)->bytes.end());
}

JobResult<ChunkTracker> open_receive_state_job(store::Store& store, const store::ItemId& item,
                                               const proto::AttachmentRef& attachment) {
  auto tracker = mailbox_item_load(store, item, attachment);
  if (!tracker) return std::unexpected(attachment_store(std::move(tracker.error())));
  return std::move(*tracker);
}

JobResult<AcceptChunkOutcome> accept_chunk_job(store::Store& store,
                                               std::vector<ChunkTracker> states,
                                               const proto::Digest32& digest,
                                               proto::ByteView chunk) {
  AcceptChunkOutcome out;
  for (ChunkTracker& s : states) {
    if (!chunk_wanted(s, digest)) continue;
    auto check = mailbox_chunk_check(s, store, digest, chunk);
    if (!check) return std::unexpected(attachment_store(std::move(check.error())));
    if (*check == ChunkCheck::Refused) out.too_many_mismatches = chunk_rejections(s, digest) >= 4;
  }
  out.still_needed = std::any_of(states.begin(), states.end(),
                                 [&](const ChunkTracker& s) { return chunk_wanted(s, digest); });
  out.states = std::move(states);
  return out;
}

JobResult<CheckChunkOutcome> check_chunk_job(store::Store& store, ChunkTracker state,
                                             const proto::Digest32& digest, proto::ByteView chunk) {
  auto check = mailbox_chunk_check(state, store, digest, chunk);
  if (!check) return std::unexpected(attachment_store(std::move(check.error())));
  const std::uint32_t mismatches = chunk_rejections(state, digest);
  return CheckChunkOutcome{std::move(state), *check, mismatches};
}

}  // namespace vantrel::mail
