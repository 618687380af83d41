#pragma once
// Frames on the peer transport's streams: a 4-byte big-endian length, then the payload. A
// `FrameStream` holds one bidirectional stream with its frame reader and a 16 KiB read buffer,
// so a receive that is abandoned (at its deadline, or by the caller) resumes with the same bytes.
//
// The operations borrow their stream or half: await them directly (`co_await send_frame(h, p)`)
// and use one stream from one task at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "vantrel/net/net_error.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/framing.hpp"

namespace vantrel::net {

class Connection;

// Which payload limit a stream half has: data streams 1,052,672 bytes, the control stream 65,536.
enum class FrameLimit : std::uint8_t { Data = 0, Control = 1 };

inline std::uint64_t limit_of(FrameLimit l) noexcept {
  return proto::frame_limit(l == FrameLimit::Control);
}

inline constexpr std::size_t kFrameReadBuffer = 16384;

struct SendHalf {
  quic::SendStream stream;
  FrameLimit limit = FrameLimit::Data;
  bool finished = false;  // this side called finish
};

struct RecvHalf {
  quic::RecvStream stream;
  proto::FrameReader reader{false};
  std::unique_ptr<std::uint8_t[]> buffer;  // kFrameReadBuffer bytes, zero-filled once
  std::size_t capacity = kFrameReadBuffer;
  std::size_t pos = 0;  // first unconsumed byte
  std::size_t end = 0;  // one past the last valid byte
};

struct FrameStream {
  RecvHalf recv;
  SendHalf send;
};

SendHalf send_half_new(quic::SendStream stream, FrameLimit limit);
RecvHalf recv_half_new(quic::RecvStream stream, FrameLimit limit);
// Both halves with the data limit.
FrameStream frame_stream_new(quic::SendStream send, quic::RecvStream recv);

// Writes one frame. FrameTooLarge (nothing written) over the half's limit; Stream on a write
// failure, after which the peer may hold a partial frame.
asio::awaitable<Timed<Done>> send_frame(SendHalf& half, ByteView payload, Deadline deadline = {});
// The same for a payload of two parts, `head` then `body`, each written from where it lies: the
// length and head in one small write, then the body, with no frame buffer for the whole.
asio::awaitable<Timed<Done>> send_frame_parts(SendHalf& half, ByteView head, ByteView body,
                                              Deadline deadline = {});
// The next frame's payload; none when the peer finished the stream between frames.
asio::awaitable<Timed<std::optional<Bytes>>> recv_frame(RecvHalf& half, Deadline deadline = {});

// Opens a data stream on the connection (the peer sees it when the first bytes arrive). While
// the peer grants no more streams the open waits for its credit: "timed out" once `deadline`
// passes first.
asio::awaitable<Timed<FrameStream>> open_stream(Connection connection, Deadline deadline);
// The same with no deadline of its own; a wait the connection's cancel ended gives Stream
// (timed out).
asio::awaitable<NetResult<FrameStream>> open_stream(Connection connection);
// The next data stream the peer opened; none once the connection is closed or failed.
asio::awaitable<std::optional<FrameStream>> accept_data_stream(Connection connection);

// The peer's next recv_frame answers none once it has read every frame. Finishing a side that
// was finished or reset already fails with Stream (closed).
NetResult<void> send_half_finish(SendHalf& half);
inline NetResult<void> stream_finish(FrameStream& stream) { return send_half_finish(stream.send); }
// Asks the peer to stop sending on this stream, with `code`.
void recv_half_stop(RecvHalf& half, std::uint64_t code);

// One raw frame under a deadline.
inline asio::awaitable<Timed<std::optional<Bytes>>> connection_recv_raw(FrameStream& stream,
                                                                        Deadline deadline) {
  return recv_frame(stream.recv, deadline);
}

// Sends one record of any versioned type as one frame: Wire(Encode), nothing sent, when it cannot
// be encoded.
template <class T>
asio::awaitable<Timed<Done>> connection_send(FrameStream& stream, const T& record,
                                             Deadline deadline) {
  auto encoded = proto::encode_versioned(record);
  if (!encoded) co_return NetError::of_wire(proto::ProtoError::encode());
  co_return co_await send_frame(stream.send, *encoded, deadline);
}

// Reads one record of type T; none when the peer finished the stream. A payload that is not a
// canonical versioned T gives its Wire error and leaves the stream readable.
template <class T>
asio::awaitable<Timed<std::optional<T>>> connection_recv(FrameStream& stream, Deadline deadline) {
  auto frame = co_await recv_frame(stream.recv, deadline);
  if (frame.timed_out()) co_return TimedOut{};
  if (frame.failed()) co_return frame.error();
  if (!*frame) co_return std::optional<T>{};
  auto record = proto::decode_versioned<T>(**frame);
  if (!record) co_return NetError::of_wire(record.error());
  co_return std::optional<T>(std::move(*record));
}

}  // namespace vantrel::net
