// The websocket connection over TLS over TCP: its opening (websocket_tls_io.cpp has its reads,
// writes and close).

#include "websocket_stream.hpp"

namespace vantrel::net::http::detail {

asio::awaitable<std::expected<std::shared_ptr<WebSocket>, std::string>> open_tls_websocket(
    asio::any_io_executor executor, std::shared_ptr<ssl::context> ctx, ParsedUrl url,
    WebSocketOptions options) {
  return open_websocket<TlsStream>(std::move(executor), std::move(ctx), std::move(url),
                                   std::move(options));
}

}  // namespace vantrel::net::http::detail
