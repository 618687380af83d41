#pragma once
// The archive copy task: delivers the queued archive copies to the organisation's archive node
// and takes each off the queue once the node's signed acknowledgement checks out. One task at a
// time, started on demand by `archive_state_reset`; a request while a pass runs makes it run one
// more. A pass goes through a snapshot of the queue in order of sequence number: each copy is
// loaded (gone from the store: taken off the queue silently), passed over when it was made for
// another organisation, and sent on one new stream of the one cached connection to the node
// (`Copy`, then the sealed content in 1 MiB `Chunk`s), whose one reply must be a valid `Ack`.
// Copies are loaded a batch per store job; the acknowledged copies of a batch are confirmed in
// one transaction and then taken off the queue, also when the pass fails on a later copy of the
// batch. A copy acknowledged but not yet confirmed when the process ends is sent again.
// Any failure ends the pass; failed passes are retried after a jittered exponential delay, which
// the delivery loop watches (`archive_copy_due`).
//
// Locks: the task state, the queue, the binding slot, the cached connection and the peer tables
// are each taken for a copy or a swap only, one at a time, never across a wait.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "vantrel/mail/delivery/delivery_error.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/mail/store/archive_copies.hpp"
#include "vantrel/net/endpoint.hpp"

namespace vantrel::mail {

// After a failed first dial the proof is presented once, then the node is opened up to five
// times, 250 ms apart.
inline constexpr std::size_t kArchiveOpensAfterProof = 5;
inline constexpr std::chrono::milliseconds kArchiveReopenPause{250};
// A pass reads the queued copies in batches of this many per store job, or fewer once their
// sealed bytes reach the byte bound (a batch always holds one).
inline constexpr std::size_t kArchiveLoadBatch = 32;
inline constexpr std::uint64_t kArchiveLoadBatchBytes = 4u << 20;

// Writes `Copy(header)` and then `sealed` in chunks of at most 1 MiB (none for empty content).
rt::awaitable<std::expected<void, DeliveryError>> send_archive_copy(
    DeliveryStream& stream, const proto::ArchiveCopy& header, proto::ByteView sealed);

// The node's one reply to a copy: an `Ack` that `verify_archive_ack` accepts for `header` under
// `card`; BadReceipt for one it refuses, Refused{reason} for a `Refusal`, UnexpectedFrame for a
// `Copy` or `Chunk`; the read's own StreamEnded, Timeout or Transport.
rt::awaitable<std::expected<proto::ArchiveAck, DeliveryError>> await_archive_ack(
    DeliveryStream& stream, const proto::ArchiveNodeCard& card, const proto::ArchiveCopy& header);

// One pass as described above. Success also without a binding or with an empty queue.
rt::awaitable<std::expected<void, DeliveryError>> archive_copy_pass(EngineHandle engine);

// Passes until one ends with no further request, then the end-of-task bookkeeping: attempts and
// the retry deadline after each pass, the delivery loop woken at the end.
rt::awaitable<void> archive_copy_task(EngineHandle engine);

// The task's consecutive failed passes and retry deadline, read under its lock.
struct ArchiveCopyStatus {
  bool running = false;
  std::uint32_t attempts = 0;
  std::optional<Instant> retry_at;
};
ArchiveCopyStatus archive_copy_status(DeliveryEngine& engine);

// The engine's archive queue filled from the stored copies (the session runs it when it opens
// the mail state), then the task started. Answers how many copies were queued.
rt::awaitable<std::expected<std::size_t, DeliveryError>> archive_queue_restore(EngineHandle engine);

}  // namespace vantrel::mail
