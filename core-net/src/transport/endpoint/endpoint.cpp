// The endpoint: options, binding, dialling with the failed-dial hold, the accept task and its
// handlers, and the request exchange.

#include "vantrel/net/endpoint.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/proto/deployment/endpoint_admission.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::net {

namespace {

// Turns transport options into a bound QUIC endpoint, dials peers from it and accepts peers on it,
// with one EndpointShared behind both directions. A full dial passes the admission policy, the
// failed-dial table, the QUIC handshake and the Hello before a Connection exists. Inward,
// accept_task spawns a handler per handshake; the handler sorts the peer by policy into one
// request read or a full Hello and queues the result for endpoint_accept. A request is answered by
// close code alone: take_request picks the code and await_peer_close reads it on the other side.
constexpr std::int64_t kIdleLimitMs = std::int64_t{1} << 62;

// Relaxed order is enough: the increments must not be lost, but no other data is published through
// a counter.
void count(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

// Going from milliseconds to nanoseconds multiplies by 1,000,000, which overflows 64 bits for very
// long times, so those become the maximum instead. 30,000 ms gives 30,000,000,000 ns.
std::chrono::nanoseconds to_nanos(std::chrono::milliseconds d) {
  // Rounded down to 9,223,372,036,854 ms, so that value itself still converts without overflow.
  constexpr auto max_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max());
  if (d > max_ms) return std::chrono::nanoseconds::max();
  return d;
}

// Matches the all-ones IPv4 address alone. A subnet's own broadcast address gives false, since no
// netmask is known here.
bool is_broadcast(const asio::ip::address& a) {
  return a.is_v4() && a.to_v4() == asio::ip::address_v4::broadcast();
}

}  // namespace

TransportOptions transport_options_default() { return TransportOptions{}; }

// An installed deployment wins outright: even if its relay list is empty, the environment variable
// is not read. An empty variable counts as unset. The URLs are not checked until endpoint_options.
TransportOptions relay_endpoint(std::optional<std::string> access_token) {
  auto options = transport_options_default();
  if (const auto* d = config::installed_deployment()) {
    for (const auto& url : d->endpoints.relays) options.relays.push_back({url, access_token});
  } else if (const char* env = std::getenv("VANTREL_RELAY_URL"); env && *env) {
    options.relays.push_back({std::string(env), access_token});
  }
  return options;
}

NetResult<quic::TransportConfig> endpoint_options(std::span<const std::uint8_t, 32> device_key,
                                                  const TransportOptions& options,
                                                  std::shared_ptr<const PeerPolicy> policy,
                                                  std::shared_ptr<TransportCounters> counters) {
  const auto idle_ms = options.idle_timeout.count();
  // Zero passes. The limit of 2^62 ms lies far above what nanoseconds can hold, so large values
  // that pass are cut down by to_nanos.
  if (idle_ms < 0 || idle_ms >= kIdleLimitMs)
    return std::unexpected(NetError::config(std::string(kConfigIdleTimeout)));

  quic::TransportConfig c;
  c.idle_timeout = to_nanos(options.idle_timeout);
  c.keep_alive = to_nanos(options.keep_alive);
  // Relays are checked before the device key is copied into c, so these returns have no key bytes
  // to wipe. A check added below the copy must wipe c.secret_key first, as the bind address case
  // does.
  for (const auto& r : options.relays) {
    if (config::endpoint_refused(r.url))
      return std::unexpected(NetError::config(std::string(kConfigRelayNotPermitted)));
    if (!proto::Url::parse(r.url))
      return std::unexpected(NetError::config(std::string(kConfigRelayUrl)));
    c.relays.push_back({r.url, r.token});
  }
  // No TLS profile given: the product one, whose key exchange is X25519MLKEM768 alone.
  std::copy(device_key.begin(), device_key.end(), c.secret_key.begin());
  // connect_peer dials with the same constant; both ends must offer a common ALPN for the
  // handshake to succeed.
  c.alpns = {std::string(quic::kPeerAlpn)};
  // Captures by value, so policy and counters live as long as the callback. Only Refuse is turned
  // away here: a request-only peer passes like an admitted one, and handle_incoming tells them
  // apart later.
  c.after_handshake = [policy, counters](const PublicKey& peer) -> std::optional<std::uint64_t> {
    if (policy->admission(peer) != PeerAdmission::Refuse) return std::nullopt;
    count(counters->hook_refusals);
    return kCloseRefused;
  };
  switch (options.bind.kind) {
    case BindAddress::Kind::Default:
      c.binding = quic::TransportConfig::Binding::Default;
      break;
    case BindAddress::Kind::NoIp:
      c.binding = quic::TransportConfig::Binding::None;
      break;
    case BindAddress::Kind::Address: {
      const auto a = options.bind.address.address();
      if (a.is_multicast() || is_broadcast(a)) {
        proto::wipe_bytes(c.secret_key);
        return std::unexpected(NetError::config(std::string(kConfigBindAddress)));
      }
      c.binding = quic::TransportConfig::Binding::Address;
      c.bind_address = options.bind.address;
      break;
    }
  }
  c.extra = options.second_list;
  // Runs last, so the hook sees every field filled in, and what it returns is used as it is.
  if (options.builder_hook) c = options.builder_hook(std::move(c));
  return c;
}

// ---------------------------------------------------------------------------------------------
// The failed-dial table

std::optional<proto::ClockDuration> dial_backoff_active(EndpointShared& shared,
                                                        const PublicKey& key) {
  const auto now = shared.clock->elapsed();
  std::lock_guard lock(shared.failed_mutex);
  auto it = shared.failed_dials.find(key);
  if (it == shared.failed_dials.end()) return std::nullopt;
  // The hold is over at the stored instant itself: with an end of 130 s, a clock at 129 s returns
  // 130 s, and a clock at 130 s erases the entry. The result is the end of the hold on the
  // endpoint's clock, not the time left.
  if (now < it->second) return it->second;
  shared.failed_dials.erase(it);
  return std::nullopt;
}

void note_dial_failure(EndpointShared& shared, const PublicKey& key) {
  auto until = shared.clock->elapsed();
  // The cast cannot meet a negative value, because bind_endpoint raises dial_hold to at least one
  // second.
  const auto hold = static_cast<std::uint64_t>(shared.dial_hold.count());
  // At clock 100 s with a hold of 30 s the entry ends at 130 s. Where the sum would wrap, the end
  // stays at the current time and the hold is over at once.
  if (until.secs <= std::numeric_limits<std::uint64_t>::max() - hold) until.secs += hold;
  std::lock_guard lock(shared.failed_mutex);
  // A further failure restarts the hold from now; holds do not add up.
  shared.failed_dials.insert_or_assign(key, until);
}

// ---------------------------------------------------------------------------------------------
// Dialling

namespace {

// A Hello exchange that failed closes its connection: code 5 for a time-out, 2 for the rest.
void close_failed_hello(quic::Connection& c, const Timed<HelloOutcome>& hello) {
  // error() is read only once timed_out() is false. The second test catches a time-out that
  // arrives as an ordinary error kind.
  const bool timed_out = hello.timed_out() || hello.error().kind == NetError::Kind::TimedOut;
  c.close(timed_out ? kCloseTimedOut : kCloseProtocol);
}

}  // namespace

// Stops after the QUIC handshake; the policy check and the Hello belong to open_connection.
asio::awaitable<NetResult<quic::Connection>> connect_peer(Endpoint endpoint, PeerAddr target) {
  // The reference stays good across the awaits because endpoint is a by-value parameter, kept in
  // the coroutine frame.
  auto& shared = *endpoint.shared();
  if (dial_backoff_active(shared, target.peer_key))
    co_return std::unexpected(NetError::of(NetError::Kind::DialHeld));
  // An unacceptable key fails before anything is sent and leaves no hold.
  auto addr = peer_addr_to_endpoint_addr(target);
  if (!addr) co_return std::unexpected(addr.error());
  const auto deadline = deadline_after(shared.connect_timeout);
  auto c =
      co_await endpoint.quic().connect(std::move(*addr), std::string(quic::kPeerAlpn), deadline);
  if (!c) {
    const auto& e = c.error();
    // Returns ahead of the hold test below, so a dial that timed out may be repeated at once.
    if (e.errc == quic::TransportErrc::TimedOut)
      co_return std::unexpected(NetError::of(NetError::Kind::TimedOut));
    // The peer's admission refused us during the handshake: no hold.
    if (e.errc == quic::TransportErrc::Refused && e.code == kCloseRefused)
      co_return std::unexpected(NetError::of(NetError::Kind::Refused));
    // The peer answered and closed the handshake for a reason of its own (too many handshakes, or
    // a request slot of our key still held by an earlier connection, code 5): it is reachable, so
    // no hold either; the caller's own back-off decides when to try again.
    if (e.errc != quic::TransportErrc::Refused && (!target.direct.empty() || !target.other.empty()))
      note_dial_failure(shared, target.peer_key);
    // A target with only a relay gets here without a hold, whatever the error was.
    co_return std::unexpected(NetError::connect(e));
  }
  // Unlike a failed connect, a wrong key puts a hold on any target, one with only a relay
  // included.
  if (c->peer_key() != target.peer_key) {
    note_dial_failure(shared, target.peer_key);
    c->close(kCloseProtocol);
    co_return std::unexpected(NetError::protocol(std::string(kPeerKeyDiffers)));
  }
  co_return std::move(*c);
}

asio::awaitable<NetResult<Connection>> open_connection(Endpoint endpoint, PeerAddr target) {
  auto& shared = *endpoint.shared();
  // Only Admit may open a full connection; a peer that is request-only for us is refused here just
  // like a refused one.
  if (shared.policy->admission(target.peer_key) != PeerAdmission::Admit)
    co_return std::unexpected(NetError::of(NetError::Kind::Refused));
  // Copied because the next line moves target away and connection_new still needs the key.
  const auto key = target.peer_key;
  auto q = co_await connect_peer(endpoint, std::move(target));
  if (!q) co_return std::unexpected(q.error());
  // The Hello gets a deadline of its own, counted from the end of the dial. With a connect
  // time-out of 10 s and a handshake time-out of 5 s, the whole call can take about 15 s.
  auto hello = co_await hello_initiator(*q, shared.announced_number,
                                        deadline_after(shared.handshake_timeout));
  if (!hello) {
    // hello_initiator leaves the connection open on failure, so it has to be closed here.
    close_failed_hello(*q, hello);
    if (hello.timed_out()) co_return std::unexpected(NetError::of(NetError::Kind::TimedOut));
    co_return std::unexpected(hello.error());
  }
  co_return connection_new(std::move(*q), key, std::move(hello->halves), hello->peer_number,
                           shared.handshake_timeout);
}

// ---------------------------------------------------------------------------------------------
// Accepting

namespace {

using QueueSender = rt::Sender<AcceptedItem>;

// Holds a request-only peer's slot while its handler reads the request.
class RequestSlot {
 public:
  RequestSlot(std::shared_ptr<EndpointShared> shared, const PublicKey& key)
      : shared_(std::move(shared)), key_(key) {
    std::lock_guard lock(shared_->request_mutex);
    // The size test comes first, so a full table takes no new key. The insert fails if the key is
    // already there, which limits a peer to one slot. In both cases held_ stays false, and the
    // destructor then leaves the other handler's entry alone.
    held_ = shared_->request_keys.size() < kRequestHandlers &&
            shared_->request_keys.insert(key_).second;
  }
  ~RequestSlot() { release(); }
  // Can run twice: accept_stream releases early and the destructor calls it again. Clearing held_
  // keeps that second call from erasing a slot which a newer connection of the same peer has taken
  // since.
  void release() {
    if (!held_) return;
    std::lock_guard lock(shared_->request_mutex);
    shared_->request_keys.erase(key_);
    held_ = false;
  }
  // A copy would release the same key a second time.
  RequestSlot(const RequestSlot&) = delete;
  RequestSlot& operator=(const RequestSlot&) = delete;
  bool held() const { return held_; }

 private:
  std::shared_ptr<EndpointShared> shared_;
  PublicKey key_;
  bool held_ = false;
};

// Accepts the peer's first stream and reads one frame from it. The slot goes back once the
// frame is read, before the stream's stop tells the peer it arrived: a peer that dials again as
// soon as it learns that (a proof, then its first full connection) finds its slot free.
asio::awaitable<Timed<std::optional<Bytes>>> accept_stream(quic::Connection conn, Deadline deadline,
                                                           RequestSlot& slot) {
  // A failure here returns with the slot still held; it is freed when take_request ends.
  auto st = co_await conn.accept_bi(deadline);
  if (!st) co_return from_transport<std::optional<Bytes>>(st.error(), NetError::stream);
  auto half = recv_half_new(std::move(st->recv), FrameLimit::Data);
  auto frame = co_await recv_frame(half, deadline);
  slot.release();
  // Stops the stream only for a real frame. Otherwise take_request answers by closing the whole
  // connection.
  if (frame.has_value() && *frame) recv_half_stop(half, kCloseAccepted);
  co_return frame;
}

asio::awaitable<void> take_request(quic::Connection conn, std::shared_ptr<EndpointShared> shared,
                                   QueueSender tx) {
  auto& counters = *shared->counters;
  const auto key = conn.peer_key();
  RequestSlot slot(shared, key);
  if (!slot.held()) {
    // Reaches the requesting side as code 5, which await_peer_close reports as ControlClosed, not
    // as a refusal.
    conn.close(kCloseTimedOut);
    count(counters.accept_failures);
    co_return;
  }
  // One deadline covers both the wait for the stream and the read of its frame.
  auto frame = co_await accept_stream(conn, deadline_after(shared->request_timeout), slot);
  if (frame.timed_out()) {
    conn.close(kCloseTimedOut);
    count(counters.accept_failures);
    co_return;
  }
  // A stream that ends without a frame counts as a protocol error, just like a malformed one.
  if (frame.failed() || !*frame) {
    conn.close(kCloseProtocol);
    count(counters.accept_failures);
    co_return;
  }
  count(counters.requests_received);
  // Queued before the verdict goes out, so code 4 never reports a request that was lost.
  AcceptedItem item(AcceptedRequest{key, std::move(**frame)});
  // A full queue holds the peer's verdict back, but not its slot, which accept_stream has already
  // freed.
  auto sent = co_await tx.send(std::move(item));
  conn.close(sent ? kCloseAccepted : kCloseTimedOut);
}

asio::awaitable<void> take_connection(quic::Connection conn, std::shared_ptr<EndpointShared> shared,
                                      QueueSender tx) {
  auto& counters = *shared->counters;
  auto hello = co_await hello_responder(conn, shared->announced_number,
                                        deadline_after(shared->handshake_timeout));
  if (!hello) {
    close_failed_hello(conn, hello);
    count(counters.accept_failures);
    co_return;
  }
  const auto key = conn.peer_key();
  // The control task starts here, before the connection is queued, so the peer's pings are
  // answered even while nobody has taken it yet.
  auto connection = connection_new(conn, key, std::move(hello->halves), hello->peer_number,
                                   shared->handshake_timeout);
  count(counters.connections_accepted);
  // The item holds a copy, so connection can still be closed below if the queue is gone.
  AcceptedItem item(connection);
  auto sent = co_await tx.send(std::move(item));
  // Nobody takes connections any more: close it rather than leave keep-alive holding it.
  if (!sent) co_await close_with_notice(connection, 0);
}

asio::awaitable<void> handle_incoming(quic::Incoming incoming,
                                      std::shared_ptr<EndpointShared> shared, QueueSender tx) {
  auto& counters = *shared->counters;
  auto conn = co_await incoming.accept(deadline_after(shared->connect_timeout));
  // Pairs with the fetch_add in accept_task. It comes before any branch, so success and failure
  // both give the place back, and the Hello or request that follows no longer counts towards
  // kHandshakeLimit.
  shared->handshakes.fetch_sub(1);
  if (!conn) {
    // Our own hook's refusal is counted by the hook.
    const bool hooked =
        conn.error().errc == quic::TransportErrc::Closed && conn.error().code == kCloseRefused;
    // Leaving hook refusals out keeps one refused peer from being counted twice.
    if (!hooked) count(counters.accept_failures);
    co_return;
  }
  // The policy is asked again after the handshake: the hook let request-only peers through, and
  // the answer may have changed since it ran.
  switch (shared->policy->admission(conn->peer_key())) {
    case PeerAdmission::Refuse:
      count(counters.accept_refusals);
      conn->close(kCloseRefused);
      co_return;
    case PeerAdmission::RequestOnly:
      co_await take_request(std::move(*conn), std::move(shared), std::move(tx));
      co_return;
    case PeerAdmission::Admit:
      co_await take_connection(std::move(*conn), std::move(shared), std::move(tx));
      co_return;
  }
}

asio::awaitable<void> accept_task(quic::Endpoint quic, std::shared_ptr<EndpointShared> shared,
                                  QueueSender tx) {
  for (;;) {
    auto incoming = co_await quic.accept();
    if (!incoming) co_return;
    // Check and increment are separate steps, yet the limit holds, because this single task is the
    // only one that adds and the handlers only subtract.
    if (shared->handshakes.load() >= kHandshakeLimit) {
      incoming->refuse();
      count(shared->counters->accept_failures);
      continue;
    }
    // Raised before the spawn, so the handler's decrement cannot come first.
    shared->handshakes.fetch_add(1);
    rt::spawn<void>("peer-incoming", handle_incoming(std::move(*incoming), shared, tx));
  }
}

}  // namespace

asio::awaitable<std::optional<AcceptedItem>> endpoint_accept(Endpoint endpoint) {
  auto queue = endpoint.accepted();
  // The lock is held while waiting for an item, so concurrent callers take turns and each item
  // goes to one of them.
  auto guard = co_await queue->lock();
  co_return co_await guard->recv();
}

asio::awaitable<Timed<Done>> await_peer_close(quic::Connection connection, Bytes payload,
                                              Deadline deadline) {
  auto st = co_await connection.open_bi(deadline);
  if (!st) co_return from_transport<Done>(st.error(), NetError::stream);
  auto half = send_half_new(std::move(st->send), FrameLimit::Data);
  auto sent = co_await send_frame(half, payload, deadline);
  if (!sent) co_return sent;
  // Ends our side of the stream before the wait; the peer's answer comes as a connection close,
  // not as data on this stream.
  if (auto fin = send_half_finish(half); !fin) co_return fin.error();
  auto closed = co_await connection.closed(deadline);
  // Other errors from closed() fall through, since the verdict lies in the recorded close reason.
  if (!closed && closed.error().errc == quic::TransportErrc::TimedOut) co_return TimedOut{};
  // Code 4 means the request was queued. No code at all, or another one such as 5 for a busy or
  // late peer, equals neither constant and ends as ControlClosed.
  const auto code = peer_close_code(connection);
  if (code == kCloseAccepted) co_return Done{};
  if (code == kCloseRefused) co_return NetError::of(NetError::Kind::Refused);
  co_return NetError::of(NetError::Kind::ControlClosed);
}

// ---------------------------------------------------------------------------------------------
// Binding and closing

namespace {

// Holds a view, not the bytes, so it must be declared after the array it wipes and in the same or
// an inner scope.
struct KeyWipe {
  std::span<std::uint8_t> key;
  ~KeyWipe() { proto::wipe_bytes(key); }
};

}  // namespace

asio::awaitable<NetResult<Endpoint>> bind_endpoint(TransportOptions options,
                                                   std::array<std::uint8_t, 32> device_key,
                                                   std::shared_ptr<const PeerPolicy> policy,
                                                   EndpointEnvironment environment) {
  // Wipes this coroutine's copy of the key on every way out, early errors included. The caller's
  // own array is not touched.
  KeyWipe wipe{device_key};
  // Made before EndpointShared because the handshake hook needs it. It is moved into shared later,
  // so the hook and the handlers count in the same object.
  auto counters = std::make_shared<TransportCounters>();
  auto config = endpoint_options(device_key, options, policy, counters);
  if (!config) co_return std::unexpected(config.error());
  std::shared_ptr<void> guard;
  // Held while the socket is bound and let go right after, whether the bind worked or not.
  if (options.bind_guard) guard = options.bind_guard();
  auto runtime = rt::Handle::current();
  if (!runtime) {
    // The config has not been handed to a binder yet, so its copy of the key must be wiped here.
    proto::wipe_bytes(config->secret_key);
    co_return std::unexpected(NetError::bind({quic::TransportErrc::Internal, 0, "no runtime"}));
  }
  auto executor = runtime->io_context().get_executor();
  auto bound = environment.binder ? environment.binder(executor, std::move(*config))
                                  : quic::bind_endpoint(executor, std::move(*config));
  guard.reset();
  if (!bound) {
    // The transport names the setting it refused: a relay it cannot use, else the address.
    if (bound.error().errc == quic::TransportErrc::Config) {
      const bool relay = bound.error().text == kConfigRelayUrl;
      co_return std::unexpected(
          NetError::config(std::string(relay ? kConfigRelayUrl : kConfigBindAddress)));
    }
    co_return std::unexpected(NetError::bind(bound.error()));
  }

  auto shared = std::make_shared<EndpointShared>();
  // endpoint_options checked these URLs but kept only their text; the parsed forms are stored
  // here.
  for (const auto& r : options.relays) {
    if (auto u = proto::Url::parse(r.url)) shared->relay_urls.push_back(std::move(*u));
  }
  shared->connect_timeout = options.connect_timeout;
  shared->handshake_timeout = options.handshake_timeout;
  shared->request_timeout = options.request_timeout;
  shared->idle_timeout = options.idle_timeout;
  shared->keep_alive = options.keep_alive;
  // A hold of zero becomes one second, so a recorded failure always blocks the next dial for a
  // while.
  shared->dial_hold = std::max(options.dial_hold, std::chrono::seconds(1));
  shared->policy = std::move(policy);
  shared->counters = std::move(counters);
  shared->clock = environment.clock ? environment.clock : proto::system_clock_new();
  shared->announced_number = options.announced_number;

  // The sender moves into the accept task, which copies it to its handlers. None is kept here, so
  // the channel has no senders left once they have all ended.
  auto [tx, rx] = rt::channel<AcceptedItem>(kAcceptedQueue);
  // Spawned only when shared is filled in, as handlers read its time-outs and policy at once. The
  // endpoint is copied because the return below moves it.
  auto task = std::make_shared<rt::TaskHandle<void>>(
      rt::spawn<void>("peer-accept", accept_task(*bound, shared, std::move(tx))));
  co_return Endpoint(std::move(*bound), std::move(shared),
                     std::make_shared<rt::Mutex<rt::Receiver<AcceptedItem>>>(std::move(rx)),
                     std::move(task));
}

asio::awaitable<void> close_endpoint(Endpoint endpoint) { co_await endpoint.quic().close(); }

PeerAddr own_addr_from(const PublicKey& key, const std::vector<quic::TransportAddr>& addresses) {
  PeerAddr own = peer_addr_new(key);
  for (const auto& a : addresses) {
    if (a.kind == quic::TransportAddr::Kind::Relay) {
      // A relay address that does not parse is skipped; of several that do, the last one stays.
      if (auto u = proto::Url::parse(a.relay_url))
        own.relay_url = RelayUrl{std::move(*u), a.relay_url};
    } else {
      own.direct.push_back(a.ip);
    }
  }
  // Puts loopback addresses last so the cut below drops them first, and keeps the order within
  // each group. With room for two, loopback L, then A, then B becomes A, B, L and is cut to A, B.
  std::stable_partition(own.direct.begin(), own.direct.end(),
                        [](const udp::endpoint& e) { return !e.address().is_loopback(); });
  if (own.direct.size() > kOwnDirectAddresses) own.direct.resize(kOwnDirectAddresses);
  return own;
}

PeerAddr endpoint_own_addr(const Endpoint& endpoint) {
  auto quic = endpoint.quic();
  return own_addr_from(quic.public_key(), quic.addresses());
}

asio::awaitable<bool> wait_online(Endpoint endpoint, Deadline deadline) {
  auto relays = endpoint.quic().home_relays();
  auto now = relays.get();
  for (;;) {
    if (std::any_of(now.begin(), now.end(), [](const quic::RelayState& r) {
          return r.status == quic::RelayStatus::Connected;
        }))
      co_return true;
    // Takes the list last checked as the base to compare with, which is why now is updated on
    // every round.
    auto next = co_await relays.changed(now, deadline);
    if (next) {
      now = std::move(*next);
      continue;
    }
    if (next.error().errc == quic::TransportErrc::TimedOut) co_return false;
    // No more changes will come: only the deadline can end the wait.
    if (!deadline) {
      // Without a deadline the function returns true or not at all, so it parks here instead of
      // reporting false.
      for (;;) co_await rt::sleep(std::chrono::hours(24));
    }
    // Waits out the remaining time, so false always means that the deadline has passed, and a
    // caller that retries on false does not spin.
    co_await rt::sleep_until(*deadline);
    co_return false;
  }
}

}  // namespace vantrel::net
