// Frames over the seam's streams: one buffer per outgoing frame, one 16 KiB read buffer per
// receive half, the frame reader kept between calls.

#include "vantrel/net/frame_stream.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "vantrel/net/connection.hpp"

namespace vantrel::net {

// Carries length-prefixed frames over QUIC streams, along with the deadline arithmetic and error
// texts that go with them. send_frame and send_frame_parts write a frame from one buffer or from
// two, and recv_frame rebuilds frames from reads of any size. Unread bytes and a half-read frame
// stay in the RecvHalf between calls, so a stream must be read through the same half, by one
// caller at a time. The open and accept functions wrap new streams in halves with the Data limit.
Deadline deadline_after(std::chrono::nanoseconds d, Instant from) {
  using Rep = Instant::duration::rep;
  const auto step = std::chrono::duration_cast<Instant::duration>(d).count();
  const Rep at = from.time_since_epoch().count();
  // Compares by subtraction because the sum itself could overflow, which is undefined for signed
  // integers. If the largest value were 100, then at 90 with step 20 gives 90 > 80. The result is
  // no deadline, not one that has wrapped into the past.
  if (step > 0 && at > std::numeric_limits<Rep>::max() - step) return std::nullopt;
  if (step < 0 && at < std::numeric_limits<Rep>::min() - step) return std::nullopt;
  return Instant(Instant::duration(at + step));
}

std::string_view net_error_kind_name(NetError::Kind k) noexcept {
  switch (k) {
    case NetError::Kind::Wire:
      return "wire";
    case NetError::Kind::Bind:
      return "bind";
    case NetError::Kind::Config:
      return "config";
    case NetError::Kind::InvalidPeerKey:
      return "invalid peer key";
    case NetError::Kind::Refused:
      return "refused";
    case NetError::Kind::Connect:
      return "connect";
    case NetError::Kind::TimedOut:
      return "timed out";
    case NetError::Kind::DialHeld:
      return "dial held";
    case NetError::Kind::ControlClosed:
      return "control closed";
    case NetError::Kind::Protocol:
      return "protocol";
    case NetError::Kind::Stream:
      return "stream";
  }
  // The switch has no default, so a compiler can warn when a new kind lacks a name; this line
  // catches values outside the enum.
  return "unknown";
}

// Reads only the field that belongs to the kind: a Config error gives "config: " and its text,
// while Refused gives the bare name.
std::string describe(const NetError& e) {
  std::string out(net_error_kind_name(e.kind));
  switch (e.kind) {
    case NetError::Kind::Wire:
      out.append(": ");
      out.append(proto::describe(e.wire));
      break;
    case NetError::Kind::Bind:
    case NetError::Kind::Connect:
    case NetError::Kind::Stream:
      out.append(": ");
      out.append(quic::transport_errc_name(e.transport.errc));
      if (!e.transport.text.empty()) {
        out.append(" (");
        out.append(e.transport.text);
        out.append(")");
      }
      break;
    case NetError::Kind::Config:
    case NetError::Kind::Protocol:
      out.append(": ");
      out.append(e.text);
      break;
    default:
      break;
  }
  return out;
}

SendHalf send_half_new(quic::SendStream stream, FrameLimit limit) {
  return SendHalf{std::move(stream), limit, false};
}

RecvHalf recv_half_new(quic::RecvStream stream, FrameLimit limit) {
  RecvHalf h;
  h.stream = std::move(stream);
  h.reader = proto::frame_reader_new(limit == FrameLimit::Control);
  h.buffer = std::make_unique<std::uint8_t[]>(kFrameReadBuffer);  // value-initialised: zeros
  return h;
}

FrameStream frame_stream_new(quic::SendStream send, quic::RecvStream recv) {
  return FrameStream{recv_half_new(std::move(recv), FrameLimit::Data),
                     send_half_new(std::move(send), FrameLimit::Data)};
}

// The frame is encoded whole before the first write, so a payload over the limit leaves the stream
// untouched. A failure during the writes may leave part of a frame behind, and no further frame
// can follow it on this half.
asio::awaitable<Timed<Done>> send_frame(SendHalf& half, ByteView payload, Deadline deadline) {
  auto frame = proto::encode_frame(payload, limit_of(half.limit));
  if (!frame) co_return NetError::of_wire(frame.error());
  ByteView rest(*frame);
  while (!rest.empty()) {
    auto n = co_await half.stream.write(rest, deadline);
    if (!n) co_return from_transport<Done>(n.error(), NetError::stream);
    // A write may take fewer bytes than offered: with 10 left and 4 taken, the next round offers
    // the last 6.
    rest = rest.subspan(*n);
  }
  co_return Done{};
}

// Copies only head, next to the length; body is written straight from the caller's memory and must
// stay valid until this finishes.
asio::awaitable<Timed<Done>> send_frame_parts(SendHalf& half, ByteView head, ByteView body,
                                              Deadline deadline) {
  const std::uint64_t limit = limit_of(half.limit);
  // Tested without adding, so huge sizes cannot wrap. With limit 100, body 90 and head 20, the
  // test is 20 > 10 and fails the call. The first half keeps limit - body.size() from going below
  // zero.
  if (body.size() > limit || head.size() > limit - body.size()) {
    co_return NetError::of_wire(
        proto::ProtoError::frame_too_large(head.size() + body.size(), limit));
  }
  // The big-endian length of the whole payload (under the limit, so within 32 bits), then head.
  const auto n = static_cast<std::uint32_t>(head.size() + body.size());
  Bytes first(4 + head.size());
  // A payload of 300 bytes gives the length bytes 0, 0, 1, 44.
  first[0] = static_cast<std::uint8_t>(n >> 24);
  first[1] = static_cast<std::uint8_t>(n >> 16);
  first[2] = static_cast<std::uint8_t>(n >> 8);
  first[3] = static_cast<std::uint8_t>(n);
  std::copy(head.begin(), head.end(), first.begin() + 4);
  const std::array<ByteView, 2> parts{ByteView(first), body};
  for (ByteView rest : parts) {
    while (!rest.empty()) {
      auto w = co_await half.stream.write(rest, deadline);
      if (!w) co_return from_transport<Done>(w.error(), NetError::stream);
      rest = rest.subspan(*w);
    }
  }
  co_return Done{};
}

asio::awaitable<Timed<std::optional<Bytes>>> recv_frame(RecvHalf& half, Deadline deadline) {
  for (;;) {
    // One read can bring several frames. Those left in the buffer are returned by later calls
    // without touching the stream.
    if (half.pos < half.end) {
      ByteView input(half.buffer.get() + half.pos, half.end - half.pos);
      const std::size_t before = input.size();
      auto r = proto::read_frame(half.reader, input);
      // read_frame shortens input by what it used: 50 bytes before and 20 after move pos on by 30.
      // This is done before the error check, so pos is right on every path.
      half.pos += before - input.size();
      if (!r) co_return NetError::of_wire(r.error());
      if (*r) co_return std::optional<Bytes>(std::move(**r));
      continue;  // every byte taken, no frame yet
    }
    // A reader that failed once has lost the frame boundaries, so it is given no more data.
    if (half.reader.poisoned()) co_return NetError::of_wire(proto::ProtoError::frame_poisoned());
    auto n = co_await half.stream.read(std::span(half.buffer.get(), half.capacity), deadline);
    if (!n) co_return from_transport<std::optional<Bytes>>(n.error(), NetError::stream);
    // Zero bytes mean the peer finished the stream. Between frames that is a clean end, returned
    // as an empty optional; inside a frame, say after two of the four length bytes, it is an
    // error.
    if (*n == 0) {
      if (proto::frame_reader_idle(half.reader)) co_return std::optional<Bytes>{};
      co_return NetError::of_wire(proto::ProtoError::frame_truncated());
    }
    // The read overwrote the buffer from the start, which is allowed only because all earlier
    // bytes had been used up.
    half.pos = 0;
    half.end = *n;
  }
}

NetResult<void> send_half_finish(SendHalf& half) {
  if (half.finished)
    return std::unexpected(NetError::stream({quic::TransportErrc::Closed, 0, "stream finished"}));
  auto r = half.stream.finish();
  if (!r) return std::unexpected(NetError::stream(r.error()));
  // Set only after success, so a failed finish does not mark the half as finished.
  half.finished = true;
  return {};
}

void recv_half_stop(RecvHalf& half, std::uint64_t code) { half.stream.stop(code); }

asio::awaitable<Timed<FrameStream>> open_stream(Connection connection, Deadline deadline) {
  auto st = co_await connection.quic().open_bi(deadline);
  if (!st) co_return from_transport<FrameStream>(st.error(), NetError::stream);
  co_return frame_stream_new(std::move(st->send), std::move(st->recv));
}

asio::awaitable<NetResult<FrameStream>> open_stream(Connection connection) {
  auto opened = co_await open_stream(std::move(connection), Deadline{});
  // This return type has no time-out state, so a time-out reported by the transport becomes a
  // stream error.
  if (opened.timed_out())
    co_return std::unexpected(NetError::stream({quic::TransportErrc::TimedOut, 0, {}}));
  if (opened.failed()) co_return std::unexpected(opened.error());
  co_return std::move(*opened);
}

asio::awaitable<std::optional<FrameStream>> accept_data_stream(Connection connection) {
  auto st = co_await connection.quic().accept_bi();
  // Any failure ends as nullopt without its cause; the connection's close reason can tell more.
  if (!st) co_return std::nullopt;
  co_return frame_stream_new(std::move(st->send), std::move(st->recv));
}

}  // namespace vantrel::net
