// The test server on Boost.Beast's synchronous API: one thread accepts, one thread serves each
// connection. stop() shuts every socket down, which wakes the blocked threads, and joins them.

#include <utility>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "vantrel/testing/http_test_server.hpp"

namespace vantrel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// The casts matter: std::tolower is undefined for negative values, which a plain char above 127
// can have.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

// Names match without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> TestRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

TestReply TestReply::with_body(unsigned status, ByteString body) {
  TestReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TestReply TestReply::redirect(unsigned status, std::string location) {
  TestReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// The text goes out exactly as given, so the status, headers and body of such a reply are ignored.
TestReply TestReply::raw_bytes(std::string_view text, After after) {
  TestReply r;
  r.raw = ByteString(text.begin(), text.end());
  r.after = after;
  return r;
}

// The mutex guards workers, open_fds, log and the two counters. handler, tls and port are set
// before the accept thread starts and are only read afterwards, so they need no lock.
struct HttpTestServer::Impl {
  Handler handler;
  std::optional<asio::ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;

  mutable std::mutex mutex;
  std::vector<std::thread> workers;
  std::set<int> open_fds;
  std::vector<TestRequest> log;
  std::uint64_t accepted = 0;
  std::uint64_t closed = 0;

  void accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      // Checked before ec because stop() wakes accept() with a shutdown, which shows up as an
      // error. A connection accepted at that very moment is closed by the socket's destructor.
      if (stopping) return;
      if (ec) continue;
      // The descriptor and its thread are recorded under one lock, before the worker can reach
      // forget(), so the erase there cannot come ahead of the insert.
      std::lock_guard lock(mutex);
      const std::uint64_t id = ++accepted;
      open_fds.insert(socket.native_handle());
      workers.emplace_back(
          [this, id, s = std::move(socket)]() mutable { serve(std::move(s), id); });
    }
  }

  void serve(tcp::socket socket, std::uint64_t id) {
    // Read before the socket is moved into the TLS stream, as the moved-from socket no longer has
    // the descriptor.
    const int fd = socket.native_handle();
    if (tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      beast::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      // A failed handshake skips the serving but still reaches forget(), so the connection counts
      // as closed.
      if (!ec) serve_stream(stream, id);
      forget(fd, stream.next_layer());
    } else {
      serve_stream(socket, id);
      forget(fd, socket);
    }
  }

  // Closed under the lock, so stop() never shuts down a descriptor number reused meanwhile.
  void forget(int fd, tcp::socket& socket) {
    std::lock_guard lock(mutex);
    open_fds.erase(fd);
    beast::error_code ignored;
    socket.close(ignored);
    ++closed;
  }

  template <class Stream>
  void serve_stream(Stream& stream, std::uint64_t id) {
    // Lives as long as the connection, because a read may take in bytes of the next request and
    // those must not be lost.
    beast::flat_buffer buffer;
    while (!stopping) {
      bhttp::request_parser<bhttp::vector_body<std::uint8_t>> parser;
      // 16u << 20 is 16 MiB. A larger body makes the read fail, which ends the connection without
      // a log entry or a reply.
      parser.body_limit(16u << 20);
      beast::error_code ec;
      bhttp::read(stream, buffer, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      TestRequest logged;
      logged.method = std::string(req.method_string());
      logged.target = std::string(req.target());
      for (const auto& f : req)
        logged.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      logged.body = std::move(req.body());
      logged.connection = id;
      {
        // Logged before the handler runs, so a client that has its answer finds its request in the
        // log.
        std::lock_guard lock(mutex);
        log.push_back(logged);
      }
      // Runs without the lock, so a handler may call requests(). Several connections can be in
      // here at once, so the handler must guard its own state, as GraphDriveDouble does.
      TestReply reply = handler(logged);

      std::string wire;
      if (reply.raw) {
        wire.assign(reply.raw->begin(), reply.raw->end());
      } else {
        bhttp::response<bhttp::vector_body<std::uint8_t>> res{
            static_cast<bhttp::status>(reply.status), 11};
        // insert keeps repeated names as separate header lines, where set would replace the
        // earlier one.
        for (const auto& [k, v] : reply.headers) res.insert(k, v);
        res.body() = std::move(reply.body);
        res.keep_alive(req.keep_alive() && reply.after == TestReply::After::KeepAlive);
        // Fills in Content-Length from the body, so it has to come after the body is set.
        res.prepare_payload();
        std::ostringstream os;
        os << res;
        wire = os.str();
      }
      if (reply.drip.count() > 0) {
        // A piece of zero would never advance the loop. Ten bytes with a piece of 4 go out as 4, 4
        // and 2, with a pause after each.
        const std::size_t piece = std::max<std::size_t>(reply.piece, 1);
        for (std::size_t at = 0; at < wire.size(); at += piece) {
          if (stopping) return;
          asio::write(stream, asio::buffer(wire.data() + at, std::min(piece, wire.size() - at)),
                      ec);
          if (ec) return;
          std::this_thread::sleep_for(reply.drip);
        }
      } else {
        asio::write(stream, asio::buffer(wire), ec);
        if (ec) return;
      }
      // Applies to raw replies as well: returning leads to forget(), which closes the socket.
      if (reply.after == TestReply::After::Close) return;
      if (reply.after == TestReply::After::Stall) {
        // Hold the connection until the client closes it or the server stops.
        char sink[256];
        while (!stopping) {
          stream.read_some(asio::buffer(sink), ec);
          if (ec) return;
        }
        return;
      }
      if (!req.keep_alive()) return;
    }
  }
};

HttpTestServer::HttpTestServer(Handler handler, std::optional<TestTls> tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
    impl_->tls->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the kernel pick a free one, which is read back below for base_url().
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Started last, when the listener and TLS are ready. Clients can connect as soon as the
  // constructor returns.
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

HttpTestServer::~HttpTestServer() { stop(); }

void HttpTestServer::stop() {
  // The first call does the work and later ones return at once, so the destructor may follow an
  // explicit stop(). A handler must not call this, as its thread would then join itself.
  if (impl_->stopping.exchange(true)) return;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Joined before the workers are collected, so no new one can be added after the swap below.
  impl_->accept_thread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    // Taken out under the lock but joined after it is released: every worker needs the mutex in
    // forget(), and joining while holding it would deadlock.
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

std::uint16_t HttpTestServer::port() const noexcept { return impl_->port; }

std::string HttpTestServer::base_url(std::string_view host) const {
  return std::string(impl_->tls ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(impl_->port);
}

// Returns a copy, so the result stays valid while further requests are logged.
std::vector<TestRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::size_t HttpTestServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log.size();
}

std::uint64_t HttpTestServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::uint64_t HttpTestServer::closed_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

// Empties the request log only; the connection counters and the ids derived from them carry on.
void HttpTestServer::clear_log() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

}  // namespace vantrel::testing
