/*
 * Pulls missing attachment chunks over one delivery stream. Store jobs load a ChunkTracker for
 * each attachment, the missing digests go out in Want frames, and the answers are read back
 * strictly in the order asked. Each chunk that arrives passes through a store job that returns the
 * updated tracker. Inbound mode pulls all attachments together and treats a missing chunk as an
 * error; otherwise they go one by one and a missing chunk only leaves the outcome incomplete.
 */
#include "vantrel/mail/delivery/chunk_pull.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <set>

#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/mail_store_jobs.hpp"

namespace vantrel::mail {
namespace {

using proto::Digest32;
using PullResult = std::expected<PullOutcome, DeliveryError>;

DeliveryError chunk_failure(MailStoreError::Kind kind) {
  return {delivery_error::AttachmentStore{MailStoreError::of(kind)}};
}

// Orders digests by their raw bytes, only so that they can be kept in a std::set.
struct DigestLess {
  bool operator()(const Digest32& a, const Digest32& b) const noexcept {
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
  }
};

// A digest moves from pending to outstanding when it is asked for and leaves outstanding just
// before its answer is read. The order of outstanding is the order in which answers are expected.
struct PullQueues {
  std::deque<Digest32> pending;
  std::deque<Digest32> outstanding;
  std::size_t batch = 1;
};

// Writes `Want` frames of up to B digests from the front of the pending queue while fewer than
// 2B digests are outstanding.
rt::awaitable<std::expected<void, DeliveryError>> send_wants(DeliveryStream& stream,
                                                             PullQueues& q) {
  // With a batch of 4 and 12 pending, two frames go out at first (8 outstanding). After one answer
  // 7 are left, which is below 8, so the last 4 follow and 11 are outstanding.
  while (q.outstanding.size() < 2 * q.batch && !q.pending.empty()) {
    const std::size_t n = std::min(q.pending.size(), q.batch);
    const auto first = q.pending.begin();
    const auto last = first + static_cast<std::ptrdiff_t>(n);
    std::vector<Digest32> ids(first, last);
    // Copied to outstanding before the erase, which invalidates both iterators.
    q.outstanding.insert(q.outstanding.end(), first, last);
    q.pending.erase(first, last);
    auto frame = proto::want_frame(std::move(ids));
    if (!frame) co_return std::unexpected(DeliveryError{delivery_error::Codec{frame.error()}});
    auto written = co_await write_delivery_frame(stream, *frame);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  co_return std::expected<void, DeliveryError>{};
}

// The answer for the oldest outstanding digest: its copy, or none for `Missing`. Any other frame
// is UnexpectedFrame.
rt::awaitable<std::expected<std::optional<proto::FetchBlob>, DeliveryError>> read_answer(
    DeliveryStream& stream, const Digest32& expected) {
  using Answer = std::expected<std::optional<proto::FetchBlob>, DeliveryError>;
  auto frame = co_await read_delivery_frame(stream);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  if (auto* fetch = std::get_if<proto::DeliveryFrame::Fetch>(&frame->kind)) {
    // The id must equal the digest at the head of the queue, so a copy of a chunk asked for later
    // is refused as well.
    if (auto* blob = std::get_if<proto::FetchBlob>(&fetch->item.item);
        blob && blob->id == expected) {
      co_return Answer{std::move(*blob)};
    }
    if (auto* missing = std::get_if<proto::FetchMissing>(&fetch->item.item);
        missing && missing->id == expected) {
      co_return Answer{std::nullopt};
    }
  }
  co_return std::unexpected(DeliveryError{delivery_error::UnexpectedFrame{}});
}

// Loads one tracker per attachment, in a store job, with the chunks already done marked.
rt::awaitable<std::expected<std::vector<ChunkTracker>, DeliveryError>> prepare(
    EngineHandle engine, std::vector<PullAttachment> attachments) {
  auto job = [attachments = std::move(attachments)](MailState&, store::Store& st,
                                                    const StoreJobEnv&) {
    return load_attachments_job(st, attachments);
  };
  co_return co_await engine_job(std::move(engine), std::move(job));
}

rt::awaitable<PullResult> pull_inbound(EngineHandle engine, DeliveryStream& stream,
                                       std::vector<PullAttachment> attachments) {
  auto prepared = co_await prepare(engine, std::move(attachments));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  std::vector<ChunkTracker> states = std::move(*prepared);

  PullQueues q;
  q.batch = static_cast<std::size_t>(chunk_batch_of(engine->config));
  std::set<Digest32, DigestLess> queued;
  for (const ChunkTracker& s : states) {
    const auto& digests = s.descriptor.chunks.items();
    // The shorter length bounds the index, so neither list is read past its end.
    const std::size_t n = std::min(digests.size(), s.done.size());
    for (std::size_t i = 0; i < n; ++i) {
      // A chunk shared by several attachments is asked for once; accept_chunk_job gets all
      // trackers, so one copy can serve them all.
      if (!s.done[i] && queued.insert(digests[i]).second) q.pending.push_back(digests[i]);
    }
  }

  for (;;) {
    auto sent = co_await send_wants(stream, q);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // Nothing is left to ask for or to wait for, so the end frame tells the peer that the pull is
    // over. The error returns below do not send it.
    if (q.outstanding.empty()) {
      const proto::DeliveryFrame end = proto::delivery_end();
      auto written = co_await write_delivery_frame(stream, end);
      if (!written) co_return std::unexpected(std::move(written.error()));
      co_return PullOutcome{true};
    }
    const Digest32 digest = q.outstanding.front();
    q.outstanding.pop_front();
    auto answer = co_await read_answer(stream, digest);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!answer->has_value())
      co_return std::unexpected(chunk_failure(MailStoreError::Kind::NotAvailable));

    // The trackers move into the job and come back in its result, so this loop must not touch them
    // in between. The lambda is mutable because a const capture would be copied instead of moved.
    auto job = [states = std::move(states), digest, blob = std::move(**answer)](
                   MailState&, store::Store& st, const StoreJobEnv&) mutable {
      return accept_chunk_job(st, std::move(states), digest, blob.data.view());
    };
    auto accepted = co_await engine_job(engine, std::move(job));
    if (!accepted) co_return std::unexpected(std::move(accepted.error()));
    states = std::move(accepted->states);
    if (accepted->too_many_mismatches) {
      co_return std::unexpected(chunk_failure(MailStoreError::Kind::ChunkMismatch));
    }
    // A chunk still needed after its answer goes to the back of the queue, and the next send_wants
    // asks for it again.
    if (accepted->still_needed) q.pending.push_back(digest);
  }
}

// Pulls a single attachment and writes no end frame, so the same stream can serve the next one.
rt::awaitable<PullResult> pull_one_fetched(EngineHandle engine, DeliveryStream& stream,
                                           PullAttachment attachment) {
  std::vector<PullAttachment> one;
  one.push_back(std::move(attachment));
  auto prepared = co_await prepare(engine, std::move(one));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  ChunkTracker state = std::move(prepared->front());

  PullQueues q;
  q.batch = static_cast<std::size_t>(chunk_batch_of(engine->config));
  {
    const auto& digests = state.descriptor.chunks.items();
    const std::size_t n = std::min(digests.size(), state.done.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (!state.done[i]) q.pending.push_back(digests[i]);
    }
  }

  bool stopped = false;  // a `Missing` came: nothing more is asked
  for (;;) {
    if (!stopped) {
      auto sent = co_await send_wants(stream, q);
      if (!sent) co_return std::unexpected(std::move(sent.error()));
    }
    // Reached when all is answered, or after a Missing once the earlier requests have drained. The
    // result is then read from the tracker, not assumed.
    if (q.outstanding.empty()) co_return PullOutcome{all_chunks_done(state)};
    const Digest32 digest = q.outstanding.front();
    q.outstanding.pop_front();
    auto answer = co_await read_answer(stream, digest);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (!answer->has_value()) {
      stopped = true;
      // Digests not yet asked for are dropped, but those outstanding are still read: their answers
      // are on the way and would otherwise be taken for answers to the next attachment.
      q.pending.clear();
      continue;
    }

    auto job = [state = std::move(state), digest, blob = std::move(**answer)](
                   MailState&, store::Store& st, const StoreJobEnv&) mutable {
      return check_chunk_job(st, std::move(state), digest, blob.data.view());
    };
    auto checked = co_await engine_job(engine, std::move(job));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    state = std::move(checked->state);
    if (checked->result == ChunkCheck::Refused) {
      // Three mismatches are tolerated, each with a new request; the fourth fails the pull.
      if (checked->mismatches >= 4) {
        co_return std::unexpected(chunk_failure(MailStoreError::Kind::ChunkMismatch));
      }
      if (!stopped) q.pending.push_back(digest);
    }
  }
}

}  // namespace

rt::awaitable<std::expected<PullOutcome, DeliveryError>> pull_attachment_chunks(
    EngineHandle engine, DeliveryStream& stream, PullMode mode,
    std::vector<PullAttachment> attachments) {
  if (mode == PullMode::Inbound) {
    co_return co_await pull_inbound(std::move(engine), stream, std::move(attachments));
  }
  PullOutcome outcome;
  for (PullAttachment& a : attachments) {
    auto one = co_await pull_one_fetched(engine, stream, std::move(a));
    if (!one) co_return std::unexpected(std::move(one.error()));
    // One incomplete attachment makes the whole outcome incomplete, yet the ones after it are
    // still pulled. An error, by contrast, ends the loop at once.
    outcome.complete = outcome.complete && one->complete;
  }
  co_return outcome;
}

}  // namespace vantrel::mail
