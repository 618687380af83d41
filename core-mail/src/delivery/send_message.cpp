// One queued message to one device of a contact, and the serving of the attachment chunks a
// device asks for.

#include <algorithm>
#include <chrono>
#include <utility>

#include "outbox_envelope_jobs.hpp"
#include "vantrel/crypto/delivery/receipt.hpp"
#include "vantrel/crypto/sealing/attachment_lists_digest.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/engine_peers.hpp"
#include "vantrel/mail/delivery/receive.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/delivery/session_jobs.hpp"
#include "vantrel/mail/store/sync_jobs.hpp"
#include "vantrel/net/frame_stream.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::mail {

// Sends one queued message to one peer device on a stream of its own, then serves the attachment
// chunks that device asks for until it answers with a receipt or a status. The header carries the
// device's key packet and a digest of the attachment lists, the content pieces follow, and a loop
// then reads the device's frames. One bounds object is shared by that loop and the chunk serving,
// so a single deadline and one set of per-digest counts cover the whole answer phase. Store work
// runs in engine jobs between the stream steps. When the caller passes a next-message slot, a
// receipt's filing is left running there while the following envelope is read ahead.
ServedChunkMap chunk_index_of(const OutboxAttachmentList& attachments) {
  ServedChunkMap index;
  for (const proto::OutboxAttachment& a : attachments) {
    const auto& digests = a.chunk_digests;
    for (std::size_t i = 0; i < digests.size(); ++i) {
      // An existing entry is not overwritten by emplace, so when two attachments share a chunk,
      // the position recorded first stays. An attachment with three digests yields positions 0, 1
      // and 2 under its id.
      index.emplace(digests[i],
                    std::pair(store::ItemId{a.attachment_id}, static_cast<std::uint32_t>(i)));
    }
  }
  return index;
}

// The deadline is fixed once, here, so construct the object at the moment the answer phase begins.
// If the timeout has no chrono equivalent, no deadline is set and only the per-digest counts
// apply.
AnswerBounds::AnswerBounds(Duration exchange_timeout) : timeout_(exchange_timeout) {
  if (const auto d = to_chrono(exchange_timeout)) {
    const auto now = rt::now();
    // Compared by subtracting from the clock's maximum, because now + *d could overflow for a huge
    // timeout. In that case the deadline stays unset.
    if (now <= std::chrono::steady_clock::time_point::max() - *d) deadline_ = now + *d;
  }
}

// Lowers the stream's own timeout to what is left of the deadline and returns false once nothing
// is left. The change stays on the stream, so it has to be called again before each step that may
// wait.
bool AnswerBounds::narrow(DeliveryStream& stream) const {
  if (!deadline_) return true;
  const auto now = rt::now();
  // Has to come before the split below: it guarantees a positive remainder, which the casts to
  // unsigned types rely on.
  if (now >= *deadline_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline_ - now);
  // Splits the remainder into whole seconds and leftover nanoseconds: 17.5 s left becomes 17 and
  // 500,000,000. With a timeout of 30 s the stream then gets 17.5 s.
  const Duration d{static_cast<std::uint64_t>(left.count() / 1'000'000'000),
                   static_cast<std::uint32_t>(left.count() % 1'000'000'000)};
  stream.timeout = std::min(d, timeout_);
  return true;
}

// Counts one serving of this digest and returns false once the limit is used up. The test precedes
// the increment, so a limit of 2 would give true, true, false, and the count stays at the limit.
bool AnswerBounds::serve(const proto::Digest32& digest) {
  auto& n = served_[digest];
  if (n >= kChunkServesMax) return false;
  ++n;
  return true;
}

// Ends both directions of the stream with the same code, then hands the given error back so that
// callers can return it in one expression.
DeliveryError answer_bound_exceeded(DeliveryStream& stream, DeliveryError error) {
  stream.stream.send.stream.reset(kAnswerBoundResetCode);
  stream.stream.recv.stream.stop(kAnswerBoundResetCode);
  return error;
}

// Answers the requested digests in order, one frame each, and stops at the first failure. Both the
// callback and the bounds are optional; without bounds neither repeats nor total time are limited
// here.
rt::awaitable<std::expected<void, DeliveryError>> serve_want(
    EngineHandle engine, DeliveryStream& stream, const ServedChunkMap& index,
    const proto::FetchWant& want, AfterServed on_written, AnswerBounds* bounds) {
  for (const proto::Digest32& digest : want.ids) {
    // Counted before the chunk is looked up, so a request for a chunk that turns out to be missing
    // uses up a serving too.
    if (bounds && !bounds->serve(digest)) {
      co_return std::unexpected(
          answer_bound_exceeded(stream, DeliveryError{delivery_error::UnexpectedFrame{}}));
    }
    // Repeated for each digest: a long list of wanted chunks shares the one deadline instead of
    // getting a full timeout per answer.
    if (bounds && !bounds->narrow(stream)) {
      co_return std::unexpected(
          answer_bound_exceeded(stream, DeliveryError{delivery_error::Timeout{}}));
    }
    // The digest is copied but the index is borrowed, so the caller's map must outlive the awaited
    // job.
    auto body = [&index, digest](MailState&, store::Store& store, const StoreJobEnv&) {
      return serve_chunk_job(store, index, digest);
    };
    auto chunk = co_await engine_job(engine, std::move(body));
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    proto::DeliveryFrame answer;
    // Two levels of result: a failed job has already returned above, while an empty value means
    // there is no chunk to send. The device is told so and the remaining digests are still served.
    if (*chunk) {
      auto blob = proto::blob_frame(digest, proto::ByteView(**chunk));
      if (!blob) co_return std::unexpected(DeliveryError{delivery_error::Codec{blob.error()}});
      answer = std::move(*blob);
    } else {
      answer = proto::DeliveryFrame{
          proto::DeliveryFrame::Fetch{proto::FetchItem{proto::FetchMissing{digest}}}};
    }
    auto written = co_await write_delivery_frame(stream, answer);
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (on_written) {
      auto step = on_written();
      co_await std::move(step);
    }
  }
  co_return std::expected<void, DeliveryError>{};
}

namespace {

// Running count for the progress reports of one message. It is handed around by pointer, so it has
// to outlive each report that is still awaited.
struct Progress {
  EngineHandle engine;
  Id16 message_id{};
  std::string peer;
  std::uint64_t total = 1;
  std::uint64_t moved = 0;
  std::uint8_t last_percent = 0;
};

rt::awaitable<void> chunk_moved(Progress* p) {
  // Stops at the maximum instead of wrapping, since a wrap to 0 would make the progress appear to
  // start over.
  if (p->moved < UINT64_MAX) ++p->moved;
  co_await report_send_progress(p->engine, p->message_id, p->peer, p->moved, p->total,
                                &p->last_percent);
}

// Whether the answer is this device's signed delivered receipt of this message.
bool receipt_valid(const proto::Receipt& receipt, const PeerDevice& device,
                   const OutboxWork& entry) {
  // The cheap comparisons run first and short-circuit the signature check. The id and identity key
  // used for verification come from our own record of the device, not from the receipt.
  return receipt.message_id == entry.message_id && receipt.device_id == device.device_id &&
         receipt.kind == proto::ReceiptKind::Delivered &&
         crypto::verify_receipt(receipt, device.device_id, device.identity).has_value();
}

// A valid receipt: recorded with its recipient's reach settled, the status broadcast and the
// retries of the peer's other devices dropped.
rt::awaitable<SendOutcome> take_receipt(EngineHandle engine, std::string peer,
                                        proto::DeviceId device_id, Id16 message_id,
                                        std::uint32_t index, std::uint64_t at) {
  const std::uint64_t now = engine_now(*engine);
  // The delivery record with its settling, and the filing, in one job and one transaction: a
  // crash between them leaves none, and the retry's receipt records them once. The filing
  // acknowledges nothing to the peer, so its commit is carried by the next sync: a power loss
  // before that only sends the message again, which the device answers with its receipt once
  // more and does not store twice.
  const std::vector<proto::DeviceId> confirmed = confirmed_devices_of(*engine->peer_tables, peer);
  // Captures by copy, so the job does not depend on this coroutine's locals while it runs on the
  // store's side.
  auto body = [=](MailState& state, store::Store& store, const StoreJobEnv&) {
    return receipt_filing_job(state, store, message_id, index, device_id, at, now, peer, confirmed);
  };
  auto ctx = engine_job_context(engine);
  ctx.one_transaction = true;
  ctx.durable = false;
  auto result = co_await run_store_job(std::move(ctx), std::move(body));
  auto filed = std::move(result.outcome);
  if (!filed) co_return std::unexpected(std::move(filed.error()));
  // An empty value means the filing succeeded with no status to announce: no event and no change
  // signal follow, yet the retries below are still dropped. A failed filing has returned already,
  // so nothing is announced for it.
  if (*filed) send_event(*engine, EngineEvent{engine_event::Status{peer, **filed, message_id}});
  clear_other_device_entries(*engine, peer, device_id);
  if (*filed) signal_change(*engine);
  co_return SendOutcome{};
}

// Acts on the device's Status before it is answered as Refused.
rt::awaitable<SendOutcome> take_status(EngineHandle engine, const std::string& peer,
                                       const PeerDevice& device, const OutboxWork& entry,
                                       proto::StatusCode status) {
  const Id16 message_id = entry.message_id;
  switch (status.code) {
    case proto::StatusCode::kCannotOpen:
    case proto::StatusCode::kReplayed:
    case proto::StatusCode::kInitialExpired: {
      // If the reset job itself fails, its error is returned in place of the refusal, so the
      // caller sees the store problem.
      StoreJobBody<std::monostate> body =
          reset_recipient_device_job(message_id, entry.index, device.device_id);
      auto reset = co_await engine_job(engine, std::move(body));
      if (!reset) co_return std::unexpected(std::move(reset.error()));
      break;
    }
    case proto::StatusCode::kRetryAfter:
      hold_peer_announced(*engine, peer, status.retry_after);
      break;
    case proto::StatusCode::kRestricted: {
      auto body = [message_id, peer](MailState& state, store::Store& store, const StoreJobEnv&) {
        return cancel_recipient_job(state, store, message_id, peer);
      };
      auto cancelled = co_await engine_job(engine, std::move(body));
      if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
      // The job returns a list of addresses, and each gets its own cancelled event; an empty list
      // sends none.
      for (const std::string& address : *cancelled) {
        send_event(*engine, EngineEvent{engine_event::Status{address, proto::RecipientCancelled{},
                                                             message_id}});
      }
      break;
    }
    default:
      break;
  }
  // Reached after successful handling too, so this coroutine has no success result: a status in
  // place of a receipt means the message was not delivered.
  co_return std::unexpected(refused(status));
}

}  // namespace

// Success means a valid receipt arrived. With a next-message slot its filing may still be running
// at that point, and the caller has to join it to learn whether it was recorded. The packet and
// envelope are prepared before the stream is opened, so a failure there puts nothing on the wire.
rt::awaitable<SendOutcome> send_one_message(EngineHandle engine, net::Connection connection,
                                            std::string peer, SharedPeerDevice device,
                                            OutboxWork entry,
                                            std::vector<proto::DeviceId> current_devices,
                                            std::optional<JobResult<OutboxEnvelopeValue>> envelope,
                                            NextEnvelope* next) {
  // The device's key packet: its stored copy, else a new one.
  std::optional<proto::KeyPacket> packet;
  for (const proto::DeviceCopy& copy : entry.copies) {
    if (copy.device_id == device->device_id && copy.packet) packet = *copy.packet;
  }
  if (!packet) {
    auto own = co_await own_send_keys(*engine);
    if (!own) co_return std::unexpected(std::move(own.error()));
    auto keys = peer_device_keys_of(*device);
    if (!keys) {
      co_return std::unexpected(DeliveryError{delivery_error::SessionStart{SessionStartError{}}});
    }
    StoreJobBody<proto::KeyPacket> body =
        make_recipient_copy_job(entry.message_id, entry.index, std::move(*keys), entry.kind,
                                std::move(*own), std::move(current_devices));
    auto made = co_await engine_job(engine, std::move(body));
    if (!made) co_return std::unexpected(std::move(made.error()));
    packet = std::move(*made);
  }
  // The envelope, the attachment lists and their digest.
  const Id16 message_id = entry.message_id;
  // An envelope read ahead may hold an error rather than a value; it is not read again here, and
  // the check below reports that error.
  if (!envelope) {
    auto envelope_body = [message_id](MailState& state, store::Store& store, const StoreJobEnv&) {
      return outbox_envelope_job(state, store, message_id);
    };
    envelope = co_await engine_job(engine, std::move(envelope_body));
  }
  JobResult<OutboxEnvelopeValue>& loaded = *envelope;
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const OutboxAttachmentList no_attachments;
  const OutboxAttachmentList& attachments =
      loaded->attachments ? *loaded->attachments : no_attachments;
  // This and the attachment list are references into the envelope parameter, which lives in the
  // coroutine's frame. The envelope must not be moved from or reassigned until the exchange is
  // over.
  const proto::OutboxEnvelope& sealed = loaded->envelope;
  // The stream, and a content size that fits the header.
  auto stream = co_await open_delivery_stream(*engine, std::move(connection));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto size = proto::announced_content_size(sealed.sealed_content.size());
  if (!size) co_return std::unexpected(DeliveryError{delivery_error::UnexpectedFrame{}});
  // The header.
  {
    proto::MessageEnvelope head;
    head.message_id = sealed.message_id;
    head.sender_device = sealed.sender_device;
    head.content_nonce = sealed.content_nonce;
    head.content_size = *size;
    head.sealed = std::move(*packet);
    // Taken from the same list that the chunk index is built from below, so what the header
    // commits to and what is served agree.
    head.ids_digest = crypto::attachment_lists_digest(attachments);
    proto::DeliveryFrame frame{proto::DeliveryFrame::Message{std::move(head)}};
    auto written = co_await write_delivery_frame(*stream, frame);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  // The content.
  Progress progress{engine, message_id, peer, loaded->total_chunks, 0, 0};
  // The pieces are views into the sealed content, not copies.
  const std::vector<proto::ByteView> pieces = proto::content_pieces(sealed.sealed_content.view());
  for (const proto::ByteView piece : pieces) {
    auto frame = proto::chunk_frame(piece);
    if (!frame) co_return std::unexpected(DeliveryError{delivery_error::Codec{frame.error()}});
    auto written = co_await write_delivery_frame(*stream, *frame);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_await chunk_moved(&progress);
  }
  // Chunk requests until the answer.
  const ServedChunkMap index = chunk_index_of(attachments);
  // The lambda only passes a plain pointer on to the coroutine, which therefore depends on the
  // progress object and not on the lambda's own lifetime.
  AfterServed after = [p = &progress]() { return chunk_moved(p); };
  // Created after the content is written, so upload time does not count against the answer. It
  // also reads the stream's timeout before any narrowing has lowered it.
  AnswerBounds bounds(stream->timeout);
  for (;;) {
    // Serving requests does not renew the time: with 30 s in total, a request handled by second 20
    // leaves 10 s for the next read.
    if (!bounds.narrow(*stream)) {
      co_return std::unexpected(
          answer_bound_exceeded(*stream, DeliveryError{delivery_error::Timeout{}}));
    }
    auto frame = co_await read_delivery_frame(*stream);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (const auto* fetch = std::get_if<proto::DeliveryFrame::Fetch>(&frame->kind)) {
      // A fetch frame can also carry a missing notice, which makes no sense from the receiving
      // device and ends the exchange as unexpected.
      const auto* want = std::get_if<proto::FetchWant>(&fetch->item.item);
      if (want == nullptr)
        co_return std::unexpected(DeliveryError{delivery_error::UnexpectedFrame{}});
      auto served = co_await serve_want(engine, *stream, index, *want, after, &bounds);
      if (!served) co_return std::unexpected(std::move(served.error()));
      continue;
    }
    if (std::holds_alternative<proto::DeliveryFrame::End>(frame->kind)) {
      // One End between the rounds is read past; a repeated one ends the exchange.
      if (bounds.end()) continue;
      co_return std::unexpected(
          answer_bound_exceeded(*stream, DeliveryError{delivery_error::UnexpectedFrame{}}));
    }
    if (const auto* r = std::get_if<proto::DeliveryFrame::Receipt>(&frame->kind)) {
      const proto::Receipt receipt = *r->receipt;
      // The next message's pending check and envelope are read on the blocking pool while this
      // thread checks the receipt's signature.
      std::optional<StartedStoreFrame<StoreJobResult<PendingEnvelope>>> ahead;
      if (next != nullptr && next->follows) {
        auto ctx = engine_job_context(engine);
        auto read = [ctx, id = next->message_id, ix = next->index] {
          return pending_envelope_blocking(ctx, id, ix);
        };
        ahead.emplace(start_store_frame(ctx, std::move(read)));
      }
      // The read started above has not touched the caller's slot yet; its result is stored there
      // only after the receipt has passed this check.
      if (!receipt_valid(receipt, *device, entry)) {
        co_return std::unexpected(DeliveryError{delivery_error::BadReceipt{}});
      }
      (void)net::stream_finish(stream->stream);
      auto taken = take_receipt(engine, peer, device->device_id, entry.message_id, entry.index,
                                receipt.issued_at);
      // Without a slot the filing is awaited here, so its error becomes this message's result.
      if (next == nullptr) co_return co_await std::move(taken);
      // The filing runs on while the pass goes on. The one before it is joined first: the
      // filings are made in order and a failed one ends the pass.
      auto earlier = co_await join_filing(next->filing);
      if (!earlier) co_return earlier;
      // A failure of this filing does not show in the value returned below; it surfaces when the
      // task is joined, before the next filing or by the caller.
      next->filing = rt::spawn("receipt_filing", std::move(taken));
      if (ahead) {
        auto read = co_await ahead->answer();
        // Stored with its error, if any, for the caller to judge when it reaches that message.
        next->read = std::move(read.outcome);
      }
      co_return SendOutcome{};
    }
    if (const auto* s = std::get_if<proto::DeliveryFrame::Status>(&frame->kind)) {
      const proto::StatusCode status = s->code;
      (void)net::stream_finish(stream->stream);
      auto acted = co_await take_status(engine, peer, *device, entry, status);
      co_return acted;
    }
    co_return std::unexpected(DeliveryError{delivery_error::UnexpectedFrame{}});
  }
}

}  // namespace vantrel::mail
