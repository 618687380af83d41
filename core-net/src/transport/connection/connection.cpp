// Dial targets, the Hello exchange, the control task and the close notice.

#include "vantrel/net/connection.hpp"

#include <algorithm>
#include <atomic>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/proto/deployment/endpoint_admission.hpp"
#include "vantrel/runtime/select.hpp"

namespace vantrel::net {

namespace {

// Builds dial targets, exchanges Hellos on a connection's control stream and then runs that
// stream. Either Hello function works on the bare halves. connection_new then gives the receive
// half to a spawned control task and puts the send half behind an async mutex, which the task and
// send_control_timed share. The task turns incoming messages into watch updates, pongs and
// resolved ping waiters, and closes the QUIC connection when the peer breaks the protocol.
// close_with_notice sends its Close through the same mutex, then closes whatever came of it.
struct PendingPings {
  // Guards waiters. A plain mutex will do because it is held for map operations alone, not across
  // a co_await.
  std::mutex m;
  // Keyed by nonce: expect_pong puts an entry in, and the control task takes it out when a pong
  // with that nonce arrives.
  std::map<std::uint64_t, rt::OneshotSender<Done>> waiters;
};

}  // namespace

// The control task gets its own pointers to control_send and pings, not one to this struct, so a
// running task does not keep Shared, and with it its own handle, alive.
struct Connection::Shared {
  quic::Connection quic;
  PublicKey peer_key{};
  std::chrono::milliseconds handshake_timeout{};
  // An async mutex, since its holder awaits the stream write. Holding it for a whole frame keeps
  // the control task's pongs from mixing with the bytes of other control messages.
  std::shared_ptr<rt::Mutex<SendHalf>> control_send;
  std::shared_ptr<PendingPings> pings;
  std::shared_ptr<std::atomic<std::uint64_t>> ping_counter;
  std::optional<rt::WatchReceiver<std::uint64_t>> peer_value;
  rt::TaskHandle<void> control_task;
};

// ---------------------------------------------------------------------------------------------
// Dial targets

PeerAddr peer_addr_new(const PublicKey& key) {
  PeerAddr t;
  t.peer_key = key;
  return t;
}

// The admission check reads the raw text before the parse, so a refused URL reports "not
// permitted" even if it would not parse either. The target is a by-value copy, so a failure leaves
// the caller's own one as it was.
NetResult<PeerAddr> peer_addr_with_relay(PeerAddr target, std::string_view url) {
  if (config::endpoint_refused(url))
    return std::unexpected(NetError::config(std::string(kConfigRelayNotPermitted)));
  auto parsed = proto::Url::parse(url);
  if (!parsed) return std::unexpected(NetError::config(std::string(kConfigRelayUrl)));
  // The text is kept beside the parsed form because dialling and peer_addr_matches use the text:
  // two spellings of one URL do not match. A second call replaces the first relay.
  target.relay_url = RelayUrl{std::move(*parsed), std::string(url)};
  return target;
}

// Appends without looking for duplicates, so the list keeps the order of the calls.
PeerAddr peer_addr_with_direct(PeerAddr target, udp::endpoint address) {
  target.direct.push_back(address);
  return target;
}

std::optional<std::string> peer_addr_relay_text(const PeerAddr& t) {
  if (!t.relay_url) return std::nullopt;
  return t.relay_url->text;
}

// peer_addr_new takes any key, so an unacceptable one is caught here, before connect_peer starts
// to dial.
NetResult<quic::EndpointAddr> peer_addr_to_endpoint_addr(const PeerAddr& t) {
  if (!crypto::ed25519_public_key_acceptable(t.peer_key))
    return std::unexpected(NetError::of(NetError::Kind::InvalidPeerKey));
  quic::EndpointAddr a;
  a.key = t.peer_key;
  if (t.relay_url) a.relay_url = t.relay_url->text;
  a.direct = t.direct;
  return a;
}

bool peer_addr_matches(const PeerAddr& t, const quic::TransportAddr& address) {
  switch (address.kind) {
    case quic::TransportAddr::Kind::Relay:
      // A relay address matches only a target that has nothing but a relay. A target with relay R
      // and direct address A gives false for R and true for A.
      return t.direct.empty() && t.other.empty() && t.relay_url &&
             t.relay_url->text == address.relay_url;
    case quic::TransportAddr::Kind::Ip: {
      // udp::endpoint compares address (with an IPv6 scope) and port.
      return std::find(t.direct.begin(), t.direct.end(), address.ip) != t.direct.end();
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Connections

quic::Connection Connection::quic() const { return s_->quic; }
const PublicKey& Connection::peer_key() const { return s_->peer_key; }
std::chrono::milliseconds Connection::handshake_timeout() const { return s_->handshake_timeout; }
// Returns a copy of the receiver. The unchecked dereference relies on connection_new having filled
// the optional before any Connection is handed out.
rt::WatchReceiver<std::uint64_t> Connection::peer_value() const { return *s_->peer_value; }
std::uint64_t Connection::ping_counter() const { return s_->ping_counter->load(); }
const rt::TaskHandle<void>& Connection::control_task() const { return s_->control_task; }

// Call this before sending the ping: the control task drops a pong whose nonce has no waiter, so
// an answer that came before the registration would be lost.
rt::OneshotReceiver<Done> Connection::expect_pong(std::uint64_t nonce) const {
  auto [tx, rx] = rt::oneshot<Done>();
  std::lock_guard lock(s_->pings->m);
  // A nonce registered twice keeps the newer waiter; the older sender is overwritten.
  s_->pings->waiters.insert_or_assign(nonce, std::move(tx));
  return std::move(rx);
}

// True for a close of any kind from either side, whereas peer_close_code wants an application
// close made by the peer.
bool connection_close_state(const Connection& c) { return c.quic().close_reason().has_value(); }

// Gives nullopt while the connection is open, after our own close and after a close that carries
// no application code, so a value here is always the peer's own verdict.
std::optional<std::uint64_t> peer_close_code(const quic::Connection& c) {
  auto r = c.close_reason();
  if (!r || r->kind != quic::CloseReason::Kind::Application || !r->by_peer) return std::nullopt;
  return r->code;
}

asio::awaitable<std::expected<void, TimedOut>> wait_closed(Connection connection,
                                                           Deadline deadline) {
  // Only a time-out counts as a failure. Any other error from closed() still means that the
  // connection is gone, which is what the caller waits for.
  auto r = co_await connection.quic().closed(deadline);
  if (!r && r.error().errc == quic::TransportErrc::TimedOut) co_return std::unexpected(TimedOut{});
  co_return std::expected<void, TimedOut>{};
}

namespace {

// Reads the control stream until it ends. Owns the receive half and the peer value's sender.
asio::awaitable<void> control_task(quic::Connection quic, RecvHalf recv,
                                   std::shared_ptr<rt::Mutex<SendHalf>> send,
                                   std::shared_ptr<PendingPings> pings,
                                   rt::WatchSender<std::uint64_t> value) {
  for (;;) {
    auto frame = co_await recv_frame(recv);
    if (frame.timed_out()) continue;  // no deadline: cannot happen
    if (frame.failed()) {
      // A wire error means the peer's bytes broke the framing, so the whole connection goes. Other
      // failures come from the stream itself and just end this task.
      if (frame.error().kind == NetError::Kind::Wire) quic.close(kCloseProtocol);
      co_return;
    }
    if (!*frame) co_return;  // the peer finished the control stream
    auto message = proto::decode_control_message(**frame);
    if (!message) {
      quic.close(kCloseProtocol);
      co_return;
    }
    // The cases follow the order of the variant's alternatives: 0 Hello, 1 Announce, 2 Ping, 3
    // Pong. If that order changes, the std::get calls below throw, so change both together.
    switch (message->message.index()) {
      case 0:  // a second Hello
        quic.close(kCloseProtocol);
        co_return;
      case 1:
        // The watch started with the number from the peer's Hello; an announcement replaces it.
        value.send(std::get<proto::ControlAnnounce>(message->message).number);
        break;
      case 2: {
        const auto nonce = std::get<proto::ControlPing>(message->message).nonce;
        // The guard lives to the end of this block, so the pong goes out as one whole frame. The
        // next control frame is not read until then.
        auto guard = co_await send->lock();
        const proto::ControlMessage pong{proto::ControlPong{nonce}};
        auto sent = co_await send_control_message(*guard, pong);
        if (!sent) co_return;
        break;
      }
      case 3: {
        const auto nonce = std::get<proto::ControlPong>(message->message).nonce;
        // The waiter is moved out under the lock and fired after its release, so code woken by it
        // can call expect_pong without meeting a held mutex. As the entry is erased, a second pong
        // with the same nonce finds nothing and is ignored.
        std::optional<rt::OneshotSender<Done>> waiter;
        {
          std::lock_guard lock(pings->m);
          auto it = pings->waiters.find(nonce);
          if (it != pings->waiters.end()) {
            waiter.emplace(std::move(it->second));
            pings->waiters.erase(it);
          }
        }
        if (waiter) (void)waiter->send(Done{});
        break;
      }
      default:  // Close, whatever its reason
        recv_half_stop(recv, 0);
        quic.close(kCloseNotice);
        co_return;
    }
  }
}

}  // namespace

// Call this only once the Hello exchange on these halves is done: the control task takes any Hello
// it reads for a second one and closes the connection.
Connection connection_new(quic::Connection quic, const PublicKey& peer_key, ControlHalves halves,
                          std::uint64_t peer_number, std::chrono::milliseconds handshake_timeout) {
  auto s = std::make_shared<Connection::Shared>();
  // Copied, not moved, because the parameter itself is moved into the control task below.
  s->quic = quic;
  s->peer_key = peer_key;
  s->handshake_timeout = handshake_timeout;
  s->control_send = std::make_shared<rt::Mutex<SendHalf>>(std::move(halves.send));
  s->pings = std::make_shared<PendingPings>();
  s->ping_counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto [tx, rx] = rt::watch<std::uint64_t>(peer_number);
  s->peer_value.emplace(std::move(rx));
  s->control_task =
      rt::spawn<void>("peer-control", control_task(std::move(quic), std::move(halves.recv),
                                                   s->control_send, s->pings, std::move(tx)));
  return Connection(std::move(s));
}

// ---------------------------------------------------------------------------------------------
// The Hello exchange

asio::awaitable<Timed<Done>> send_control_message(SendHalf& half,
                                                  const proto::ControlMessage& message,
                                                  Deadline deadline) {
  auto encoded = proto::encode_control_message(message);
  // Fails before a byte is written, so the stream stays at a frame boundary.
  if (!encoded) co_return NetError::of_wire(proto::ProtoError::encode());
  co_return co_await send_frame(half, *encoded, deadline);
}

// Bytes read past the Hello stay in the half's buffer, so the same half must go on to the control
// task; a new one on that stream would lose them. Each way to fail has its own result: time-out,
// transport or framing error, stream ended before a frame, undecodable message, or a message other
// than Hello.
asio::awaitable<Timed<std::uint64_t>> recv_hello(RecvHalf& half, Deadline deadline) {
  auto frame = co_await recv_frame(half, deadline);
  if (frame.timed_out()) co_return TimedOut{};
  if (frame.failed()) co_return frame.error();
  if (!*frame) co_return NetError::of(NetError::Kind::ControlClosed);
  auto message = proto::decode_control_message(**frame);
  if (!message) co_return NetError::of_wire(message.error());
  if (!message->is_hello()) co_return NetError::protocol(std::string(proto::kFirstControlNotHello));
  co_return std::get<proto::ControlHello>(message->message).value;
}

namespace {

ControlHalves control_halves(quic::BiStream st) {
  return ControlHalves{send_half_new(std::move(st.send), FrameLimit::Control),
                       recv_half_new(std::move(st.recv), FrameLimit::Control)};
}

// Without a control stream there is no usable connection, so a failure to open or accept it is
// reported as a connect error, not a stream error.
Timed<HelloOutcome> stream_failure(const quic::TransportError& e) {
  return from_transport<HelloOutcome>(e, NetError::connect);
}

}  // namespace

// The initiator must write first: a QUIC peer learns of a new stream when data for it arrives, so
// the responder's accept_bi waits for this Hello. One deadline covers opening, sending and
// receiving. A failure leaves the connection open, and the caller has to close it.
asio::awaitable<Timed<HelloOutcome>> hello_initiator(quic::Connection quic, std::uint64_t number,
                                                     Deadline deadline) {
  auto st = co_await quic.open_bi(deadline);
  if (!st) co_return stream_failure(st.error());
  auto halves = control_halves(std::move(*st));
  const auto hello = proto::control_hello(number);
  auto sent = co_await send_control_message(halves.send, hello, deadline);
  if (sent.timed_out()) co_return TimedOut{};
  if (sent.failed()) co_return sent.error();
  auto peer = co_await recv_hello(halves.recv, deadline);
  if (peer.timed_out()) co_return TimedOut{};
  if (peer.failed()) co_return peer.error();
  co_return HelloOutcome{std::move(halves), *peer};
}

asio::awaitable<Timed<HelloOutcome>> hello_responder(quic::Connection quic, std::uint64_t number,
                                                     Deadline deadline) {
  auto st = co_await quic.accept_bi(deadline);
  if (!st) co_return stream_failure(st.error());
  auto halves = control_halves(std::move(*st));
  // Read before we answer, so a peer whose Hello is late or malformed does not get our number.
  auto peer = co_await recv_hello(halves.recv, deadline);
  if (peer.timed_out()) co_return TimedOut{};
  if (peer.failed()) co_return peer.error();
  const auto hello = proto::control_hello(number);
  auto sent = co_await send_control_message(halves.send, hello, deadline);
  if (sent.timed_out()) co_return TimedOut{};
  if (sent.failed()) co_return sent.error();
  co_return HelloOutcome{std::move(halves), *peer};
}

asio::awaitable<Timed<Done>> send_control_timed(Connection connection,
                                                proto::ControlMessage message, Deadline deadline) {
  auto mutex = connection.shared()->control_send;
  std::optional<rt::MutexGuard<SendHalf>> guard;
  if (deadline) {
    // The deadline is absolute, so waiting for the mutex uses up the time for sending: with 500 ms
    // left and 300 ms spent on the lock, the send has 200 ms.
    const auto left = *deadline - std::chrono::steady_clock::now();
    // A deadline already past returns here, without queueing for the mutex.
    if (left <= Instant::duration::zero()) co_return TimedOut{};
    auto locking = mutex->lock();
    auto locked = co_await rt::with_timeout(std::move(locking), left);
    if (!locked) co_return TimedOut{};
    guard.emplace(std::move(*locked));
  } else {
    guard.emplace(co_await mutex->lock());
  }
  co_return co_await send_control_message(**guard, message, deadline);
}

asio::awaitable<void> close_with_notice(Connection connection, std::uint8_t reason) {
  auto quic = connection.quic();
  const auto deadline = deadline_after(connection.handshake_timeout());
  // The notice caps the reason at 2 while the transport close below keeps the full value: reason 7
  // is sent as 2 in the message and as 7 in the close.
  const proto::ControlMessage notice{
      proto::ControlClose{static_cast<proto::CloseReason>(std::min<std::uint8_t>(reason, 2))}};
  auto sent = co_await send_control_timed(connection, notice, deadline);
  (void)sent;
  // Runs even if the notice failed or timed out. A control stream that is stuck delays it until
  // the deadline.
  quic.close(reason);
}

}  // namespace vantrel::net
