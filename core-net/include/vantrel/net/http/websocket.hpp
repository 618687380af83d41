#pragma once
// A client websocket over TLS (wss), binary messages only. Used by the relay client of the peer
// transport, and by presence. The implementation keeps Beast out of every header.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/runtime/asio.hpp"

namespace vantrel::net::http {

struct WebSocketOptions {
  // A PEM file of trust anchors instead of the system's (test servers); empty: the system store.
  std::string ca_file;
  std::size_t max_message = 1 << 20;
};

// One connection. Send and receive may run at the same time (one of each).
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> send(
      std::vector<std::uint8_t> message) = 0;
  // The next binary message; an error once the connection has ended (text messages end it).
  virtual boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>>
  receive() = 0;
  virtual void close() = 0;
};

// Connects to "wss://host[:port]/path" (or "https://", the same), checking the server's
// certificate and host name.
boost::asio::awaitable<std::expected<std::shared_ptr<WebSocket>, std::string>> connect_websocket(
    boost::asio::any_io_executor executor, std::string url, WebSocketOptions options);

// The host of an http(s)/ws(s) URL, none when it has none.
std::string url_host(const std::string& url);

}  // namespace vantrel::net::http
