// Two endpoints in network namespaces of their own, joined by a veth pair, with packet loss made
// by nftables rules inside those namespaces only (in the input hook: an output-hook drop fails
// sendto with EPERM). Needs root; skipped with a message otherwise, failed under CI=true.

#include "vantrel/runtime/asio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "quic_test_runtime.hpp"
#include "vantrel/net/quic_transport.hpp"
#include "vantrel/testing/relay_server.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vantrel::net::quic {
namespace {

using namespace std::chrono_literals;
using test::in_ci;
using test::Runtime;
using udp = asio::ip::udp;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Two namespaces "a" and "b" with 10.77.<n>.1 and .2 on a veth pair; removed on destruction.
// The pair takes no segmentation offload: a veth passes the endpoint's runs of packets (one
// UDP_SEGMENT send) through whole, so the loss rule would drop or pass each run as one datagram,
// and the two probes of a timeout, which leave in one run, would be lost together.
class NetnsPair {
 public:
  NetnsPair() {
    const auto id = std::to_string(getpid() % 100000);
    a_ = "vq" + id + "a";
    b_ = "vq" + id + "b";
    ok_ = sh("ip netns add " + a_) == 0 && sh("ip netns add " + b_) == 0 &&
          sh("ip link add " + a_ + " type veth peer name " + b_) == 0 &&
          sh("ip link set " + a_ + " netns " + a_) == 0 &&
          sh("ip link set " + b_ + " netns " + b_) == 0 &&
          sh("ip -n " + a_ + " addr add 10.77.0.1/24 dev " + a_) == 0 &&
          sh("ip -n " + b_ + " addr add 10.77.0.2/24 dev " + b_) == 0 &&
          sh("ip -n " + a_ + " link set " + a_ + " gso_max_segs 1") == 0 &&
          sh("ip -n " + b_ + " link set " + b_ + " gso_max_segs 1") == 0 &&
          sh("ip -n " + a_ + " link set " + a_ + " up") == 0 &&
          sh("ip -n " + b_ + " link set " + b_ + " up") == 0 &&
          sh("ip -n " + a_ + " link set lo up") == 0 && sh("ip -n " + b_ + " link set lo up") == 0;
  }
  ~NetnsPair() {
    sh("ip netns del " + a_);
    sh("ip netns del " + b_);
  }
  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  // Drops `percent` % of the UDP datagrams arriving in namespace `ns`.
  bool loss(const std::string& ns, int percent) {
    const std::string nft = "ip netns exec " + ns + " nft ";
    const std::string which =
        percent >= 100 ? "" : "numgen random mod 100 '<' " + std::to_string(percent) + " ";
    return sh(nft + "add table inet vtest") == 0 &&
           sh(nft + "'add chain inet vtest in { type filter hook input priority 0 ; }'") == 0 &&
           sh(nft + "add rule inet vtest in meta l4proto udp " + which + "drop") == 0;
  }
  bool clear(const std::string& ns) {
    return sh("ip netns exec " + ns + " nft delete table inet vtest") == 0;
  }

 private:
  std::string a_, b_;
  bool ok_ = false;
};

// Binds an endpoint whose socket lives in namespace `ns`: the socket is opened by a thread that
// has entered it.
Result<Endpoint> bind_in(const std::string& ns, asio::any_io_executor ex, TransportConfig cfg) {
  Result<Endpoint> out = std::unexpected(TransportError{TransportErrc::Bind, 0, "namespace"});
  std::thread t([&] {
    const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (setns(fd, CLONE_NEWNET) == 0) out = bind_endpoint(ex, std::move(cfg));
    close(fd);
  });
  t.join();
  return out;
}

TransportConfig at(std::uint8_t key, const char* ip) {
  TransportConfig c;
  c.secret_key.fill(key);
  c.binding = TransportConfig::Binding::Address;
  c.bind_address = udp::endpoint(asio::ip::make_address(ip), 4433);
  return c;
}

asio::awaitable<Result<std::size_t>> receive_all(Endpoint e) {
  // Under loss an attempt can die before its handshake (its first packet lost): take the next.
  Result<Connection> c = std::unexpected(TransportError{TransportErrc::Closed, 0, {}});
  for (int i = 0; i < 8 && !c; ++i) {
    auto in = co_await e.accept();
    if (!in) co_return std::unexpected(TransportError{TransportErrc::Closed, 0, {}});
    c = co_await in->accept(Clock::now() + 60s);
  }
  if (!c) co_return std::unexpected(c.error());
  auto st = co_await c->accept_bi(Clock::now() + 60s);
  if (!st) co_return std::unexpected(st.error());
  std::size_t total = 0, bad = 0;
  Bytes buf(65536);
  for (;;) {
    auto n = co_await st->recv.read(buf, Clock::now() + 120s);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    for (std::size_t i = 0; i < *n; ++i)
      bad += buf[i] != static_cast<std::uint8_t>((total + i) * 7);
    total += *n;
  }
  std::uint8_t done = 1;
  (void)co_await st->send.write_all(std::span(&done, 1));
  (void)st->send.finish();
  (void)co_await st->send.flushed(Clock::now() + 30s);
  co_return bad == 0 ? Result<std::size_t>(total)
                     : std::unexpected(TransportError{TransportErrc::Internal, bad, "corrupt"});
}

// The connection stays open in `kept` after the last byte: closing at once would leave the
// receiver waiting for the acknowledgement of its reply, as a close lost at 30 % is not seen.
asio::awaitable<bool> send_all(Endpoint e, EndpointAddr target, std::size_t size,
                               std::optional<Connection>& kept) {
  // At 30 % loss in each direction a handshake now and then fails as a whole (every copy of one
  // of its flights lost until the attempt gives up); the transfer is what this test measures, so
  // a failed handshake is dialled again, as a caller would, up to three times.
  auto c = co_await e.connect(target, std::string(kPeerAlpn), Clock::now() + 60s);
  for (int attempt = 1; !c && attempt < 3; ++attempt) {
    c = co_await e.connect(target, std::string(kPeerAlpn), Clock::now() + 60s);
  }
  if (!c) {
    ADD_FAILURE() << "connect: " << transport_errc_name(c.error().errc) << " " << c.error().code
                  << " " << c.error().text;
    co_return false;
  }
  kept = *c;
  auto st = co_await c->open_bi();
  if (!st) co_return false;
  Bytes chunk(65536);
  for (std::size_t sent = 0; sent < size; sent += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); ++i)
      chunk[i] = static_cast<std::uint8_t>((sent + i) * 7);
    if (!co_await st->send.write_all(std::span(chunk).first(std::min(chunk.size(), size - sent))))
      co_return false;
  }
  if (!st->send.finish()) co_return false;
  std::uint8_t done = 0;
  auto n = co_await st->recv.read(std::span(&done, 1), Clock::now() + 120s);
  co_return n&&* n == 1;
}

#define REQUIRE_NETNS()                                                          \
  if (geteuid() != 0 || sh("command -v ip") != 0 || sh("command -v nft") != 0) { \
    if (in_ci()) FAIL() << "needs root, iproute2 and nftables";                  \
    GTEST_SKIP() << "needs root, iproute2 and nftables";                         \
  }

TEST(QuicNetnsE2e, TransfersCompleteUnderLoss) {
  REQUIRE_NETNS();
  struct Case {
    int percent;
    std::size_t size;
  };
  // At 30 % loss each way about half of all round trips fail, and a tail loss waits for a probe
  // timeout that doubles while its probes or their acknowledgements are lost too: the 30 % case
  // took 10 s to 33 s here beside nine copies of itself, and a loaded machine stretches every
  // timer. The bound of 300 s is for that tail; what the case checks is that the bytes arrive
  // whole.
  for (const Case c : {Case{10, 8u << 20}, Case{30, 1u << 20}}) {
    SCOPED_TRACE(std::to_string(c.percent) + " % loss");
    NetnsPair ns;
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(ns.loss(ns.a(), c.percent));
    ASSERT_TRUE(ns.loss(ns.b(), c.percent));
    Runtime rt;
    auto receiver = bind_in(ns.a(), rt.ex(), at(1, "10.77.0.1"));
    auto sender = bind_in(ns.b(), rt.ex(), at(2, "10.77.0.2"));
    ASSERT_TRUE(receiver && sender);
    auto got = asio::co_spawn(rt.ex(), receive_all(*receiver), asio::use_future);
    EndpointAddr target{receiver->public_key(), std::nullopt, receiver->local_addresses()};
    std::optional<Connection> kept;
    EXPECT_TRUE(rt.run(send_all(*sender, target, c.size, kept), 300s));
    ASSERT_EQ(got.wait_for(120s), std::future_status::ready);
    kept.reset();
    auto total = got.get();
    ASSERT_TRUE(total) << total.error().text;
    EXPECT_EQ(*total, c.size);
    rt.run(sender->close());
    rt.run(receiver->close());
  }
}

asio::awaitable<Result<Connection>> accept_first(Endpoint e) {
  auto in = co_await e.accept();
  if (!in) co_return std::unexpected(TransportError{TransportErrc::Closed, 0, {}});
  co_return co_await in->accept(Clock::now() + 20s);
}

TEST(QuicNetnsE2e, BlockedDirectPathRunsThroughTheRelayThenMovesToDirect) {
  REQUIRE_NETNS();
  NetnsPair ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.loss(ns.a(), 100));  // no direct UDP reaches the receiver
  Runtime rt;
  // The relay listens on the host's loopback; the endpoints' websockets leave from there while
  // their UDP sockets live in the namespaces.
  testing::RelayServer relay(rt.ex(), std::nullopt);
  auto with_relay = [&](std::uint8_t key, const char* ip) {
    auto c = at(key, ip);
    c.relays = {{relay.url(), std::nullopt}};
    c.relay_ca_file = relay.ca_file();
    return c;
  };
  auto receiver = bind_in(ns.a(), rt.ex(), with_relay(1, "10.77.0.1"));
  auto sender = bind_in(ns.b(), rt.ex(), with_relay(2, "10.77.0.2"));
  ASSERT_TRUE(receiver && sender);
  ASSERT_EQ(rt.run(test::relay_connected(*receiver)), RelayStatus::Connected);
  ASSERT_EQ(rt.run(test::relay_connected(*sender)), RelayStatus::Connected);
  auto accepted = asio::co_spawn(rt.ex(), accept_first(*receiver), asio::use_future);
  EndpointAddr target{receiver->public_key(), relay.url(), receiver->local_addresses()};
  auto c = rt.run(sender->connect(target, std::string(kPeerAlpn), Clock::now() + 20s));
  ASSERT_TRUE(c) << c.error().text;
  ASSERT_EQ(accepted.wait_for(20s), std::future_status::ready);
  auto s = accepted.get();
  ASSERT_TRUE(s);
  EXPECT_EQ(c->selected_path().kind, PathKind::Relay);
  EXPECT_TRUE(rt.run(test::transfer(*c, *s, 256u << 10)));

  ASSERT_TRUE(ns.clear(ns.a()));
  EXPECT_EQ(rt.run(test::path_becomes(*c, PathKind::Direct, 20s)).kind, PathKind::Direct);
  EXPECT_EQ(c->selected_path().remote, receiver->local_addresses().front());
  EXPECT_EQ(rt.run(test::path_becomes(*s, PathKind::Direct, 20s)).kind, PathKind::Direct);
  EXPECT_EQ(s->selected_path().remote, sender->local_addresses().front());
  EXPECT_TRUE(rt.run(test::transfer(*c, *s, 1u << 20)));
  EXPECT_FALSE(c->close_reason());
  rt.run(sender->close());
  rt.run(receiver->close());
}

}  // namespace
}  // namespace vantrel::net::quic

#undef REQUIRE_NETNS
