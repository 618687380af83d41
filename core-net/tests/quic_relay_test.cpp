// Endpoints reaching each other through the relay double: by key and relay URL alone.

#include "vantrel/runtime/asio.hpp"

#include <gtest/gtest.h>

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

TransportConfig relayed(std::uint8_t key, const testing::RelayServer& relay,
                        std::optional<std::string> token, bool ip) {
  TransportConfig c;
  c.secret_key.fill(key);
  c.relays = {{relay.url(), std::move(token)}};
  c.relay_ca_file = relay.ca_file();
  if (ip) {
    c.binding = TransportConfig::Binding::Address;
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
    auto next = co_await w.changed(now, Clock::now() + 10s);
    if (!next) break;
    now = *next;
  }
  co_return now.empty() ? RelayStatus::Failed : now.front().status;
}

asio::awaitable<Result<Connection>> accept_one(Endpoint e) {
  auto in = co_await e.accept();
  if (!in) co_return std::unexpected(TransportError{TransportErrc::Closed, 0, {}});
  co_return co_await in->accept(Clock::now() + 10s);
}

asio::awaitable<bool> echo_once(Connection c, Connection s) {
  auto st = co_await c.open_bi();
  if (!st) co_return false;
  const Bytes hello(5000, 0x42);
  if (!co_await st->send.write_all(hello) || !st->send.finish()) co_return false;
  auto in = co_await s.accept_bi(Clock::now() + 10s);
  if (!in) co_return false;
  Bytes got, buf(2048);
  for (;;) {
    auto n = co_await in->recv.read(buf, Clock::now() + 10s);
    if (!n) co_return false;
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return got == hello;
}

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
  EXPECT_TRUE(rt.run(echo_once(*c, *s)));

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
  EXPECT_LT(Clock::now() - started, 2s);
  rt.run(dialler->close());
  rt.run(hidden->close());
}

TEST(QuicRelayE2e, DialFallsBackToTheRelayWhenDirectAddressesDoNotAnswer) {
  Runtime rt;
  testing::RelayServer relay(rt.ex(), std::nullopt);
  auto target_ep = bind_endpoint(rt.ex(), relayed(1, relay, std::nullopt, true));
  auto dialler = bind_endpoint(rt.ex(), relayed(2, relay, std::nullopt, true));
  ASSERT_TRUE(target_ep && dialler);
  ASSERT_EQ(rt.run(settled(*target_ep)), RelayStatus::Connected);
  ASSERT_EQ(rt.run(settled(*dialler)), RelayStatus::Connected);
  // A direct address where nobody answers: a socket we hold open and never read.
  asio::io_context quiet;
  udp::socket silent(quiet, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto accepted = asio::co_spawn(rt.ex(), accept_one(*target_ep), asio::use_future);
  const auto started = Clock::now();
  EndpointAddr target{target_ep->public_key(), relay.url(), {silent.local_endpoint()}};
  auto c = rt.run(dialler->connect(target, std::string(kPeerAlpn), Clock::now() + 10s));
  ASSERT_TRUE(c) << c.error().text;
  const auto took = Clock::now() - started;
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
    auto e = bind_endpoint(rt.ex(), relayed(1, relay, std::nullopt, false));
    ASSERT_TRUE(e);
    EXPECT_EQ(rt.run(settled(*e)), RelayStatus::Failed);
    EXPECT_EQ(relay.connected(), 0u);
    rt.run(e->close());
  }
}

}  // namespace
}  // namespace vantrel::net::quic
