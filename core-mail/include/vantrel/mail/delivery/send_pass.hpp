#pragma once
// The pieces of a peer's send pass that do not depend on which item is sent: how one item's
// stream is ended and its answer read, and the queued archive notices of one peer device.
//
// A queued row leaves its table only once the peer took the item: the sender finishes its half
// and the peer ends the stream cleanly. A Status answer, a reset, a closed connection or the
// exchange deadline keep the row for the next pass, so a write buffered in a dying connection
// is never taken for a delivery.

#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/net/connection.hpp"
#include "vantrel/proto/mail/pending_frames.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::mail {

// Finishes the sending half and reads one answer: success only when the peer then ends the
// stream without a frame. A Status is Refused(code, value), any other frame UnexpectedFrame; a
// failure to finish, a reset or a closed connection Transport, silence Timeout.
rt::awaitable<std::expected<void, DeliveryError>> finish_and_await_end(DeliveryStream& stream);

// A new stream on the connection with the engine's exchange time-out; Transport when it cannot
// be opened.
rt::awaitable<std::expected<DeliveryStream, DeliveryError>> open_delivery_stream(
    const DeliveryEngine& engine, net::Connection connection);

// Sends each queued notice addressed to `device`, in the given order, one stream each, and
// deletes its row once the peer ended that stream cleanly. Stops at the first failure: notices
// taken stay deleted, the failed one and those after it stay queued.
using QueuedArchiveNotice = std::pair<store::RowId, proto::ArchiveNoticeOut>;
rt::awaitable<std::expected<void, DeliveryError>> archive_notice_send(
    EngineHandle engine, net::Connection connection, proto::DeviceId device,
    std::vector<QueuedArchiveNotice> notices);

}  // namespace vantrel::mail
