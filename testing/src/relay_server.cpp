/*
 * Runs a TLS WebSocket relay for tests on the caller's executor, which must be running for
 * anything to happen. The accept loop starts one coroutine per socket, which challenges the client
 * with a nonce, checks its signature and token, and then forwards datagrams to other clients by
 * key. The clients map, guarded by the mutex, links a key to its current session. Each session's
 * output queue is used only on that session's strand, so forwarding to another session goes
 * through post_send.
 */
#include "vantrel/testing/relay_server.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/primitives/ed25519.hpp"
#include "vantrel/proto/delivery/relay_message.hpp"
#include "vantrel/testing/x509_credentials.hpp"

namespace vantrel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Stream = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using proto::RelayMessage;

struct Session;

}  // namespace

struct RelayServer::Impl : std::enable_shared_from_this<RelayServer::Impl> {
  asio::any_io_executor ex;
  ssl::context ctx{ssl::context::tls_server};
  tcp::acceptor acceptor;
  std::optional<std::string> token;
  std::string host;
  // The host name that client signatures must cover. It can differ from the host in url(), in
  // which case a client that signs the URL's host is refused with BadSignature.
  std::string signed_host;
  std::filesystem::path dir;
  mutable std::mutex mutex;
  // Weak, so the map does not keep a session alive; an entry may therefore be expired and must be
  // locked before use.
  std::map<proto::RelayKey, std::weak_ptr<Session>> clients;

  Impl(asio::any_io_executor e, std::optional<std::string> t, std::string h)
      : ex(e), acceptor(asio::make_strand(e)), token(std::move(t)), host(std::move(h)) {}
};

namespace {

struct Session : std::enable_shared_from_this<Session> {
  Session(tcp::socket s, ssl::context& ctx, std::shared_ptr<RelayServer::Impl> srv)
      : ws(std::move(s), ctx), server(std::move(srv)) {}
  Stream ws;
  std::shared_ptr<RelayServer::Impl> server;
  std::deque<std::vector<std::uint8_t>> out;
  bool writing = false;
  // Set once authentication has succeeded; the cleanup in run_session uses it to tell whether this
  // session was ever registered.
  std::optional<proto::RelayKey> key;

  // On the session's strand.
  void send(const RelayMessage& m) {
    auto bytes = proto::encode_relay_message(m);
    // A message that cannot be encoded is dropped silently.
    if (!bytes) return;
    out.push_back(std::move(*bytes));
    // A running writer will pick up the new message. Starting a second one would overlap writes,
    // which the stream does not allow.
    if (writing) return;
    writing = true;
    asio::co_spawn(ws.get_executor(), writer(shared_from_this()), asio::detached);
  }
  static asio::awaitable<void> writer(std::shared_ptr<Session> self) {
    try {
      while (!self->out.empty()) {
        auto m = std::move(self->out.front());
        self->out.pop_front();
        co_await self->ws.async_write(asio::buffer(m), asio::use_awaitable);
      }
    } catch (const std::exception&) {
      self->out.clear();
    }
    self->writing = false;
  }
  // From any thread.
  void post_send(RelayMessage m) {
    asio::post(ws.get_executor(), [self = shared_from_this(), m = std::move(m)] { self->send(m); });
  }
  void post_close() {
    asio::post(ws.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      // Closing the TCP socket directly makes the session's pending read fail, which takes
      // run_session to its cleanup.
      beast::get_lowest_layer(self->ws).socket().close(ec);
    });
  }
};

asio::awaitable<void> run_session(std::shared_ptr<Session> s) {
  auto srv = s->server;
  try {
    co_await s->ws.next_layer().async_handshake(ssl::stream_base::server, asio::use_awaitable);
    s->ws.binary(true);
    // Messages are limited to 65,536 bytes; a larger one makes the read fail and ends the session.
    s->ws.read_message_max(1 << 16);
    std::string path;
    co_await s->ws.async_accept(asio::use_awaitable);
    proto::RelayChallenge challenge;
    (void)crypto::random_fill(challenge.nonce);
    s->send(RelayMessage{challenge});
    beast::flat_buffer buf;
    co_await s->ws.async_read(buf, asio::use_awaitable);
    const auto* p = static_cast<const std::uint8_t*>(buf.data().data());
    auto m = proto::decode_relay_message(proto::ByteView(p, buf.size()));
    buf.consume(buf.size());
    const auto* auth = m ? std::get_if<proto::RelayClientAuth>(&m->message) : nullptr;
    if (!auth) {
      // The writer coroutine holds its own reference to the session, so the refusal can still go
      // out after this coroutine returns. The same holds for the two refusals below.
      s->send(RelayMessage{proto::RelayRefused{proto::RelayRefusal::Malformed}});
      co_return;
    }
    const auto signed_bytes = proto::relay_auth_signed_bytes(challenge.nonce, srv->signed_host);
    if (!crypto::ed25519_verify(auth->key, signed_bytes, auth->signature)) {
      s->send(RelayMessage{proto::RelayRefused{proto::RelayRefusal::BadSignature}});
      co_return;
    }
    // Checked after the signature, so a client wrong on both counts gets BadSignature. With no
    // token configured, whatever the client sends is accepted.
    if (srv->token && (!auth->token || auth->token->str() != *srv->token)) {
      s->send(RelayMessage{proto::RelayRefused{proto::RelayRefusal::BadToken}});
      co_return;
    }
    s->key = auth->key;
    {
      // A key's newer connection replaces the older one.
      std::lock_guard l(srv->mutex);
      // For a new key, operator[] inserts an empty weak pointer, whose lock() yields null, so
      // nothing is closed.
      if (auto old = srv->clients[auth->key].lock()) old->post_close();
      srv->clients[auth->key] = s;
    }
    s->send(RelayMessage{proto::RelayWelcome{}});
    for (;;) {
      co_await s->ws.async_read(buf, asio::use_awaitable);
      const auto* q = static_cast<const std::uint8_t*>(buf.data().data());
      auto msg = proto::decode_relay_message(proto::ByteView(q, buf.size()));
      buf.consume(buf.size());
      // After the welcome, only RelaySend is accepted; any other message, or one that fails to
      // decode, ends the session.
      if (!msg) break;
      const auto* send = std::get_if<proto::RelaySend>(&msg->message);
      if (!send) break;
      std::shared_ptr<Session> to;
      {
        // The lock covers just the lookup. The shared pointer then keeps the recipient alive while
        // the message is posted to its strand.
        std::lock_guard l(srv->mutex);
        if (auto it = srv->clients.find(send->to); it != srv->clients.end()) to = it->second.lock();
      }
      if (to)
        to->post_send(RelayMessage{proto::RelayRecv{*s->key, send->datagram}});
      else
        s->send(RelayMessage{proto::RelayUnreachable{send->to}});
    }
  } catch (const std::exception&) {
  }
  if (s->key) {
    std::lock_guard l(srv->mutex);
    // A newer connection may have taken over the key. The old session must then leave the entry
    // alone, or the new one would become unreachable.
    if (auto it = srv->clients.find(*s->key); it != srv->clients.end() && it->second.lock() == s)
      srv->clients.erase(it);
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<RelayServer::Impl> srv) {
  for (;;) {
    boost::system::error_code ec;
    // Each socket gets its own strand, which serializes that session's reads, writes and posted
    // handlers even on a multi-threaded executor.
    tcp::socket sock(asio::make_strand(srv->ex));
    co_await srv->acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto s = std::make_shared<Session>(std::move(sock), srv->ctx, srv);
    asio::co_spawn(s->ws.get_executor(), run_session(s), asio::detached);
  }
}

}  // namespace

RelayServer::RelayServer(asio::any_io_executor ex, std::optional<std::string> token,
                         std::string host, std::optional<std::string> signed_host)
    : impl_(std::make_shared<Impl>(ex, std::move(token), std::move(host))) {
  impl_->signed_host = signed_host.value_or(impl_->host);
  const auto cert = make_test_certificate(CertKey::EcdsaP256);
  char tmpl[] = "/tmp/vantrel-relay-XXXXXX";
  impl_->dir = mkdtemp(tmpl);
  // The certificate is written to disk so that ca_file() can hand clients a path to trust; the
  // destructor removes the directory.
  std::ofstream(impl_->dir / "cert.pem") << cert.cert_pem;
  impl_->ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
  impl_->ctx.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
  // Port 0 lets the system pick a free port, which url() reads back.
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  // The loop holds a reference to Impl, so Impl lives until the acceptor is closed, even if the
  // RelayServer is destroyed first.
  asio::co_spawn(impl_->acceptor.get_executor(), accept_loop(impl_), asio::detached);
}

RelayServer::~RelayServer() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(impl_->dir, ec);
}

void RelayServer::stop() {
  // Posted because the pending accept runs on the acceptor's strand. stop() may return before the
  // close has happened.
  asio::post(impl_->acceptor.get_executor(), [i = impl_] {
    boost::system::error_code ec;
    i->acceptor.close(ec);
  });
  drop_clients();
}

void RelayServer::drop_clients() {
  std::lock_guard l(impl_->mutex);
  for (auto& [k, w] : impl_->clients)
    if (auto s = w.lock()) s->post_close();
}

std::string RelayServer::url() const {
  // local_endpoint() throws on a closed acceptor, so the URL must be read before stop().
  return "https://" + impl_->host + ":" + std::to_string(impl_->acceptor.local_endpoint().port());
}

std::string RelayServer::ca_file() const { return (impl_->dir / "cert.pem").string(); }

std::size_t RelayServer::connected() const {
  std::lock_guard l(impl_->mutex);
  std::size_t n = 0;
  // Entries whose session has already gone do not count.
  for (auto& [k, w] : impl_->clients) n += !w.expired();
  return n;
}

}  // namespace vantrel::testing
