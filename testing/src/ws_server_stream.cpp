// The server stream's reads and writes; its accept is in ws_listener.cpp (one unit for both took a
// compiler 1.6 GiB).

#include "vantrel/testing/ws_listener.hpp"

namespace vantrel::testing {

using namespace ws_detail;

// A message longer than n makes the read fail.
void WsServerStream::read_message_max(std::size_t n) {
  visit([&](auto& ws) { ws.read_message_max(n); });
}

// Adds the message to what the buffer already holds; a close or an error comes out as an
// exception.
asio::awaitable<void> WsServerStream::read(beast::flat_buffer& buffer) {
  co_await visit([&](auto& ws) { return ws.async_read(buffer, asio::use_awaitable); });
}

bool WsServerStream::got_text() const {
  return std::visit([](const auto& ws) { return ws->got_text(); }, ws_);
}

// The memory behind data must stay valid until the write completes. The stream goes back to
// binary, the mode that accept sets.
asio::awaitable<void> WsServerStream::write(asio::const_buffer data, bool text) {
  visit([&](auto& ws) { ws.text(text); });
  co_await visit([&](auto& ws) { return ws.async_write(data, asio::use_awaitable); });
  visit([](auto& ws) { ws.binary(true); });
}

beast::websocket::close_reason WsServerStream::reason() const {
  return std::visit([](const auto& ws) { return ws->reason(); }, ws_);
}

asio::awaitable<void> WsServerStream::ping() {
  co_await visit([](auto& ws) { return ws.async_ping({}, asio::use_awaitable); });
}

// Closes the TCP socket beneath any TLS layer, so the peer gets no WebSocket close frame and
// reason() gains nothing from it.
void WsServerStream::close_socket() {
  visit([](auto& ws) {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  });
}

asio::any_io_executor WsServerStream::get_executor() {
  return visit([](auto& ws) { return asio::any_io_executor(ws.get_executor()); });
}

}  // namespace vantrel::testing
