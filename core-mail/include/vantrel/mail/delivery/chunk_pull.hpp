#pragma once
// Pulling the attachment chunks a device lacks from the device at the other end of a delivery
// stream. The receiver writes `Want` lists of digests, the other end answers each digest in
// request order with a `Blob` or a `Missing`, and each answer is checked and stored in a store
// job of its own before the next frame is read.
//
// Requests are pipelined: with B the engine's chunk batch (1..64), a further `Want` of up to B
// digests goes out whenever fewer than 2B digests are outstanding, so up to 3B - 1 are.
//
// Two modes:
//   - Inbound (a message being received): every attachment of the message at once; a digest
//     shared by several attachments is asked for once and one copy is offered to all of them; a
//     `Missing` fails the pull; when nothing is left to ask, one `End` is written.
//   - Fetch (one attachment of a message fetched from an own device): its missing chunks in chunk
//     order; a `Missing` is no failure: nothing more is asked, the answers still outstanding are
//     read and stored, and the attachment ends incomplete; no `End` is written (the fetch writes
//     it once for all attachments).
// In both modes a copy refused for its length or digest is asked for again at the back of the
// queue, and the fourth refused copy of one chunk fails the pull.
//
// Failures end the pull at once and nothing more is written: Timeout, StreamEnded, Transport
// (from the frame I/O), UnexpectedFrame (anything but the answer for the oldest outstanding
// digest), AttachmentStore (a chunk missing in inbound mode: NotAvailable; refused the fourth
// time: ChunkMismatch; or the store job's own error), TaskFailed. Chunks stored before a failure
// stay stored.

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/delivery_error.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/mail/store/chunks.hpp"

namespace vantrel::mail {

enum class PullMode : std::uint8_t { Inbound = 0, Fetch = 1 };

// One attachment to pull: its record and the store item that holds its chunks.
using PullAttachment = std::pair<proto::AttachmentRef, store::ItemId>;

struct PullOutcome {
  // Every chunk of every attachment is stored (fetch mode: false after a `Missing`).
  bool complete = true;
  // The number of chunks written to the store by this pull.
  std::uint64_t stored = 0;
};

// Pulls the missing chunks of `attachments` (fetch mode: one attachment after the other) over
// `stream`, which the caller owns and must keep alive until the pull ends.
rt::awaitable<std::expected<PullOutcome, DeliveryError>> pull_attachment_chunks(
    EngineHandle engine, DeliveryStream& stream, PullMode mode,
    std::vector<PullAttachment> attachments);

}  // namespace vantrel::mail
