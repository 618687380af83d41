#pragma once
// One delivery frame at a time on a peer stream, each read or write under the exchange deadline:
// now (the runtime's time) plus the stream's time-out, counted from the start of the call and
// covering the whole call. When the deadline passes first the transport wait is cancelled (it
// takes no bytes, so the stream stays usable) and the call answers Timeout. A time-out too large
// for the runtime's timers means no deadline.
//
// The operations borrow their stream: await them directly, one operation on a stream at a time.

#include <cstdint>
#include <expected>

#include "vantrel/mail/delivery/delivery_error.hpp"
#include "vantrel/mail/delivery/engine_config.hpp"
#include "vantrel/net/frame_stream.hpp"
#include "vantrel/proto/delivery/delivery_frame.hpp"
#include "vantrel/proto/org/archive.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::mail {

// A frame stream with the exchange time-out of its reads and writes.
struct DeliveryStream {
  net::FrameStream stream;
  Duration timeout = Duration::seconds(60);
};

DeliveryStream frame_with_timeout(net::FrameStream stream, Duration timeout);
// Opens a data stream on the connection and pairs it with `timeout`. The open is bounded as a
// frame is: a peer that grants no stream before the exchange deadline gives Timeout (and holds
// up only the exchange that waited for it); a failed open gives Transport.
rt::awaitable<std::expected<DeliveryStream, DeliveryError>> open_with_timeout(
    net::Connection connection, Duration timeout);

// The code a receiver resets a stream with when it could not read the frame the stream carried
// (bytes that do not decode, a frame cut short or over the limit, a read past its deadline):
// the sender must never read that end as its frame taken.
inline constexpr std::uint64_t kFrameNotReadCode = 3;
// Resets the sending half and stops the receiving half with kFrameNotReadCode.
void reset_unread(DeliveryStream& stream);

// Any peer-layer failure as the delivery exchange carries it: Transport.
DeliveryError delivery_error_from(const net::NetError& e);

// Encodes and sends one frame. Timeout, or Transport when encoding or sending fails.
rt::awaitable<std::expected<void, DeliveryError>> write_delivery_frame(
    DeliveryStream& stream, const proto::DeliveryFrame& frame);

// The next frame. Timeout; StreamEnded when the peer finished its side without another frame;
// Transport when receiving fails, the frame is over the stream's limit or it is not one
// canonical DeliveryFrame.
rt::awaitable<std::expected<proto::DeliveryFrame, DeliveryError>> read_delivery_frame(
    DeliveryStream& stream);

// The same for the frames of the archive copy exchange.
rt::awaitable<std::expected<void, DeliveryError>> send_archive_frame(
    DeliveryStream& stream, const proto::ArchiveFrame& frame);
rt::awaitable<std::expected<proto::ArchiveFrame, DeliveryError>> recv_archive_frame(
    DeliveryStream& stream);
// One `Chunk` frame of `data` (at most kArchiveChunkMaxLen bytes), the bytes written from where
// they lie: on the wire the same as send_archive_frame of that Chunk.
rt::awaitable<std::expected<void, DeliveryError>> send_archive_chunk(DeliveryStream& stream,
                                                                     proto::ByteView data);

}  // namespace vantrel::mail
