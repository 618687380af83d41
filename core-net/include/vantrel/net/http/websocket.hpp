#pragma once
// A client websocket, plain (ws) or over TLS (wss), binary messages only. Used by the relay
// client of the peer transport, and by presence. The implementation keeps Beast out of every
// header. Awaited inside a runtime task, every operation ends when the task is aborted.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/runtime/asio.hpp"

namespace vantrel::net::http {

struct WebSocketOptions {
  // A PEM file of trust anchors instead of the system's (test servers); empty: the system store.
  std::string ca_file;
  // One PEM root instead of the system's (TlsTrust::with_test_ca); wins over ca_file.
  std::optional<std::string> ca_pem;
  std::size_t max_message = 1 << 20;  // a longer message (or frame) ends the connection
  // The read buffer and the write buffer, which also bounds the frames sent; 0: Beast's.
  std::size_t buffer_bytes = 0;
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
  // Sends a close message without payload.
  virtual boost::asio::awaitable<std::expected<void, std::string>> send_close() = 0;
  // Drops the connection; pending and later operations fail.
  virtual void close() = 0;
  // What an aborted runtime task calls (rt::cancel_on_abort): the same as close().
  void cancel() { close(); }
};

// Connects to "wss://host[:port]/path?query" (or "https://", the same), checking the server's
// certificate and host name, or to "ws://" ("http://") without TLS. The handshake carries the
// URL's path and query and no headers beyond the protocol's own.
boost::asio::awaitable<std::expected<std::shared_ptr<WebSocket>, std::string>> connect_websocket(
    boost::asio::any_io_executor executor, std::string url, WebSocketOptions options);

// The host of an http(s)/ws(s) URL (an IPv6 address without brackets), empty when it has none.
std::string url_host(const std::string& url);

}  // namespace vantrel::net::http
