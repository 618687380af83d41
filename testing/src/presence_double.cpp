/*
 * Runs an in-process presence server over WebSocket for tests, with one background thread driving
 * one io_context. Each accepted socket becomes a Session coroutine that completes the handshake,
 * then decodes, logs and answers client messages, and routes peer notices between connections
 * whose announcements and subscriptions match. The mutex in Impl guards the records, the live map
 * and the behaviour switches, which test threads and the io thread share. A session's output queue
 * belongs to its strand, so other threads reach it through the post functions. Recorded changes go
 * through notify(), which wakes threads blocked in wait().
 */
#include "vantrel/testing/presence_double.hpp"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "vantrel/testing/test_ca.hpp"
#include "vantrel/testing/ws_listener.hpp"

namespace vantrel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using proto::PresenceToken;

bool same_bytes(const proto::Bytes& a, const proto::Bytes& b) { return a == b; }

bool has_token(const std::vector<PresenceToken>& v, const PresenceToken& t) {
  for (const auto& x : v)
    if (std::memcmp(x.data(), t.data(), t.size()) == 0) return true;
  return false;
}

struct Session;

}  // namespace

struct PresenceDouble::Impl {
  Options options;
  asio::io_context io;
  // Keeps io.run() from returning while no accept or session work is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::unique_ptr<TestCa> ca;
  std::string ca_pem;
  std::shared_ptr<asio::ssl::context> tls;
  std::unique_ptr<WsListener> listener;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::uint64_t changes = 0;  // counts the changes notify() reports, under the mutex
  std::vector<Logged> log;
  std::vector<Handshake> handshakes;
  // Connection number n is stored at index n - 1. Entries are never removed, so a number stays a
  // valid index after its session has ended.
  std::vector<Connection> connections;
  // State needed only while a connection is open; it is erased when the session ends, whereas the
  // Connection record stays readable. The weak pointer leaves ownership with the session's
  // coroutines and posted handlers.
  struct Live {
    std::weak_ptr<Session> session;
    std::vector<proto::SocketAddress> addrs;
    std::optional<std::string> relay;
    std::optional<proto::IpAddr> observed;
  };
  std::map<std::size_t, Live> live;  // connection number -> its session
  // Counts TCP accepts before any TLS or WebSocket handshake, so it can exceed the number of
  // handshakes and connections.
  std::size_t accepted = 0;
  bool answer_authenticate = true;
  bool answer_ping = true;
  bool refuse = false;

  // Under the mutex.
  void notify() {
    ++changes;
    changed.notify_all();
  }
};

namespace {

struct Session : std::enable_shared_from_this<Session> {
  // The double outlives its sessions: they end with its io_context.
  Session(tcp::socket s, PresenceDouble::Impl* d)
      : remote(s.remote_endpoint().address()), ws(std::move(s), d->tls), srv(d) {}
  // Declared before ws because members are initialized in declaration order, and the address must
  // be read before the socket is moved into the stream.
  asio::ip::address remote;
  WsServerStream ws;
  PresenceDouble::Impl* srv;
  // Stays 0 until the handshake is accepted, then holds the connection number, which starts at 1.
  std::size_t id = 0;
  std::deque<std::pair<proto::Bytes, bool>> out;
  bool writing = false;

  // On the session's strand.
  void send_bytes(proto::Bytes bytes, bool text) {
    // The stream allows one write at a time. The first message starts a writer; messages queued
    // while it runs are picked up by that same writer, which keeps them in order.
    out.emplace_back(std::move(bytes), text);
    if (writing) return;
    writing = true;
    asio::co_spawn(ws.get_executor(), writer(shared_from_this()), asio::detached);
  }
  void send(const proto::PresenceServerMessage& m) {
    if (auto bytes = proto::encode_server_message(m)) send_bytes(std::move(*bytes), false);
  }
  static asio::awaitable<void> writer(std::shared_ptr<Session> self) {
    try {
      while (!self->out.empty()) {
        // The message moves into the coroutine frame, so its buffer stays valid while the write is
        // suspended and new messages are added to the queue.
        auto [m, text] = std::move(self->out.front());
        self->out.pop_front();
        co_await self->ws.write(asio::buffer(m), text);
      }
    } catch (const std::exception&) {
      // After a failed write the rest of the queue is discarded. Clearing the flag below still
      // lets a later send start a new writer.
      self->out.clear();
    }
    self->writing = false;
  }
  // From any thread.
  void post(proto::PresenceServerMessage m) {
    // The captured shared pointer keeps the session alive until the handler has run on the strand.
    asio::post(ws.get_executor(), [self = shared_from_this(), m = std::move(m)] { self->send(m); });
  }
  void post_bytes(proto::Bytes b, bool text) {
    asio::post(ws.get_executor(), [self = shared_from_this(), b = std::move(b), text]() mutable {
      self->send_bytes(std::move(b), text);
    });
  }
  void post_close() {
    asio::post(ws.get_executor(), [self = shared_from_this()] { self->ws.close_socket(); });
  }
};

proto::IpAddr ip_of(const asio::ip::address& a) {
  if (a.is_v4()) return proto::IpAddr::v4(a.to_v4().to_bytes());
  return proto::IpAddr::v6(a.to_v6().to_bytes());
}

proto::PeerNotice notice_for(const PresenceToken& token, const PresenceDouble::Impl::Live& from) {
  proto::PeerNotice n;
  n.token = token;
  // The list is cut to kPeerNoticeAddrsMax entries first, because the result of from() below is
  // dereferenced without a check. With fewer addresses, all of them are kept.
  std::vector<proto::SocketAddress> addrs(
      from.addrs.begin(),
      from.addrs.begin() + std::min<std::size_t>(from.addrs.size(), proto::kPeerNoticeAddrsMax));
  n.addrs = *proto::BoundedList<proto::SocketAddress, proto::kPeerNoticeAddrsMax>::from(addrs);
  if (from.relay)
    if (auto r = proto::BoundedString<proto::kPeerNoticeRelayMax>::copy(*from.relay)) n.relay = *r;
  n.observed = from.observed;
  return n;
}

// Under the mutex: the notices a new announcement or subscription of `id` causes.
void route(PresenceDouble::Impl& d, std::size_t id) {
  // Works in either order of arrival. If connection 1 announced T and connection 2 then subscribes
  // to T, the call for 2 finds T in the second inner loop and posts 1's addresses to 2. Had 2
  // subscribed first, the call for 1 would find T in the first loop and post the same notice.
  // Earlier notices are not remembered, so announcing again notifies again.
  auto& me = d.connections[id - 1];
  const auto& mine = d.live[id];
  for (auto& [other_id, other] : d.live) {
    // A connection that subscribes to a token it announces itself gets no notice about itself.
    if (other_id == id) continue;
    const auto& them = d.connections[other_id - 1];
    if (!them.open) continue;
    auto other_session = other.session.lock();
    auto my_session = mine.session.lock();
    // What I announce that they subscribe to, and what they announce that I subscribe to.
    for (const auto& t : me.announced)
      if (other_session && has_token(them.subscribed, t))
        other_session->post(proto::PresenceServerMessage{notice_for(t, mine)});
    for (const auto& t : them.announced)
      if (my_session && has_token(me.subscribed, t))
        my_session->post(proto::PresenceServerMessage{notice_for(t, other)});
  }
}

asio::awaitable<void> run_session(std::shared_ptr<Session> s) {
  auto d = s->srv;
  // The attempt is recorded before the decision, so refused handshakes and wrong paths also show
  // up in handshakes(). "/v1/presence" and "/v1/presence?a=1" pass, while "/v1/presence/a" does
  // not.
  const auto admit = [&](const WsServerStream::Request& req) {
    std::lock_guard l(d->mutex);
    const std::string target(req.target());
    d->handshakes.push_back({target, req.find(beast::http::field::user_agent) != req.end()});
    d->notify();
    if (d->refuse) return false;
    return target == "/v1/presence" || target.rfind("/v1/presence?", 0) == 0;
  };
  // A rejected handshake ends here, before a number is assigned, so it leaves no Connection record
  // and needs no cleanup.
  if (!co_await s->ws.accept(admit)) co_return;
  s->ws.read_message_max(1 << 20);
  {
    std::lock_guard l(d->mutex);
    d->connections.push_back(PresenceDouble::Connection{});
    d->connections.back().open = true;
    // Taken after the push, so the first connection gets number 1 and uses index 0.
    s->id = d->connections.size();
    d->live[s->id].session = s;
    d->notify();
  }
  try {
    beast::flat_buffer buf;
    for (;;) {
      buf.consume(buf.size());
      co_await s->ws.read(buf);
      // A text message ends the connection, as does a binary one that fails to decode; neither
      // reaches the log.
      if (s->ws.got_text()) break;
      const auto* p = static_cast<const std::uint8_t*>(buf.data().data());
      auto m = proto::decode_client_message(proto::ByteView(p, buf.size()));
      if (!m) break;
      // Held until the end of this iteration. Nothing below suspends, so the lock is released
      // before the next read; adding a co_await in this scope would hold it across a suspension.
      std::lock_guard l(d->mutex);
      d->log.push_back({s->id, *m});
      auto& conn = d->connections[s->id - 1];
      auto& live = d->live[s->id];
      std::visit(
          [&](const auto& msg) {
            using M = std::decay_t<decltype(msg)>;
            if constexpr (std::is_same_v<M, proto::PresenceAuthenticate>) {
              bool refused = false;
              // Refused tokens are checked first, so they get their notice even when
              // answer_authenticate is off.
              for (const auto& t : d->options.refused_tokens) refused |= same_bytes(t, msg.token);
              if (refused) {
                s->send(proto::PresenceServerMessage{proto::PresenceNotice{3, 0}});
              } else if (d->answer_authenticate) {
                s->send(proto::PresenceServerMessage{
                    proto::PresenceWelcome{ip_of(s->remote), d->options.interval, 0}});
              }
            } else if constexpr (std::is_same_v<M, proto::PresenceAnnounce>) {
              // Each announcement replaces the previous one entirely. All fields are updated
              // before route() runs, because the notices are built from them.
              conn.announced = msg.tokens.items();
              live.addrs = msg.addrs;
              live.relay = msg.relay;
              // Without an address reported by the client, the one seen on its socket is used.
              live.observed = msg.observed ? msg.observed : std::optional(ip_of(s->remote));
              route(*d, s->id);
            } else if constexpr (std::is_same_v<M, proto::PresenceSubscribe>) {
              conn.subscribed = msg.tokens.items();
              route(*d, s->id);
            } else if constexpr (std::is_same_v<M, proto::PresenceRegister>) {
              conn.registration = msg.registration;
              conn.registered = msg.tokens.items();
            } else if constexpr (std::is_same_v<M, proto::PresencePing>) {
              if (d->answer_ping) s->send(proto::PresenceServerMessage{proto::PresencePong{}});
            } else {
              // Clears the registration only if the message names the current one. If B has
              // replaced A, a late message naming A leaves B in place.
              if (conn.registration && *conn.registration == msg.registration) {
                conn.registration.reset();
                conn.registered.clear();
              }
            }
          },
          m->message);
      // Comes after the visit, so a woken waiter sees both the log entry and its effects on the
      // connection.
      d->notify();
    }
  } catch (const boost::system::system_error& e) {
    // Reached when the peer closed with a close frame. Code none means that the frame carried no
    // status code; other read errors leave the flag untouched.
    if (e.code() == beast::websocket::error::closed) {
      std::lock_guard l(d->mutex);
      d->connections[s->id - 1].closed_without_payload =
          s->ws.reason().code == beast::websocket::close_code::none;
    }
  } catch (const std::exception&) {
  }
  // Every way out of the read loop arrives here, whether by break or by exception, so an accepted
  // connection is always marked closed and taken out of live.
  s->ws.close_socket();
  std::lock_guard l(d->mutex);
  d->connections[s->id - 1].open = false;
  d->live.erase(s->id);
  d->notify();
}

}  // namespace

PresenceDouble::PresenceDouble(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    impl_->ca = std::make_unique<TestCa>();
    impl_->ca_pem = impl_->ca->root_pem();
    const auto leaf = impl_->ca->issue({"localhost"}, {"127.0.0.1"});
    impl_->tls = ws_tls_context(leaf.cert_pem, leaf.key_pem);
  }
  // Impl owns the listener, so a shared pointer in its callback would form a cycle and keep Impl
  // alive forever.
  std::weak_ptr<Impl> weak = impl_;
  impl_->listener = std::make_unique<WsListener>(impl_->io.get_executor(), [weak](tcp::socket s) {
    auto d = weak.lock();
    if (!d) return;
    {
      std::lock_guard l(d->mutex);
      ++d->accepted;
      d->notify();
    }
    // The peer may already be gone. Session's constructor calls the throwing form of
    // remote_endpoint(), so such a socket is dropped here, after it has been counted.
    boost::system::error_code ec;
    (void)s.remote_endpoint(ec);
    if (ec) return;
    auto session = std::make_shared<Session>(std::move(s), d.get());
    asio::co_spawn(session->ws.get_executor(), run_session(session), asio::detached);
  });
  // Started last, once the TLS context and listener are in place. The raw pointer stays valid
  // because the destructor joins the thread before releasing impl_.
  impl_->thread = std::thread([i = impl_.get()] { i->io.run(); });
}

PresenceDouble::~PresenceDouble() {
  impl_->listener->stop();
  drop_all();
  impl_->work.reset();
  // Makes run() return without waiting for pending work, so the join below does not depend on
  // clients disconnecting.
  impl_->io.stop();
  impl_->thread.join();
}

std::string PresenceDouble::url() const {
  std::string u = impl_->options.tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:";
  u.append(std::to_string(impl_->listener->port()));
  u.append("/v1/presence");
  return u;
}

const std::string& PresenceDouble::ca_pem() const { return impl_->ca_pem; }

std::vector<PresenceDouble::Logged> PresenceDouble::log() const {
  std::lock_guard l(impl_->mutex);
  return impl_->log;
}

// The variant argument is the index() of the wanted alternative in the client message variant;
// matches come back in order of arrival.
std::vector<proto::PresenceClientMessage> PresenceDouble::messages(std::size_t variant) const {
  std::lock_guard l(impl_->mutex);
  std::vector<proto::PresenceClientMessage> out;
  for (const auto& e : impl_->log)
    if (e.message.message.index() == variant) out.push_back(e.message);
  return out;
}

std::vector<PresenceDouble::Handshake> PresenceDouble::handshakes() const {
  std::lock_guard l(impl_->mutex);
  return impl_->handshakes;
}

std::vector<PresenceDouble::Connection> PresenceDouble::connections() const {
  std::lock_guard l(impl_->mutex);
  return impl_->connections;
}

std::size_t PresenceDouble::tcp_accepted() const {
  std::lock_guard l(impl_->mutex);
  return impl_->accepted;
}

bool PresenceDouble::wait(const std::function<bool(const PresenceDouble&)>& condition,
                          std::chrono::milliseconds limit) const {
  // One fixed deadline, so repeated wakeups by unrelated changes do not extend the limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  std::unique_lock l(impl_->mutex);
  for (;;) {
    // A change made while the condition is read (without the lock) ends the wait that follows.
    const std::uint64_t seen = impl_->changes;
    // The condition must run unlocked, since accessors such as log() take this same non-recursive
    // mutex.
    l.unlock();
    if (condition(*this)) return true;
    l.lock();
    if (!impl_->changed.wait_until(l, end, [&] { return impl_->changes != seen; })) {
      l.unlock();
      // One last look at the deadline, so a condition that has just become true still counts.
      return condition(*this);
    }
  }
}

bool PresenceDouble::wait_messages(std::size_t variant, std::size_t count) const {
  return wait([&](const PresenceDouble& d) { return d.messages(variant).size() >= count; });
}

void PresenceDouble::answer_authenticate(bool on) {
  std::lock_guard l(impl_->mutex);
  impl_->answer_authenticate = on;
}
void PresenceDouble::answer_ping(bool on) {
  std::lock_guard l(impl_->mutex);
  impl_->answer_ping = on;
}
// Consulted once per handshake; connections that are already open stay open.
void PresenceDouble::refuse_handshakes(bool on) {
  std::lock_guard l(impl_->mutex);
  impl_->refuse = on;
}

// Only queues the message on each session's strand, so it returns before anything is written.
void PresenceDouble::send_to_all(const proto::PresenceServerMessage& message) {
  std::lock_guard l(impl_->mutex);
  for (auto& [id, live] : impl_->live)
    if (auto s = live.session.lock()) s->post(message);
}

// Skips encoding, so bytes that are not a valid server message, or a text frame, can be sent.
void PresenceDouble::send_raw_to_all(proto::Bytes bytes, bool text) {
  std::lock_guard l(impl_->mutex);
  for (auto& [id, live] : impl_->live)
    if (auto s = live.session.lock()) s->post_bytes(bytes, text);
}

void PresenceDouble::ping_all() {
  std::lock_guard l(impl_->mutex);
  for (auto& [id, live] : impl_->live)
    if (auto s = live.session.lock())
      asio::post(s->ws.get_executor(), [s] {
        // The session is passed as a parameter because parameters are copied into the coroutine
        // frame. A capture would be destroyed with the lambda while the coroutine is still
        // suspended.
        asio::co_spawn(
            s->ws.get_executor(),
            [](std::shared_ptr<Session> self) -> asio::awaitable<void> {
              try {
                co_await self->ws.ping();
              } catch (const std::exception&) {
              }
            }(s),
            asio::detached);
      });
}

// Closes sockets without a WebSocket close handshake. The records change later, when each
// session's pending read fails, so callers need wait() to observe the result.
void PresenceDouble::drop_all() {
  std::lock_guard l(impl_->mutex);
  for (auto& [id, live] : impl_->live)
    if (auto s = live.session.lock()) s->post_close();
}

}  // namespace vantrel::testing
