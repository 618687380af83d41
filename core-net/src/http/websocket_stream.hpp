/*
 * Opens a websocket and carries its messages over either plain TCP or TLS, with the stream type as
 * the template parameter. The opener builds the object, awaits its opening and hands it out only
 * when the websocket handshake has succeeded. Public calls hop onto the object's strand and run a
 * static coroutine there that holds a shared pointer to the object, so the flags, the queue and
 * the read buffer need no lock. Closing sets a flag on that strand and closes the socket, which
 * makes pending socket operations fail.
 */
#pragma once
// The websocket connection over one Beast stream type. Each stream type is instantiated in a unit
// of its own (websocket_plain.cpp, websocket_tls.cpp): Beast's coroutine operations over both in
// one unit took a compiler 1.8 GiB. The reads, writes and close are defined in
// websocket_stream_io.hpp, so that the TLS stream's handshakes and its I/O compile apart.

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <optional>

#include "vantrel/net/http/websocket.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "websocket_url.hpp"

namespace vantrel::net::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using PlainStream = beast::websocket::stream<beast::tcp_stream>;
using TlsStream = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Must be owned by a shared_ptr before any operation is called, because each of them takes a
// reference to itself through self().
template <class Stream>
class BeastWebSocket final : public WebSocket,
                             public std::enable_shared_from_this<BeastWebSocket<Stream>> {
  // Selects the TLS steps at compile time, so the plain stream never instantiates calls it does
  // not have.
  static constexpr bool kTls = !std::is_same_v<Stream, PlainStream>;

 public:
  // make_stream() reads strand_ and ctx_, so both must stay declared before ws_: members are
  // initialised in the order of their declaration. For a plain stream ctx may be null; a TLS
  // stream dereferences it.
  BeastWebSocket(asio::any_io_executor ex, std::shared_ptr<ssl::context> ctx,
                 WebSocketOptions options)
      : strand_(asio::make_strand(ex)),
        ctx_(std::move(ctx)),
        ws_(make_stream()),
        read_buffer_(options.max_message),
        max_message_(options.max_message),
        buffer_bytes_(options.buffer_bytes) {}

  asio::awaitable<std::expected<void, std::string>> open(ParsedUrl url) {
    auto guard = co_await rt::cancel_on_abort(*this);
    // Everything runs on the socket's strand: one read and one write may be pending at once.
    auto op = asio::co_spawn(strand_, open_on_strand(self(), std::move(url)), asio::use_awaitable);
    co_return co_await std::move(op);
  }
  // While another send is writing, this one only queues its message and reports success at once;
  // the earlier send writes it out. Success therefore means accepted, not delivered.
  asio::awaitable<std::expected<void, std::string>> send(
      std::vector<std::uint8_t> message) override {
    auto guard = co_await rt::cancel_on_abort(*this);
    auto op =
        asio::co_spawn(strand_, send_on_strand(self(), std::move(message)), asio::use_awaitable);
    co_return co_await std::move(op);
  }
  // Gives back one whole binary message; a text message is an error. All calls share read_buffer_,
  // and Beast allows one pending read, so a second receive must wait for the first.
  asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> receive() override {
    auto guard = co_await rt::cancel_on_abort(*this);
    auto op = asio::co_spawn(strand_, receive_on_strand(self()), asio::use_awaitable);
    co_return co_await std::move(op);
  }
  asio::awaitable<std::expected<void, std::string>> send_close() override {
    auto guard = co_await rt::cancel_on_abort(*this);
    auto op = asio::co_spawn(strand_, close_on_strand(self()), asio::use_awaitable);
    co_return co_await std::move(op);
  }
  // Returns before the socket is closed: the work is posted, and the captured pointer keeps the
  // object alive until it has run. The error code is dropped, so closing again has no further
  // effect.
  void close() override {
    asio::post(strand_, [self = self()] {
      self->closed_ = true;
      boost::system::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

 private:
  std::shared_ptr<BeastWebSocket> self() { return this->shared_from_this(); }
  Stream make_stream() {
    if constexpr (kTls)
      return Stream(strand_, *ctx_);
    else
      return Stream(strand_);
  }

  static asio::awaitable<std::expected<void, std::string>> open_on_strand(
      std::shared_ptr<BeastWebSocket> self, ParsedUrl url) {
    const auto gone = [&] { return std::unexpected(std::string("closed")); };
    try {
      tcp::resolver resolver(self->strand_);
      auto results = co_await resolver.async_resolve(url.host, url.port, asio::use_awaitable);
      // Closing the socket does not stop a name lookup, so the flag is checked after each wait;
      // otherwise a connection closed during the lookup would still be opened.
      if (self->closed_) co_return gone();
      auto& tcp_layer = beast::get_lowest_layer(self->ws_);
      // One deadline spans the TCP connect and the TLS handshake together; the name lookup has
      // already finished by then.
      tcp_layer.expires_after(std::chrono::seconds(15));
      co_await tcp_layer.async_connect(results, asio::use_awaitable);
      if (self->closed_) co_return gone();
      if constexpr (kTls) {
        auto& tls = self->ws_.next_layer();
        // Server name indication takes host names only, so an IP address is not sent. The
        // certificate is still checked against the address below.
        if (!url.host_is_ip && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()))
          co_return std::unexpected(std::string("server name"));
        tls.set_verify_mode(ssl::verify_peer);
        tls.set_verify_callback(ssl::host_name_verification(url.host));
        co_await tls.async_handshake(ssl::stream_base::client, asio::use_awaitable);
        if (self->closed_) co_return gone();
      }
      // The websocket layer brings its own timeouts, and the TCP stream's deadline would otherwise
      // cut into them.
      tcp_layer.expires_never();
      self->ws_.set_option(
          beast::websocket::stream_base::timeout::suggested(beast::role_type::client));
      // The handshake request is the URL's alone: no User-Agent of Beast's.
      self->ws_.set_option(beast::websocket::stream_base::decorator(
          [](beast::websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
      self->ws_.read_message_max(self->max_message_);
      // Zero keeps Beast's own buffer sizes.
      if (self->buffer_bytes_ > 0) {
        self->ws_.write_buffer_bytes(self->buffer_bytes_);
        self->read_buffer_.reserve(self->buffer_bytes_);
      }
      self->ws_.binary(true);
      co_await self->ws_.async_handshake(url.host_header, url.target, asio::use_awaitable);
      if (self->closed_) co_return gone();
      co_return std::expected<void, std::string>{};
    } catch (const std::exception& e) {
      co_return std::unexpected(std::string(e.what()));
    }
  }
  // Beast's read, write and close operations, in a unit of their own per stream type
  // (websocket_stream_io.hpp).
  static asio::awaitable<std::expected<void, std::string>> send_on_strand(
      std::shared_ptr<BeastWebSocket> self, std::vector<std::uint8_t> message);
  static asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> receive_on_strand(
      std::shared_ptr<BeastWebSocket> self);
  static asio::awaitable<std::expected<void, std::string>> close_on_strand(
      std::shared_ptr<BeastWebSocket> self);

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<ssl::context> ctx_;
  Stream ws_;
  beast::flat_buffer read_buffer_;
  std::size_t max_message_;
  std::size_t buffer_bytes_;
  // Messages waiting behind the write in progress. A failed write empties the queue, so what was
  // waiting is dropped.
  std::deque<std::vector<std::uint8_t>> queue_;
  // True while one send drains queue_; it keeps a second async_write from starting.
  bool writing_ = false;
  // Set by close() and never reset: a closed object cannot be opened again.
  bool closed_ = false;
};

// Opens a connection of stream type `Stream` to `url`; on failure it is closed.
template <class Stream>
asio::awaitable<std::expected<std::shared_ptr<WebSocket>, std::string>> open_websocket(
    asio::any_io_executor executor, std::shared_ptr<ssl::context> ctx, ParsedUrl url,
    WebSocketOptions options) {
  auto ws = std::make_shared<BeastWebSocket<Stream>>(executor, std::move(ctx), options);
  auto opened = co_await ws->open(std::move(url));
  // The caller never sees the object on failure, so its socket is closed here.
  if (!opened) {
    ws->close();
    co_return std::unexpected(opened.error());
  }
  co_return std::shared_ptr<WebSocket>(std::move(ws));
}

}  // namespace vantrel::net::http::detail
