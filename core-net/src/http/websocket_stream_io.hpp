#pragma once
// The websocket connection's reads, writes and close (BeastWebSocket's I/O coroutines), apart
// from its opening in websocket_stream.hpp: Beast's composed operations over the TLS stream took
// the compiler 2.2 GiB in one unit with the handshakes in the AddressSanitizer build. A unit that
// includes this header instantiates them for the stream types it uses (websocket_plain.cpp) or
// names them (websocket_tls_io.cpp).

#include "websocket_stream.hpp"

namespace vantrel::net::http::detail {

template <class Stream>
asio::awaitable<std::expected<void, std::string>> BeastWebSocket<Stream>::send_on_strand(
    std::shared_ptr<BeastWebSocket> self, std::vector<std::uint8_t> message) {
  // Writes queue behind each other: Beast allows one pending write.
  self->queue_.push_back(std::move(message));
  if (self->writing_) co_return std::expected<void, std::string>{};
  self->writing_ = true;
  try {
    while (!self->queue_.empty()) {
      auto m = std::move(self->queue_.front());
      self->queue_.pop_front();
      co_await self->ws_.async_write(asio::buffer(m), asio::use_awaitable);
    }
  } catch (const std::exception& e) {
    self->writing_ = false;
    self->queue_.clear();
    co_return std::unexpected(std::string(e.what()));
  }
  self->writing_ = false;
  co_return std::expected<void, std::string>{};
}
template <class Stream>
asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>>
BeastWebSocket<Stream>::receive_on_strand(std::shared_ptr<BeastWebSocket> self) {
  try {
    auto& buf = self->read_buffer_;
    buf.consume(buf.size());
    co_await self->ws_.async_read(buf, asio::use_awaitable);
    if (!self->ws_.got_binary()) co_return std::unexpected(std::string("text message"));
    const auto* p = static_cast<const std::uint8_t*>(buf.data().data());
    std::vector<std::uint8_t> out(p, p + buf.size());
    buf.consume(buf.size());
    co_return out;
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}
template <class Stream>
asio::awaitable<std::expected<void, std::string>> BeastWebSocket<Stream>::close_on_strand(
    std::shared_ptr<BeastWebSocket> self) {
  try {
    // An empty reason sends a close frame without payload.
    co_await self->ws_.async_close(beast::websocket::close_reason{}, asio::use_awaitable);
    co_return std::expected<void, std::string>{};
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace vantrel::net::http::detail
