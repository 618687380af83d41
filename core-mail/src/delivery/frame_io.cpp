#include "vantrel/mail/delivery/frame_io.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "vantrel/net/connection.hpp"
#include "vantrel/runtime/select.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::mail {

namespace {

// Where one call's deadline is kept. On the steady clock, the clock the transport reads, the
// transport's own deadline ends the wait: nothing beyond the wait itself. On a manual clock
// (which moves only when advanced) a runtime timer races the call and cancels its wait.
struct CallDeadline {
  net::Deadline transport;                 // the steady clock's instant, for the transport
  std::optional<rt::Duration> on_runtime;  // the window for a runtime timer
};

bool runtime_reads_steady_clock() {
  const auto h = rt::Handle::current();
  return h && dynamic_cast<const rt::ManualTime*>(&h->time()) == nullptr;
}

// The deadline of one call: none when it cannot be formed.
CallDeadline call_deadline(Duration timeout) {
  const auto d = to_chrono(timeout);
  if (!d) return {};
  if (runtime_reads_steady_clock()) return {net::deadline_after(*d), std::nullopt};
  const auto now = rt::now().time_since_epoch().count();
  if (now > std::numeric_limits<rt::Duration::rep>::max() - d->count()) return {};
  return {std::nullopt, rt::Duration(*d)};
}

DeliveryError timeout_error() { return {delivery_error::Timeout{}}; }

// Awaits one frame-stream operation on `io` (aborting the task cancels it), under the runtime
// timer's window when there is one.
template <class Io, class T>
rt::awaitable<std::optional<net::Timed<T>>> under_deadline(Io& io, rt::awaitable<net::Timed<T>> op,
                                                           std::optional<rt::Duration> window) {
  auto guarded = rt::cancellable(io, std::move(op));
  if (!window) co_return co_await std::move(guarded);
  auto r = co_await rt::with_timeout(std::move(guarded), *window);
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

}  // namespace

DeliveryStream frame_with_timeout(net::FrameStream stream, Duration timeout) {
  return DeliveryStream{std::move(stream), timeout};
}

rt::awaitable<std::expected<DeliveryStream, DeliveryError>> open_with_timeout(
    net::Connection connection, Duration timeout) {
  const auto deadline = call_deadline(timeout);
  std::optional<net::Timed<net::FrameStream>> opened;
  if (!deadline.on_runtime) {
    // Not registered for the task's abort: cancelling the connection would end every other wait
    // on it (its accept loop's too). The transport's deadline ends this one.
    opened.emplace(co_await net::open_stream(std::move(connection), deadline.transport));
  } else {
    // On a manual clock only a runtime timer can end the wait, and only the connection's cancel
    // reaches an open: a peer that granted no stream by then loses its other waits with it.
    auto quic = connection.quic();
    opened = co_await under_deadline(quic, net::open_stream(std::move(connection), std::nullopt),
                                     deadline.on_runtime);
  }
  if (!opened || opened->timed_out()) co_return std::unexpected(timeout_error());
  if (opened->failed()) co_return std::unexpected(delivery_error_from(opened->error()));
  co_return frame_with_timeout(std::move(**opened), timeout);
}

void reset_unread(DeliveryStream& stream) {
  stream.stream.send.stream.reset(kFrameNotReadCode);
  stream.stream.recv.stream.stop(kFrameNotReadCode);
}

DeliveryError delivery_error_from(const net::NetError& e) {
  delivery_error::Transport t;
  t.net_kind = static_cast<std::uint8_t>(e.kind);
  t.wire = e.wire;
  t.error = e.transport;
  if (e.kind != net::NetError::Kind::Bind && e.kind != net::NetError::Kind::Connect &&
      e.kind != net::NetError::Kind::Stream) {
    // The kinds without a seam error: keep what they say in the seam error's text.
    t.error = net::quic::TransportError{net::quic::TransportErrc::Internal, 0, net::describe(e)};
  }
  return {std::move(t)};
}

namespace {

// Awaits one send started with the call's transport deadline, under its runtime window.
template <class Start>
rt::awaitable<std::expected<void, DeliveryError>> send_under_deadline(DeliveryStream& stream,
                                                                      Start start) {
  const auto deadline = call_deadline(stream.timeout);
  auto sending = start(deadline.transport);
  auto sent =
      co_await under_deadline(stream.stream.send.stream, std::move(sending), deadline.on_runtime);
  if (!sent || sent->timed_out()) co_return std::unexpected(timeout_error());
  if (sent->failed()) co_return std::unexpected(delivery_error_from(sent->error()));
  co_return std::expected<void, DeliveryError>{};
}

template <class Frame>
rt::awaitable<std::expected<void, DeliveryError>> write_frame(DeliveryStream& stream,
                                                              const Frame& frame) {
  return send_under_deadline(stream, [&stream, &frame](net::Deadline d) {
    return net::connection_send(stream.stream, frame, d);
  });
}

template <class Frame>
rt::awaitable<std::expected<Frame, DeliveryError>> read_frame(DeliveryStream& stream) {
  const auto deadline = call_deadline(stream.timeout);
  auto receiving = net::connection_recv<Frame>(stream.stream, deadline.transport);
  auto got =
      co_await under_deadline(stream.stream.recv.stream, std::move(receiving), deadline.on_runtime);
  if (!got || got->timed_out()) co_return std::unexpected(timeout_error());
  if (got->failed()) co_return std::unexpected(delivery_error_from(got->error()));
  if (!got->value()) co_return std::unexpected(DeliveryError{delivery_error::StreamEnded{}});
  co_return std::move(*got->value());
}

}  // namespace

rt::awaitable<std::expected<void, DeliveryError>> write_delivery_frame(
    DeliveryStream& stream, const proto::DeliveryFrame& frame) {
  return write_frame(stream, frame);
}

rt::awaitable<std::expected<proto::DeliveryFrame, DeliveryError>> read_delivery_frame(
    DeliveryStream& stream) {
  return read_frame<proto::DeliveryFrame>(stream);
}

rt::awaitable<std::expected<void, DeliveryError>> send_archive_frame(
    DeliveryStream& stream, const proto::ArchiveFrame& frame) {
  return write_frame(stream, frame);
}

rt::awaitable<std::expected<void, DeliveryError>> send_archive_chunk(DeliveryStream& stream,
                                                                     proto::ByteView data) {
  auto head = proto::archive_chunk_frame_head(data.size());
  if (!head) co_return std::unexpected(delivery_error_from(net::NetError::of_wire(head.error())));
  co_return co_await send_under_deadline(stream, [&stream, &head, data](net::Deadline d) {
    return net::send_frame_parts(stream.stream.send, *head, data, d);
  });
}

rt::awaitable<std::expected<proto::ArchiveFrame, DeliveryError>> recv_archive_frame(
    DeliveryStream& stream) {
  return read_frame<proto::ArchiveFrame>(stream);
}

}  // namespace vantrel::mail
