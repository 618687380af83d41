#pragma once
// The server side shared by the websocket doubles: a listener on 127.0.0.1 and a free port, and
// a websocket over a plain or TLS socket whose handshake the double may inspect or refuse.
// Test support only.

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "vantrel/runtime/asio.hpp"

namespace vantrel::testing {

namespace ws_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using PlainWs = beast::websocket::stream<beast::tcp_stream>;
using TlsWs = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
}  // namespace ws_detail

// Accepts until stopped; each socket gets a strand of its own.
class WsListener {
 public:
  using OnAccept = std::function<void(ws_detail::tcp::socket)>;
  WsListener(boost::asio::any_io_executor ex, OnAccept on_accept);
  ~WsListener();
  WsListener(const WsListener&) = delete;
  WsListener& operator=(const WsListener&) = delete;
  std::uint16_t port() const;
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A TLS server context with this certificate chain and key (PEM).
std::shared_ptr<boost::asio::ssl::context> ws_tls_context(const std::string& cert_pem,
                                                          const std::string& key_pem);

// One server-side websocket. Use it on its socket's strand only.
class WsServerStream {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  // With `tls`, the socket is wrapped in TLS first.
  WsServerStream(ws_detail::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls);

  // The TLS handshake, then the upgrade request. `admit` sees it and answers whether to accept
  // (the handshake completes) or refuse (403, then the socket closes); refusal or failure
  // answers false.
  boost::asio::awaitable<bool> accept(std::function<bool(const Request&)> admit = nullptr);
  void read_message_max(std::size_t n);
  // One message into `buffer`; throws when the connection ends.
  boost::asio::awaitable<void> read(boost::beast::flat_buffer& buffer);
  bool got_text() const;
  boost::asio::awaitable<void> write(boost::asio::const_buffer data, bool text = false);
  // The close frame's reason once a read ended with websocket::error::closed.
  boost::beast::websocket::close_reason reason() const;
  boost::asio::awaitable<void> ping();
  void close_socket();
  boost::asio::any_io_executor get_executor();

 private:
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& ws) -> decltype(auto) { return f(*ws); }, ws_);
  }
  std::variant<std::unique_ptr<ws_detail::PlainWs>, std::unique_ptr<ws_detail::TlsWs>> ws_;
};

}  // namespace vantrel::testing
