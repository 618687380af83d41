#include "vantrel/mail/delivery/send_pass.hpp"

#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/archive_notices.hpp"
#include "vantrel/net/frame_stream.hpp"

namespace vantrel::mail {

rt::awaitable<std::expected<void, DeliveryError>> finish_and_await_end(DeliveryStream& stream) {
  if (auto f = net::stream_finish(stream.stream); !f) {
    co_return std::unexpected(delivery_error_from(f.error()));
  }
  auto answer = co_await read_delivery_frame(stream);
  if (!answer) {
    if (answer.error().is<delivery_error::StreamEnded>())
      co_return std::expected<void, DeliveryError>{};
    co_return std::unexpected(std::move(answer.error()));
  }
  if (const auto* status = std::get_if<proto::DeliveryFrame::Status>(&answer->kind)) {
    co_return std::unexpected(refused(status->code));
  }
  co_return std::unexpected(DeliveryError{delivery_error::UnexpectedFrame{}});
}

rt::awaitable<std::expected<DeliveryStream, DeliveryError>> open_delivery_stream(
    const DeliveryEngine& engine, net::Connection connection) {
  auto opened = co_await net::open_stream(std::move(connection));
  if (!opened) co_return std::unexpected(delivery_error_from(opened.error()));
  co_return frame_with_timeout(std::move(*opened), engine.config.exchange_timeout);
}

rt::awaitable<std::expected<void, DeliveryError>> archive_notice_send(
    EngineHandle engine, net::Connection connection, proto::DeviceId device,
    std::vector<QueuedArchiveNotice> notices) {
  for (QueuedArchiveNotice& queued : notices) {
    if (queued.second.peer_device != device) continue;
    auto stream = co_await open_delivery_stream(*engine, connection);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    const proto::DeliveryFrame frame{proto::DeliveryFrame::ArchiveNotice{queued.second.notice}};
    auto written = co_await write_delivery_frame(*stream, frame);
    if (!written) co_return std::unexpected(std::move(written.error()));
    auto taken = co_await finish_and_await_end(*stream);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    auto ctx = engine_job_context(engine);
    auto deleted = co_await delete_archive_notice_out_job(std::move(ctx), queued.first);
    if (!deleted.outcome) co_return std::unexpected(std::move(deleted.outcome.error()));
  }
  co_return std::expected<void, DeliveryError>{};
}

}  // namespace vantrel::mail
