/*
 * Accepts TCP connections on a loopback port and turns each into a WebSocket server stream, with
 * or without TLS. The listener's coroutine hands each socket to a callback. A stream built on such
 * a socket then does its handshakes and may refuse the client before the upgrade.
 */
#include "vantrel/testing/ws_listener.hpp"

namespace vantrel::testing {

using namespace ws_detail;
namespace ssl = asio::ssl;
namespace http = beast::http;

// Shared by the listener, its coroutine and the posted close, so it stays alive until the last of
// them is done, even after the listener is gone.
struct WsListener::State {
  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  OnAccept on_accept;
  State(asio::any_io_executor e, OnAccept f)
      : ex(e), acceptor(asio::make_strand(e)), on_accept(std::move(f)) {}
};

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<WsListener::State> st) {
  for (;;) {
    boost::system::error_code ec;
    // Each connection gets its own strand, so its handlers never run at the same time while
    // different connections still can.
    tcp::socket sock(asio::make_strand(st->ex));
    co_await st->acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    // Closing the acceptor ends the pending accept with an error, which is how stop ends the loop.
    if (ec) co_return;
    st->on_accept(std::move(sock));
  }
}

}  // namespace

WsListener::WsListener(asio::any_io_executor ex, OnAccept on_accept)
    : state_(std::make_shared<State>(ex, std::move(on_accept))) {
  // Port 0 lets the kernel pick a free one, which port() reads back. Listening starts before the
  // constructor returns, so clients can connect at once.
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(at.protocol());
  state_->acceptor.bind(at);
  state_->acceptor.listen();
  asio::co_spawn(state_->acceptor.get_executor(), accept_loop(state_), asio::detached);
}

WsListener::~WsListener() { stop(); }

std::uint16_t WsListener::port() const { return state_->acceptor.local_endpoint().port(); }

// The close runs on the acceptor's strand, as the acceptor must not be used from two threads at
// once. This returns without waiting for it.
void WsListener::stop() {
  asio::post(state_->acceptor.get_executor(), [st = state_] {
    boost::system::error_code ec;
    st->acceptor.close(ec);
  });
}

std::shared_ptr<ssl::context> ws_tls_context(const std::string& cert_pem,
                                             const std::string& key_pem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  // The leaf must come first in the chain, and the key must belong to it.
  ctx->use_certificate_chain(asio::buffer(cert_pem));
  ctx->use_private_key(asio::buffer(key_pem), ssl::context::pem);
  return ctx;
}

WsServerStream::WsServerStream(tcp::socket socket, std::shared_ptr<ssl::context> tls) {
  // The context must outlive the stream: the doubles keep theirs for their whole life.
  if (tls)
    ws_ = std::make_unique<TlsWs>(std::move(socket), *tls);
  else
    ws_ = std::make_unique<PlainWs>(std::move(socket));
}

// Gives false both for a refused client and for an exception on the way. An empty admit lets every
// request in.
asio::awaitable<bool> WsServerStream::accept(std::function<bool(const Request&)> admit) {
  try {
    if (auto* tls = std::get_if<std::unique_ptr<TlsWs>>(&ws_))
      co_await (*tls)->next_layer().async_handshake(ssl::stream_base::server, asio::use_awaitable);
    beast::flat_buffer buffer;
    Request req;
    co_await visit([&](auto& ws) {
      return http::async_read(ws.next_layer(), buffer, req, asio::use_awaitable);
    });
    if (admit && !admit(req)) {
      http::response<http::string_body> res{http::status::forbidden, req.version()};
      res.set(http::field::connection, "close");
      // Sets the Content-Length, so the client knows where the answer ends.
      res.prepare_payload();
      co_await visit(
          [&](auto& ws) { return http::async_write(ws.next_layer(), res, asio::use_awaitable); });
      close_socket();
      co_return false;
    }
    visit([](auto& ws) { ws.binary(true); });
    // The request has already been taken off the socket, so it is passed in rather than read
    // again.
    co_await visit([&](auto& ws) { return ws.async_accept(req, asio::use_awaitable); });
    co_return true;
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace vantrel::testing
