/*
 * Answers a stream on which another device has already sent its opening sync message. The kind of
 * that message picks the path: a version vector starts a full sync run, a request for an item
 * serves that one message sealed for the asking device, and anything else ends as an unexpected
 * frame. Steps run strictly in sequence on the one stream, and the first error ends the exchange
 * and travels up as the result. The entry coroutine owns the stream, and the engine holds it as
 * its `own_exchange` hook.
 */
#include "vantrel/mail/delivery/own_exchange.hpp"

#include <utility>

#include "sync_run_log.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/delivery/session_jobs.hpp"
#include "vantrel/sync/sync_msg.hpp"

namespace vantrel::mail {
namespace {

using Done = std::expected<void, DeliveryError>;

}  // namespace

namespace {

// The run of `answer_sync_run`, each step named in `trace` as it begins and its counts kept there.
rt::awaitable<Done> answer_run(EngineHandle engine, SharedPeerDevice device, DeliveryStream& stream,
                               sync::VersionVector peer_vector, detail::SyncRunTrace& trace) {
  // This device's vector, then what the other device lacks.
  trace.step = "send_vector";
  auto own = co_await sync_prepare(engine);
  if (!own) co_return Done(std::unexpected(std::move(own.error())));
  auto announced = co_await send_sync_message(engine, stream, device, std::move(*own));
  if (!announced) co_return Done(std::unexpected(std::move(announced.error())));
  trace.step = "send_ops";
  // Passed without a move, because the same vector is needed again for the merge once the other
  // device's ops are in.
  auto sent = co_await send_missing_ops(engine, stream, device, peer_vector);
  if (!sent) co_return Done(std::unexpected(std::move(sent.error())));
  trace.sent = *sent;
  // Its ops; its vector merged when every batch was taken in full.
  trace.step = "receive_ops";
  auto counts = co_await sync_with_peer(engine, stream, device);
  if (!counts) co_return Done(std::unexpected(std::move(counts.error())));
  trace.received = counts->received;
  trace.accepted = counts->accepted;
  trace.all_accepted = counts->all_accepted;
  // Merging claims everything the vector covers. Say it reaches 12 and the op at 11 was not
  // accepted: a merge would mark 11 as held, and the other device would have no reason to send it
  // again. Without the merge the run still goes on to its final vector and can succeed.
  if (counts->all_accepted) {
    trace.step = "merge_vector";
    auto merged = co_await merge_peer_vector(engine, std::move(peer_vector));
    if (!merged) co_return Done(std::unexpected(std::move(merged.error())));
  }
  // The final vector.
  trace.step = "final_vector";
  // The first vector was moved into its message and predates the ops received since, so a new one
  // is prepared.
  auto last = co_await sync_prepare(engine);
  if (!last) co_return Done(std::unexpected(std::move(last.error())));
  auto told = co_await send_sync_message(engine, stream, device, std::move(*last));
  if (!told) co_return Done(std::unexpected(std::move(told.error())));
  // The run recorded and a fetch pass asked for.
  const proto::DeviceId id = device->device_id;
  co_await finish_own_sync(engine, id);
  auto hooks = co_await engine->own_sync_hooks.get();
  // Both the hook set and the function in it may be empty; the run then ends without a fetch pass.
  if (hooks && hooks->fetch_pass) hooks->fetch_pass(engine, id);
  (void)net::stream_finish(stream.stream);
  co_return Done{};
}

}  // namespace

// The trace lives in this coroutine's frame, so `answer_run` can fill it by reference across its
// suspensions. Whatever step fails, the trace still names that step and keeps the counts reached
// before it, and one log entry is written for success and failure alike.
rt::awaitable<Done> answer_sync_run(EngineHandle engine, SharedPeerDevice device,
                                    DeliveryStream& stream, sync::VersionVector peer_vector) {
  detail::SyncRunTrace trace;
  // Read before `device` is moved into the run below.
  trace.device = device->device_id;
  trace.opened = false;
  auto done = co_await answer_run(std::move(engine), std::move(device), stream,
                                  std::move(peer_vector), trace);
  detail::log_sync_run(trace, done ? nullptr : &done.error());
  co_return done;
}

// Replies with header, content and then the requested chunks, all drawn from one `ServedBundle`. A
// message that cannot be served is answered with `ItemUnavailable`, which counts as a successful
// exchange.
rt::awaitable<Done> serve_fetched_message(EngineHandle engine, SharedPeerDevice device,
                                          DeliveryStream& stream, proto::Id16 item) {
  // The message sealed again for the asking device.
  auto own = co_await own_send_keys(*engine);
  if (!own) co_return Done(std::unexpected(std::move(own.error())));
  auto requester = peer_device_keys_of(*device);
  if (!requester) {
    co_return Done(
        std::unexpected(DeliveryError{delivery_error::SessionStart{SessionStartError{}}}));
  }
  StoreJobBody<std::optional<ServedBundle>> body =
      serve_fetch_job(item, std::move(*requester), std::move(*own));
  auto served = co_await engine_job(engine, std::move(body));
  // Two layers are tested: an error here means the job itself failed, while an empty value below
  // means it ran and had nothing to serve.
  if (!served) co_return Done(std::unexpected(std::move(served.error())));
  if (!*served) {
    sync::SyncMsg unavailable{sync::msg::ItemUnavailable{item}};
    auto told = co_await send_sync_message(engine, stream, device, std::move(unavailable));
    if (!told) co_return Done(std::unexpected(std::move(told.error())));
    (void)net::stream_finish(stream.stream);
    co_return Done{};
  }
  // A reference into `served`, which must stay in place until the chunk loop ends, since that loop
  // still reads `chunk_index`.
  const ServedBundle& bundle = **served;
  const proto::OutboxEnvelope& sealed = bundle.content.envelope;
  // The header, then the content.
  auto size = proto::announced_content_size(sealed.sealed_content.size());
  // Worked out before the first write, so content whose size cannot be announced fails with no
  // frame sent.
  if (!size) co_return Done(std::unexpected(DeliveryError::unexpected_frame()));
  {
    proto::MessageEnvelope head;
    head.message_id = sealed.message_id;
    head.sender_device = bundle.author_device;  // the author; the content is sealed here
    head.content_nonce = sealed.content_nonce;
    head.content_size = *size;
    head.sealed = bundle.packet;
    head.ids_digest = bundle.attachment_digest;
    const proto::DeliveryFrame frame{proto::DeliveryFrame::Message{std::move(head)}};
    auto written = co_await write_delivery_frame(stream, frame);
    if (!written) co_return Done(std::unexpected(std::move(written.error())));
  }
  for (const proto::ByteView piece : proto::content_pieces(sealed.sealed_content.view())) {
    auto frame = proto::chunk_frame(piece);
    if (!frame)
      co_return Done(std::unexpected(DeliveryError{delivery_error::Codec{frame.error()}}));
    auto written = co_await write_delivery_frame(stream, *frame);
    if (!written) co_return Done(std::unexpected(std::move(written.error())));
  }
  // Chunk requests until the other device is done.
  AnswerBounds bounds(stream.timeout);
  for (;;) {
    // Tested before each read and also handed to `serve_want`, so waiting for requests and
    // answering them draw on the same bounds.
    if (!bounds.narrow(stream)) {
      co_return Done(
          std::unexpected(answer_bound_exceeded(stream, DeliveryError{delivery_error::Timeout{}})));
    }
    auto frame = co_await read_delivery_frame(stream);
    if (!frame) co_return Done(std::unexpected(std::move(frame.error())));
    // The only way out of the loop that counts as success.
    if (std::holds_alternative<proto::DeliveryFrame::End>(frame->kind)) break;
    const auto* fetch = std::get_if<proto::DeliveryFrame::Fetch>(&frame->kind);
    // Null unless the frame is a fetch and its item is a `FetchWant`; it points into `frame`, so
    // it is valid for this round only.
    const auto* want = fetch ? std::get_if<proto::FetchWant>(&fetch->item.item) : nullptr;
    if (want == nullptr) co_return Done(std::unexpected(DeliveryError::unexpected_frame()));
    auto answered = co_await serve_want(engine, stream, bundle.chunk_index, *want, {}, &bounds);
    if (!answered) co_return Done(std::unexpected(std::move(answered.error())));
  }
  (void)net::stream_finish(stream.stream);
  co_return Done{};
}

rt::awaitable<Done> answer_own_device(EngineHandle engine, SharedPeerDevice device,
                                      DeliveryStream& stream, proto::SyncEnvelope opener) {
  auto first = co_await receive_sync_message(engine, device, std::move(opener));
  if (!first) {
    // An opener no session opens ends the exchange before any run: logged as a run that
    // stopped at its first step.
    detail::SyncRunTrace trace;
    trace.device = device->device_id;
    trace.opened = false;
    trace.step = "opener";
    detail::log_sync_run(trace, &first.error());
    co_return Done(std::unexpected(std::move(first.error())));
  }
  // Each branch returns, so moving `engine` and `device` in one cannot affect the other.
  if (auto* v = std::get_if<sync::msg::Vector>(&*first)) {
    sync::VersionVector peer_vector = sync::sync_vector_from_list(v->entries);
    co_return co_await answer_sync_run(std::move(engine), std::move(device), stream,
                                       std::move(peer_vector));
  }
  if (const auto* f = std::get_if<sync::msg::FetchItem>(&*first)) {
    const proto::Id16 item = f->item_id;
    co_return co_await serve_fetched_message(std::move(engine), std::move(device), stream, item);
  }
  co_return Done(std::unexpected(DeliveryError::unexpected_frame()));
}

namespace {

// Takes the stream by value: the coroutine's frame keeps it alive for the whole exchange, while
// everything below works on a reference to it.
rt::awaitable<void> run_own_exchange(EngineHandle engine, SharedPeerDevice device,
                                     DeliveryStream stream, proto::SyncEnvelope opener) {
  auto done =
      co_await answer_own_device(std::move(engine), std::move(device), stream, std::move(opener));
  (void)done;
}

}  // namespace

OwnExchange own_exchange_entry() { return OwnExchange{run_own_exchange}; }

void install_own_exchange(DeliveryEngine& engine) {
  engine.own_exchange.set_blocking(std::make_shared<const OwnExchange>(own_exchange_entry()));
}

}  // namespace vantrel::mail
