#pragma once
// A websocket URL as the connection needs it, and the two openers, one per stream type.

#include <boost/asio/ssl/context.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "vantrel/net/http/websocket.hpp"

namespace vantrel::net::http::detail {

struct ParsedUrl {
  bool tls = false;
  std::string host;         // for the resolver and the certificate check (no brackets)
  std::string port;         // the URL's, else the scheme's default
  std::string host_header;  // host and port as the URL writes them
  std::string target;       // path and query
  bool host_is_ip = false;
};

// ws, wss, http or https with a host; nothing otherwise.
std::optional<ParsedUrl> parse_websocket_url(const std::string& text);

// Each compiled in its own unit.
boost::asio::awaitable<std::expected<std::shared_ptr<WebSocket>, std::string>> open_plain_websocket(
    boost::asio::any_io_executor executor, ParsedUrl url, WebSocketOptions options);
boost::asio::awaitable<std::expected<std::shared_ptr<WebSocket>, std::string>> open_tls_websocket(
    boost::asio::any_io_executor executor, std::shared_ptr<boost::asio::ssl::context> ctx,
    ParsedUrl url, WebSocketOptions options);

}  // namespace vantrel::net::http::detail
