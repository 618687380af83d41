// Endpoints reaching each other through the relay double: by key and relay URL alone.

#include "vantrel/runtime/asio.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quic_test_runtime.hpp"
#include "vantrel/net/quic_transport.hpp"
#include "vantrel/testing/relay_server.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantrel::net::quic {
namespace {

using namespace std::chrono_literals;
using test::Runtime;
using udp = asio::ip::udp;

// Builds the config of one endpoint on the given relay. The whole secret key is filled with the
// one byte `key`, so two endpoints in a test need different bytes to have different public keys.
// With `ip` false no address is bound, which leaves the relay as the only way in.
TransportConfig relayed(std::uint8_t key, const testing::RelayServer& relay,
                        std::optional<std::string> token, bool ip) {
  TransportConfig c;
  c.secret_key.fill(key);
  c.relays = {{relay.url(), std::move(token)}};
  c.relay_ca_file = relay.ca_file();
  if (ip) {
    c.binding = TransportConfig::Binding::Address;
    // Port 0 lets the system pick a free port, so two endpoints can share 127.0.0.1. The port
    // really bound has to be read back from local_addresses().
    c.bind_address = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  } else {
    c.binding = TransportConfig::Binding::None;
  }
  return c;
}

// Waits until the first relay reports anything but Connecting.
asio::awaitable<RelayStatus> settled(Endpoint e) {
  auto w = e.home_relays();
  auto now = w.get();
  while (!now.empty() && now.front().status == RelayStatus::Connecting) {
    // The wait is for a state other than the one just examined. The 10 s start anew on each round,
    // and when they run out the function returns Connecting, so a caller's comparison fails
    // instead of hanging.
    auto next = co_await w.changed(now, Clock::now() + 10s);
    if (!next) break;
    now = *next;
  }
  // An endpoint with no relays at all counts as Failed, which also keeps front() off an empty
  // list.
  co_return now.empty() ? RelayStatus::Failed : now.front().status;
}

// A relay without tokens and two endpoints on it that also have IP addresses.
struct RelayedPair {
  // Declared before the endpoints so that it is built first, as their configs need its URL and CA
  // file, and destroyed after them.
  testing::RelayServer relay;
  Endpoint target, dialler;
  explicit RelayedPair(Runtime& rt) : relay(rt.ex(), std::nullopt) {
    auto t = bind_endpoint(rt.ex(), relayed(1, relay, std::nullopt, true));
    auto d = bind_endpoint(rt.ex(), relayed(2, relay, std::nullopt, true));
    EXPECT_TRUE(t && d);
    // A constructor cannot use the ASSERT macros, as they return from the function. On a failed
    // bind both endpoints stay default-constructed, and each test checks them before going on.
    if (!t || !d) return;
    target = *t;
    dialler = *d;
    EXPECT_EQ(rt.run(settled(target)), RelayStatus::Connected);
    EXPECT_EQ(rt.run(settled(dialler)), RelayStatus::Connected);
  }
};

// Waits without a deadline for a connection to arrive; the 10 s cover only the handshake after
// that. Tests therefore bound the whole by calling wait_for on the future.
asio::awaitable<Result<Connection>> accept_one(Endpoint e) {
  auto in = co_await e.accept();
  if (!in) co_return std::unexpected(TransportError{TransportErrc::Closed, 0, {}});
  co_return co_await in->accept(Clock::now() + 10s);
}

// Records every state the first relay of `e` goes through until `count` were seen.
// The first state is read by the caller, before it changes anything, so no change is missed.
asio::awaitable<std::vector<RelayStatus>> relay_states(Watch<std::vector<RelayState>> w,
                                                       std::vector<RelayState> now,
                                                       std::size_t count) {
  // The starting state counts as the first entry, so a count of 4 means this one plus three
  // changes. The list must not be empty, as front() is read unchecked.
  std::vector<RelayStatus> seen{now.front().status};
  while (seen.size() < count) {
    auto next = co_await w.changed(now, Clock::now() + 10s);
    // A change that does not come within 10 s ends the record early, and the shorter list then
    // fails the caller's comparison.
    if (!next) break;
    now = *next;
    seen.push_back(now.front().status);
  }
  co_return seen;
}

// A UDP forwarder between a client and one server address, as a NAT would be: the server sees
// the forwarder's second socket. While blocked it drops everything.
class Forwarder {
 public:
  // Clients talk to `front_`, the server to `back_`, both on free loopback ports. Forwarding
  // starts out blocked until open() is called.
  explicit Forwarder(udp::endpoint server)
      : front_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        back_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        server_(server) {
    // Both receives must be pending before the thread starts, because run() returns as soon as the
    // context has no work.
    from_client();
    from_server();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Forwarder() {
    // The pending receives would keep run() going for ever, so the context is stopped before the
    // join. Joining here also ends the handlers before the sockets and buffers they use are
    // destroyed.
    io_.stop();
    thread_.join();
  }
  udp::endpoint address() const { return front_.local_endpoint(); }
  // Called from the test's thread while the handlers run on the forwarder's own, hence the atomic
  // flag. The same holds for the counter, which adds up both directions.
  void open() { open_ = true; }
  std::size_t forwarded() const { return forwarded_; }

 private:
  void from_client() {
    // `client_` takes the sender of each datagram, even one dropped while blocked, and replies go
    // to the latest sender. One forwarder thus serves one client at a time.
    front_.async_receive_from(asio::buffer(up_), client_, [this](auto ec, std::size_t n) {
      if (ec) return;
      if (open_) {
        ++forwarded_;
        boost::system::error_code ignored;
        // A failed send is ignored and amounts to a lost datagram, which UDP allows. It has
        // already been counted by then.
        back_.send_to(asio::buffer(up_.data(), n), server_, 0, ignored);
      }
      // Receives again only after the send, since the next datagram overwrites `up_` and
      // `client_`.
      from_client();
    });
  }
  void from_server() {
    back_.async_receive_from(asio::buffer(down_), peer_, [this](auto ec, std::size_t n) {
      if (ec) return;
      // Port 0 means that no client has sent anything yet, so there is nowhere to pass the
      // datagram on to.
      if (open_ && client_.port() != 0) {
        ++forwarded_;
        boost::system::error_code ignored;
        front_.send_to(asio::buffer(down_.data(), n), client_, 0, ignored);
      }
      from_server();
    });
  }
  // The sockets are built on this context, so it has to come before them and outlive them.
  asio::io_context io_;
  udp::socket front_, back_;
  udp::endpoint server_, client_, peer_;
  // A UDP datagram is always shorter than 65536 bytes, so none is cut off on receipt.
  std::array<std::uint8_t, 65536> up_{}, down_{};
  std::atomic<bool> open_{false};
  std::atomic<std::size_t> forwarded_{0};
  std::thread thread_;
};

TEST(QuicRelayE2e, EndpointWithoutIpIsReachedByKeyAndRelayUrl) {
  Runtime rt;
  testing::RelayServer relay(rt.ex(), "t0k");
  auto hidden = bind_endpoint(rt.ex(), relayed(1, relay, "t0k", false));
  auto dialler = bind_endpoint(rt.ex(), relayed(2, relay, "t0k", true));
  ASSERT_TRUE(hidden && dialler);
  EXPECT_TRUE(hidden->local_addresses().empty());
  ASSERT_EQ(rt.run(settled(*hidden)), RelayStatus::Connected);
  ASSERT_EQ(rt.run(settled(*dialler)), RelayStatus::Connected);
  const auto own = hidden->addresses();
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own.front().kind, TransportAddr::Kind::Relay);
  EXPECT_EQ(own.front().relay_url, relay.url());

  // The accept has to run alongside the dial: rt.run blocks this thread until the handshake is
  // over, and the handshake needs both sides.
  auto accepted = asio::co_spawn(rt.ex(), accept_one(*hidden), asio::use_future);
  EndpointAddr target{hidden->public_key(), relay.url(), {}};
  auto c = rt.run(dialler->connect(target, std::string(kPeerAlpn), Clock::now() + 10s));
  ASSERT_TRUE(c) << c.error().text;
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  auto s = accepted.get();
  ASSERT_TRUE(s);
  EXPECT_EQ(c->peer_key(), hidden->public_key());
  EXPECT_EQ(s->peer_key(), dialler->public_key());
  EXPECT_EQ(c->selected_path().kind, PathKind::Relay);
  EXPECT_EQ(c->selected_path().relay_url, relay.url());
  EXPECT_TRUE(rt.run(test::transfer(*c, *s, 5000)));

  // A relay that is not among the endpoint's own is never used.
  EndpointAddr elsewhere{hidden->public_key(), std::string("https://localhost:1"), {}};
  auto no = rt.run(dialler->connect(elsewhere, std::string(kPeerAlpn), Clock::now() + 5s));
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().errc, TransportErrc::Unreachable);

  // A key the relay does not know ends the dial at once.
  PublicKey stranger{};
  stranger.fill(0x77);
  const auto started = Clock::now();
  auto gone = rt.run(
      dialler->connect({stranger, relay.url(), {}}, std::string(kPeerAlpn), Clock::now() + 10s));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().errc, TransportErrc::Unreachable);
  // Far below the dial's own 10 s deadline, so a dial that merely timed out would not pass.
  EXPECT_LT(Clock::now() - started, 2s);
  rt.run(dialler->close());
  rt.run(hidden->close());
}

TEST(QuicRelayE2e, DialFallsBackToTheRelayWhenDirectAddressesDoNotAnswer) {
  Runtime rt;
  RelayedPair p(rt);
  ASSERT_TRUE(p.target && p.dialler);
  auto& relay = p.relay;
  auto* target_ep = &p.target;
  auto* dialler = &p.dialler;
  // A direct address where nobody answers: a socket we hold open and never read.
  asio::io_context quiet;
  // Keeping the port bound matters: on a closed port the system would answer with an ICMP error,
  // and the dial could learn at once that nobody is there.
  udp::socket silent(quiet, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto accepted = asio::co_spawn(rt.ex(), accept_one(*target_ep), asio::use_future);
  const auto started = Clock::now();
  EndpointAddr target{target_ep->public_key(), relay.url(), {silent.local_endpoint()}};
  auto c = rt.run(dialler->connect(target, std::string(kPeerAlpn), Clock::now() + 10s));
  ASSERT_TRUE(c) << c.error().text;
  const auto took = Clock::now() - started;
  // The lower bound shows that the direct address got a head start before the relay was used, the
  // upper one that the dial did not wait for its 10 s deadline.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(c->selected_path().kind, PathKind::Relay);
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(accepted.get());
  rt.run(dialler->close());
  rt.run(target_ep->close());
}

TEST(QuicRelayE2e, WrongTokenOrSignatureLeavesTheRelayFailed) {
  Runtime rt;
  {
    testing::RelayServer relay(rt.ex(), "t0k");
    auto e = bind_endpoint(rt.ex(), relayed(1, relay, "wrong", false));
    ASSERT_TRUE(e);
    EXPECT_EQ(rt.run(settled(*e)), RelayStatus::Failed);
    EXPECT_EQ(relay.connected(), 0u);
    rt.run(e->close());
  }
  {
    // The relay expects signatures over another host name than the one the client signs.
    testing::RelayServer relay(rt.ex(), std::nullopt, "localhost", "relay.elsewhere");
    // This relay asks for no token, so the host name in the signature is the only thing left to
    // refuse.
    auto e = bind_endpoint(rt.ex(), relayed(1, relay, std::nullopt, false));
    ASSERT_TRUE(e);
    EXPECT_EQ(rt.run(settled(*e)), RelayStatus::Failed);
    EXPECT_EQ(relay.connected(), 0u);
    rt.run(e->close());
  }
}

TEST(QuicRelayE2e, RelayedConnectionMovesToADirectPathOnceItValidates) {
  Runtime rt;
  RelayedPair p(rt);
  ASSERT_TRUE(p.target && p.dialler);
  auto& relay = p.relay;
  auto* target_ep = &p.target;
  auto* dialler = &p.dialler;
  // The peer's direct address passes through a forwarder that drops everything at first.
  Forwarder nat(target_ep->local_addresses().front());
  auto accepted = asio::co_spawn(rt.ex(), accept_one(*target_ep), asio::use_future);
  EndpointAddr target{target_ep->public_key(), relay.url(), {nat.address()}};
  auto c = rt.run(dialler->connect(target, std::string(kPeerAlpn), Clock::now() + 10s));
  ASSERT_TRUE(c) << c.error().text;
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  auto s = accepted.get();
  ASSERT_TRUE(s);
  // Both ends must start on the relay, or the later move to a direct path would prove nothing.
  ASSERT_EQ(c->selected_path().kind, PathKind::Relay);
  ASSERT_EQ(s->selected_path().kind, PathKind::Relay);
  EXPECT_TRUE(rt.run(test::transfer(*c, *s, 5000)));

  // Once the direct path carries datagrams, the next probe validates it and both sides move.
  nat.open();
  const auto moved = rt.run(test::path_becomes(*c, PathKind::Direct, 15s));
  EXPECT_EQ(moved.kind, PathKind::Direct);
  // The dialler sees the forwarder as its peer's address, not the address the target is bound to.
  EXPECT_EQ(moved.remote, nat.address());
  EXPECT_EQ(c->remote_address(), nat.address());
  EXPECT_EQ(rt.run(test::path_becomes(*s, PathKind::Direct, 5s)).kind, PathKind::Direct);
  // Read only after both ends report a direct path, so the dial and the move are not counted. If
  // it reads 20 here, at least 24 are needed after the transfer.
  const auto before = nat.forwarded();
  EXPECT_TRUE(rt.run(test::transfer(*c, *s, 5000)));
  EXPECT_GT(nat.forwarded(), before + 3);  // the data went the direct way
  EXPECT_FALSE(c->close_reason());
  rt.run(dialler->close());
  rt.run(target_ep->close());
}

TEST(QuicRelayE2e, LostRelayConnectionIsReconnectedAndRelayedConnectionsCarryOn) {
  Runtime rt;
  testing::RelayServer relay(rt.ex(), "t0k");
  auto hidden = bind_endpoint(rt.ex(), relayed(1, relay, "t0k", false));
  auto dialler = bind_endpoint(rt.ex(), relayed(2, relay, "t0k", true));
  ASSERT_TRUE(hidden && dialler);
  ASSERT_EQ(rt.run(settled(*hidden)), RelayStatus::Connected);
  ASSERT_EQ(rt.run(settled(*dialler)), RelayStatus::Connected);
  auto accepted = asio::co_spawn(rt.ex(), accept_one(*hidden), asio::use_future);
  auto c = rt.run(dialler->connect({hidden->public_key(), relay.url(), {}}, std::string(kPeerAlpn),
                                   Clock::now() + 10s));
  ASSERT_TRUE(c) << c.error().text;
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  auto s = accepted.get();
  ASSERT_TRUE(s);

  auto watch = hidden->home_relays();
  auto first = watch.get();
  // Follows only `hidden`, from the state read before the drop; otherwise the list might not begin
  // with Connected.
  auto states = asio::co_spawn(rt.ex(), relay_states(watch, std::move(first), 4), asio::use_future);
  relay.drop_clients();
  ASSERT_EQ(states.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(states.get(),
            (std::vector<RelayStatus>{RelayStatus::Connected, RelayStatus::Failed,
                                      RelayStatus::Connecting, RelayStatus::Connected}));
  // The dialler lost its websocket too and reconnects on its own time, so it is awaited before the
  // relay's clients are counted.
  EXPECT_EQ(rt.run(test::relay_connected(*dialler)), RelayStatus::Connected);
  EXPECT_EQ(relay.connected(), 2u);
  EXPECT_EQ(hidden->addresses().front().kind, TransportAddr::Kind::Relay);
  // The QUIC connection outlived the websocket: it carries on over the new one.
  EXPECT_TRUE(rt.run(test::transfer(*c, *s, 5000)));
  EXPECT_FALSE(c->close_reason());
  rt.run(dialler->close());
  rt.run(hidden->close());
}

}  // namespace
}  // namespace vantrel::net::quic
