// The websocket connection over TCP (its reads and writes too: websocket_stream_io.hpp).

#include "websocket_stream_io.hpp"

namespace vantrel::net::http::detail {

asio::awaitable<std::expected<std::shared_ptr<WebSocket>, std::string>> open_plain_websocket(
    asio::any_io_executor executor, ParsedUrl url, WebSocketOptions options) {
  return open_websocket<PlainStream>(std::move(executor), nullptr, std::move(url),
                                     std::move(options));
}

}  // namespace vantrel::net::http::detail
