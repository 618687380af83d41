/*
 * Wraps mailbox, outbox and chunk operations as jobs with one result type, so a failure in the
 * store, the mail layer or an attachment comes back as the matching DeliveryError variant. The
 * jobs work directly on the MailState and Store they are given and take no lock of their own here.
 * Reading an outgoing envelope has two halves: locating it needs the state and the store, while
 * reading it needs just what the first half returned. The chunk jobs take their trackers by value
 * and hand back the updated ones, so a caller must go on with the returned copies.
 */
#include "vantrel/mail/delivery/mail_store_jobs.hpp"

#include <algorithm>
#include <utility>

#include "outbox_envelope_jobs.hpp"

namespace vantrel::mail {

namespace {

DeliveryError attachment_store(MailStoreError e) {
  return {delivery_error::AttachmentStore{std::move(e)}};
}

// The job's result of an operation's, its failure turned into the job's variant by `as`.
template <class T, class E, class As>
JobResult<T> job_result(std::expected<T, E>&& r, As&& as) {
  if (!r) return std::unexpected(as(std::move(r.error())));
  // A void operation has no value to move out, so its success is an empty result, and the other
  // branch is not compiled for it.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

template <class T>
JobResult<T> from_store(store::StoreResult<T> r) {
  return job_result(std::move(r), DeliveryError::storage);
}
template <class T>
JobResult<T> from_mail(MailResult<T> r) {
  return job_result(std::move(r), DeliveryError::mail);
}

}  // namespace

// Takes no MailState, so the mailbox held in memory is not updated by this job.
JobResult<void> put_inbox_record_job(store::Store& store, const proto::MessageRecord& record) {
  return from_store(put_inbox_record(store, record));
}

// Recomputes content_complete from the chunk trackers and writes the record back only when the
// flag changes. A message without a record counts as success, since there is nothing to refresh.
JobResult<void> refresh_content_complete_job(MailState& state, store::Store& store,
                                             const Id16& message_id) {
  auto loaded = load_message_record(state.mailbox, store, message_id);
  if (!loaded) return std::unexpected(DeliveryError::storage(std::move(loaded.error())));
  if (!loaded->has_value()) return {};
  proto::MessageRecord& record = **loaded;
  // n indexes both attachment_items and attachments below, so it must not exceed the shorter of
  // the two lists.
  const std::size_t n = judged_attachments(record);
  // Counts that differ leave an attachment without its item (or an item without its
  // attachment): not complete, whatever the others hold.
  bool complete = record.content.attachments.size() == record.attachment_items.size();
  // Nothing to judge and the flag already set means no work. With two attachments but one item,
  // complete starts out false, so this exit is not taken and a flag that was set can still be
  // cleared.
  if (n == 0 && complete && record.content_complete) return {};
  for (std::size_t i = 0; i < n; ++i) {
    const store::ItemId item{record.attachment_items[i]};
    // Trackers are loaded even after one has proved incomplete, so a load failure in a later
    // attachment still fails the job and leaves the flag as it was.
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

// Looks the digest up among the chunks offered in served. An empty result means the chunk is not
// held, which the asker can be told; an error is kept for failures of the store itself.
JobResult<std::optional<crypto::SecretBytes>> serve_chunk_job(store::Store& store,
                                                              const ServedChunkMap& served,
                                                              const proto::Digest32& digest) {
  auto found = served.find(digest);
  if (found == served.end()) return std::nullopt;
  auto chunk = read_chunk(store, found->second.first, found->second.second);
  // Stored bytes that no longer hash to their record's digest are not held: the asker is told
  // it is missing rather than the exchange failing.
  if (!chunk && chunk.error().kind == MailStoreError::Kind::ChunkMismatch) return std::nullopt;
  if (!chunk) return std::unexpected(attachment_store(std::move(chunk.error())));
  // The place noted in served may hold no chunk, or one recorded under another digest. Comparing
  // with the record keeps bytes from being sent in answer to a digest they do not belong to.
  if (!chunk->has_value() || (*chunk)->record.digest != digest) return std::nullopt;
  return std::move((*chunk)->bytes);
}

JobResult<ChunkTracker> open_receive_state_job(store::Store& store, const store::ItemId& item,
                                               const proto::AttachmentRef& attachment) {
  auto tracker = mailbox_item_load(store, item, attachment);
  if (!tracker) return std::unexpected(attachment_store(std::move(tracker.error())));
  return std::move(*tracker);
}

// The trackers come back in the order of the attachments passed in, so a caller can pair them by
// index. One failed load discards those already loaded.
JobResult<std::vector<ChunkTracker>> load_attachments_job(
    store::Store& store,
    std::span<const std::pair<proto::AttachmentRef, store::ItemId>> attachments) {
  std::vector<ChunkTracker> out;
  out.reserve(attachments.size());
  for (const auto& [ref, item] : attachments) {
    auto tracker = mailbox_item_load(store, item, ref);
    if (!tracker) return std::unexpected(attachment_store(std::move(tracker.error())));
    out.push_back(std::move(*tracker));
  }
  return out;
}

// Offers one received chunk to each attachment still waiting for its digest, since the same
// content can occur in several of them. On an error the trackers moved in are dropped and not
// returned.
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
  // Asked once the chunk has been offered to the trackers, and before states is moved into the
  // result, because the moved-from vector would no longer have the trackers to ask.
  out.still_needed = std::any_of(states.begin(), states.end(),
                                 [&](const ChunkTracker& s) { return chunk_wanted(s, digest); });
  out.states = std::move(states);
  return out;
}

JobResult<CheckChunkOutcome> check_chunk_job(store::Store& store, ChunkTracker state,
                                             const proto::Digest32& digest, proto::ByteView chunk) {
  auto check = mailbox_chunk_check(state, store, digest, chunk);
  if (!check) return std::unexpected(attachment_store(std::move(check.error())));
  // Read into a local first: the braces below are evaluated left to right, so state would already
  // be moved from by the time the count was taken.
  const std::uint32_t mismatches = chunk_rejections(state, digest);
  return CheckChunkOutcome{std::move(state), *check, mismatches};
}

JobResult<std::optional<proto::RecipientStatus>> device_delivery_job(
    MailState& state, store::Store& store, const Id16& message_id, std::uint32_t index,
    const proto::DeviceId& device, std::uint64_t time) {
  return from_mail(
      outbox_record_device_delivery(state.outbox, store, message_id, index, device, time));
}

namespace {

// A device's delivery as recorded, then the sent copy filed when the record made the recipient
// delivered.
JobResult<std::optional<proto::RecipientStatus>> filed_when_delivered(
    MailState& state, store::Store& store, const Id16& message_id, std::uint64_t now_secs,
    MailResult<std::optional<proto::RecipientStatus>> recorded) {
  if (!recorded) return std::unexpected(DeliveryError::mail(std::move(recorded.error())));
  if (recorded->has_value()) {
    // The outbox has recorded the delivery by now. If the filing fails, the job reports an error
    // although that record was made, so an error here does not mean the delivery went unrecorded.
    auto filed = commit_outbox_filing(state.mailbox, store, message_id, now_secs);
    if (!filed) return std::unexpected(DeliveryError::storage(std::move(filed.error().store)));
  }
  return std::move(*recorded);
}

}  // namespace

// Unlike device_delivery_job, this also files the sent copy. The two times have separate uses:
// time goes into the delivery record, now_secs to the filing.
JobResult<std::optional<proto::RecipientStatus>> device_delivery_filing_job(
    MailState& state, store::Store& store, const Id16& message_id, std::uint32_t index,
    const proto::DeviceId& device, std::uint64_t time, std::uint64_t now_secs) {
  return filed_when_delivered(
      state, store, message_id, now_secs,
      outbox_record_device_delivery(state.outbox, store, message_id, index, device, time));
}

// Follows the same path as device_delivery_filing_job, but starts from a receipt, whose peer and
// confirmed devices are passed on to the outbox.
JobResult<std::optional<proto::RecipientStatus>> receipt_filing_job(
    MailState& state, store::Store& store, const Id16& message_id, std::uint32_t index,
    const proto::DeviceId& device, std::uint64_t at, std::uint64_t now_secs, std::string_view peer,
    std::span<const proto::DeviceId> confirmed) {
  return filed_when_delivered(state, store, message_id, now_secs,
                              outbox_record_device_receipt(state.outbox, store, message_id, index,
                                                           device, at, peer, confirmed));
}

JobResult<std::vector<std::string>> cancel_recipient_job(MailState& state, store::Store& store,
                                                         const Id16& message_id,
                                                         std::string_view address) {
  return from_mail(outbox_record_progress(state.outbox, store, message_id, address));
}

JobResult<void> peer_reach_complete_job(MailState& state, store::Store& store,
                                        std::string_view peer,
                                        std::span<const proto::DeviceId> confirmed) {
  return from_mail(peer_reach_complete(state.outbox, store, peer, confirmed));
}

JobResult<std::optional<std::pair<std::string, proto::RecipientStatus>>> outbox_mark_read_job(
    MailState& state, store::Store& store, const Id16& message_id, const proto::DeviceId& device,
    std::uint64_t at) {
  // With read receipts switched off, the answer is "no change" and not an error.
  // receive_read_receipt tests the same setting, so it ends such a receipt as applied instead of
  // failing the stream and having it sent again.
  if (!state.mailbox.privacy.read_receipts) return std::nullopt;
  return from_mail(outbox_mark_read(state.outbox, store, message_id, device, at));
}

JobResult<bool> outbox_set_state_job(MailState& state, store::Store& store, const Id16& message_id,
                                     std::uint32_t index, const proto::RecipientStatus& status) {
  return from_mail(outbox_set_recipient_state(state.outbox, store, message_id, index, status));
}

JobResult<LocatedOutboxEnvelope> locate_outbox_envelope_job(const MailState& state,
                                                            store::Store& store,
                                                            const Id16& message_id) {
  auto located = locate_outbox_envelope(state.outbox, store, message_id);
  if (!located) return std::unexpected(DeliveryError::mail(std::move(located.error())));
  // The chunk count starts at 1 and keeps that value if the outbox has no entry for the message.
  LocatedOutboxEnvelope out{std::move(*located), outbox_attachments(state.outbox, message_id), 1};
  if (auto it = state.outbox.find(message_id); it != state.outbox.end()) {
    // The floor of 1 spares users of the count a zero: a recorded 0 becomes 1, while a recorded 7
    // stays 7.
    out.total_chunks = std::max<std::uint64_t>(it->second.record.total_chunks, 1);
  }
  return out;
}

// Uses up the located envelope and touches neither state nor store, so it can run apart from the
// job that did the locating.
JobResult<OutboxEnvelopeValue> read_outbox_envelope_job(LocatedOutboxEnvelope&& located) {
  auto envelope = read_outbox_envelope(std::move(located.envelope));
  if (!envelope) return std::unexpected(DeliveryError::mail(std::move(envelope.error())));
  return OutboxEnvelopeValue{std::move(*envelope), std::move(located.attachments),
                             located.total_chunks};
}

// Copies out what wait_queued_durable needs, so the wait itself can happen without the mail state.
// A message not in the outbox gets commit number 0.
QueuedCommit queued_commit_job(const MailState& state, const store::Store& store,
                               const Id16& message_id) {
  const auto it = state.outbox.find(message_id);
  return {store.group_commit, it == state.outbox.end() ? 0 : it->second.queued_commit};
}

// Blocks on the store's wait. The sense is the reverse of the JobResult functions: an empty return
// is success, and a value is the error.
std::optional<DeliveryError> wait_queued_durable(const QueuedCommit& queued) {
  auto synced = store::wait_durable(queued.group, queued.commit);
  if (synced) return std::nullopt;
  return DeliveryError::mail(MailStoreError(std::move(synced.error())));
}

// Runs both halves in one call, for a caller that does not need to separate the lookup from the
// reading.
JobResult<OutboxEnvelopeValue> outbox_envelope_job(MailState& state, store::Store& store,
                                                   const Id16& message_id) {
  auto located = locate_outbox_envelope_job(state, store, message_id);
  if (!located) return std::unexpected(std::move(located.error()));
  return read_outbox_envelope_job(std::move(*located));
}

// An unknown message, an entry without a content key and an index past the recorded reaches all
// answer false, so the caller cannot tell them from a device that has not been reached.
bool device_reached_job(const MailState& state, const Id16& message_id, std::uint32_t index,
                        const proto::DeviceId& device) {
  auto it = state.outbox.find(message_id);
  if (it == state.outbox.end() || !it->second.record.content_key) return false;
  if (index >= it->second.reaches.size()) return false;
  const auto& devices = it->second.reaches[index].devices;
  return std::find(devices.begin(), devices.end(), device) != devices.end();
}

std::vector<FanoutItem> peer_fanout_job(const MailState& state, std::string_view peer) {
  return peer_fanout_pending(state.outbox, peer);
}

void outbox_forget_job(MailState& state, std::span<const Id16> message_ids) {
  for (const Id16& id : message_ids) outbox_forget(state.outbox, id);
}

// Returns a copy of the version vector, which later changes to the state do not alter; the result
// is empty when there is no sync state.
std::optional<sync::VersionVector> sync_clock_snapshot_job(const MailState& state) {
  if (!state.sync) return std::nullopt;
  return state.sync->vector;
}

}  // namespace vantrel::mail
