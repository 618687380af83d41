#include "vantrel/api/sso/loopback.hpp"

#include <array>

#include "vantrel/api/actions/quote.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {
namespace {

namespace asio = rt::asio;
using tcp = asio::ip::tcp;
}  // namespace

// The message is escaped once and placed twice, as title and as paragraph. Content-Length counts
// the bytes of the finished body, so the body has to be complete before the headers are put
// together.
std::string sso_http_answer(std::uint16_t status, std::string_view message) {
  const std::string escaped = html_escape(message);
  std::string body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>";
  body += escaped;
  body += "</title></head><body><p>";
  body += escaped;
  body += "</p></body></html>";
  std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found");
  out += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(body.size());
  out +=
      "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
      "Content-Security-Policy: default-src 'none'\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// ---- serving

struct SsoListener::State {
  explicit State(asio::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;
};

std::expected<SsoListener, proto::ErrorKind> SsoListener::bind(asio::io_context& io,
                                                               std::uint16_t port) {
  auto state = std::make_shared<State>(io);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  // The steps share one error code and each runs only if the one before succeeded, so the first
  // failure reaches the single check below them.
  state->acceptor.open(endpoint.protocol(), ec);
  // Has to come before the bind to have an effect on it.
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(proto::ErrorKind::SsoFailed);
  // With `port` 0 the system picks a free port, so the number to publish is read back from the
  // socket.
  const auto local = state->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(proto::ErrorKind::SsoFailed);
  SsoListener listener;
  listener.state_ = std::move(state);
  listener.port_ = local.port();
  return listener;
}

// Closes the acceptor itself, which copies of this listener share, so an accept pending on it ends
// too. A listener without state is left alone.
void SsoListener::close() noexcept {
  if (!state_) return;
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

namespace detail {

struct SsoConnection {
  explicit SsoConnection(tcp::socket s) : socket(std::move(s)) {}
  ~SsoConnection() { wipe(); }
  // Overwrites the bytes currently held, by `size()` and not by capacity, so the buffer must not
  // be shrunk before this runs.
  void wipe() noexcept { proto::wipe_bytes(buffer.data(), buffer.size()); }
  tcp::socket socket;
  proto::Bytes buffer;
};

namespace {

// Turns a cancelled operation into an exception, which keeps cancellation apart from ordinary
// socket errors that are reported as results.
void throw_if_aborted(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw rt::TaskAborted{};
}

rt::awaitable<std::size_t> read_some(tcp::socket& socket, std::span<std::uint8_t> into,
                                     boost::system::error_code& ec) {
  co_return co_await socket.async_read_some(asio::buffer(into.data(), into.size()),
                                            asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

rt::awaitable<void> sso_answer(std::shared_ptr<SsoConnection> conn, std::string answer) {
  boost::system::error_code ec;
  auto writing = asio::async_write(conn->socket, asio::buffer(answer),
                                   asio::redirect_error(asio::use_awaitable, ec));
  // A browser that stops reading cannot hold the sign-in: the write has the read's deadline.
  [[maybe_unused]] auto written =
      co_await rt::with_timeout(rt::cancellable(conn->socket, std::move(writing)),
                                std::chrono::steady_clock::duration(kSsoReadTimeout));
  conn->socket.shutdown(tcp::socket::shutdown_both, ec);
  conn->socket.close(ec);
  conn->wipe();
}

rt::awaitable<SsoRequest> sso_next_request(std::shared_ptr<SsoListener::State> listener,
                                           SsoServeLimits limits) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(listener->acceptor.get_executor());
    co_await rt::cancellable(
        listener->acceptor,
        listener->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec)));
    throw_if_aborted(ec);
    // An accept error other than cancellation ends the loop: null connection, no callback and a
    // last field of true, which is false when a callback is returned.
    if (ec) co_return SsoRequest{nullptr, std::nullopt, true};
    auto conn = std::make_shared<SsoConnection>(std::move(socket));
    // Room for the largest request the parser takes and one read past it: the buffer never
    // moves, so no copy of a code or an assertion is left behind in freed memory.
    conn->buffer.reserve(kSsoRequestMax + kSsoReadMax);
    std::array<std::uint8_t, kSsoReadMax> chunk{};
    SsoParse parsed;
    for (;;) {
      ec = {};
      auto got = co_await rt::with_timeout(
          rt::cancellable(conn->socket, read_some(conn->socket, chunk, ec)), limits.read_timeout);
      if (!got || ec || *got == 0) break;  // deadline, error or end of stream
      conn->buffer.insert(conn->buffer.end(), chunk.begin(), chunk.begin() + *got);
      proto::wipe_bytes(chunk.data(), *got);
      // The whole buffer is parsed again after each read, so a request split over several reads is
      // recognised once its last piece is in.
      parsed = sso_http_parse(conn->buffer);
      if (parsed.status != SsoParseStatus::Incomplete) break;
    }
    proto::wipe_bytes(chunk.data(), chunk.size());
    if (parsed.status == SsoParseStatus::Callback) {
      // The callback is used after this wipe, so it must own its values and not point into the
      // buffer.
      conn->wipe();
      co_return SsoRequest{std::move(conn), std::move(parsed.callback), false};
    }
    // A stray request does not end the wait: it is answered in full, then the outer loop accepts
    // the next connection.
    std::string not_found = sso_http_answer(404, {});
    co_await sso_answer(std::move(conn), std::move(not_found));
  }
}

}  // namespace detail
}  // namespace vantrel::api
