// The loopback world of two accounts of two devices: engines with real keys, stores and peer
// tables dial each other, serve each other's streams and reach their own devices, over the
// in-memory seam and over real QUIC on 127.0.0.1.

#include "vantrel/runtime/asio.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/peer_admission.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::DeliveryWorld;
using vantrel::testing::Dev;
using vantrel::testing::WorldOptions;

// `from` reaches a device of `peer` through join_step, sends `frame` on a new stream and answers
// what came back.
rt::awaitable<std::expected<proto::DeliveryFrame, DeliveryError>> exchange_one(
    EngineHandle from, std::string peer, NodeKey key, proto::DeliveryFrame frame) {
  std::vector<NodeKey> keys{key};
  auto c = co_await join_step(from, peer, std::move(keys));
  if (!c) co_return std::unexpected(c.error());
  auto s = co_await net::open_stream(*c);
  if (!s) co_return std::unexpected(delivery_error_from(s.error()));
  DeliveryStream ds = frame_with_timeout(std::move(*s), from->config.exchange_timeout);
  auto w = co_await write_delivery_frame(ds, frame);
  if (!w) co_return std::unexpected(w.error());
  co_return co_await read_delivery_frame(ds);
}

bool is_status(const std::expected<proto::DeliveryFrame, DeliveryError>& r, std::uint8_t code) {
  if (!r) return false;
  const auto* st = std::get_if<proto::DeliveryFrame::Status>(&r->kind);
  return st != nullptr && st->code.code == code;
}

void check_tables(DeliveryWorld& w) {
  // Each engine names the other account's two devices as a contact's and its sibling as own.
  for (Dev d : vantrel::testing::kAllDevs) {
    const auto& tables = *w.engine(d)->peer_tables;
    const Dev sibling = static_cast<Dev>(static_cast<std::size_t>(d) ^ 1u);
    EXPECT_TRUE(is_own_device(tables, w.key(sibling))) << vantrel::testing::dev_name(d);
    EXPECT_FALSE(is_own_device(tables, w.key(d)));
    for (Dev other : vantrel::testing::kAllDevs) {
      if (w.address(other) == w.address(d)) continue;
      auto rec = device_of_peer(tables, w.address(other), w.key(other));
      ASSERT_TRUE(rec) << vantrel::testing::dev_name(d) << " of "
                       << vantrel::testing::dev_name(other);
      EXPECT_EQ(rec->device_id, w.id(other));
      EXPECT_EQ(peer_admission(tables, w.key(other)), net::PeerAdmission::Admit);
    }
    EXPECT_EQ(w.engine(d)->own_device, w.id(d));
  }
}

TEST(DeliveryWorld, EnginesNameEachOtherAndServeStreamsOverTheSeam) {
  WorldOptions options;
  options.transport = WorldOptions::Transport::Memory;
  DeliveryWorld w(options);
  check_tables(w);
  w.learn_all();
  // With no inbound exchange installed, a known device's stream is answered Status 0.
  auto r = w.run(
      exchange_one(w.engine(Dev::A1), w.address(Dev::B1), w.key(Dev::B1), proto::delivery_end()));
  EXPECT_TRUE(is_status(r, 0)) << (r ? "another frame" : delivery_error_name(r.error()))
                               << (!r && r.error().is<delivery_error::Transport>()
                                       ? int(r.error().get<delivery_error::Transport>()->net_kind)
                                       : -1);
  EXPECT_EQ(registered_connections(*w.engine(Dev::A1)), 1u);
  // B1 registered A1's connection: it answers B1's join without a dial.
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return registered_connections(*w.engine(Dev::B1)) == 1u; }));
  const auto dials = w.hub()->dial_attempts(w.key(Dev::A1));
  auto back = w.run(
      exchange_one(w.engine(Dev::B1), w.address(Dev::A1), w.key(Dev::A1), proto::delivery_end()));
  EXPECT_TRUE(is_status(back, 0));
  EXPECT_EQ(w.hub()->dial_attempts(w.key(Dev::A1)), dials);
  // A stranger is refused by the engine's tables before any stream.
  auto& stranger = w.add_peer(77);
  auto c = w.run([](net::Endpoint from, net::PeerAddr to) -> rt::awaitable<bool> {
    auto conn = co_await net::open_connection(from, std::move(to));
    if (!conn) co_return false;
    auto s = co_await net::open_stream(*conn);
    if (!s) co_return false;
    DeliveryStream ds = frame_with_timeout(std::move(*s), Duration::seconds(1));
    const proto::DeliveryFrame end = proto::delivery_end();
    auto wr = co_await write_delivery_frame(ds, end);
    if (!wr) co_return false;
    auto rd = co_await read_delivery_frame(ds);
    co_return rd.has_value();
  }(stranger.endpoint(), w.addr(Dev::A2)));
  EXPECT_FALSE(c);
}

class DeliveryWorldE2e : public ::testing::Test {
 protected:
  DeliveryWorld w_;
};

TEST_F(DeliveryWorldE2e, TablesOfTwoAccountsOfTwoDevices) { check_tables(w_); }

TEST_F(DeliveryWorldE2e, A1AndB1ConnectBothWaysAtOnce) {
  w_.learn_all();
  auto both = w_.run([](DeliveryWorld* w) -> rt::awaitable<bool> {
    auto rt = rt::Handle::current();
    auto a = rt->spawn("a_to_b", exchange_one(w->engine(Dev::A1), w->address(Dev::B1),
                                              w->key(Dev::B1), proto::delivery_end()));
    auto b = rt->spawn("b_to_a", exchange_one(w->engine(Dev::B1), w->address(Dev::A1),
                                              w->key(Dev::A1), proto::delivery_end()));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return ra&& rb&& is_status(*ra, 0) && is_status(*rb, 0);
  }(&w_));
  EXPECT_TRUE(both);
  // Each side keeps at most one connection for the other's key, and it is open.
  EXPECT_TRUE(live_connection_for(*w_.engine(Dev::A1), {w_.key(Dev::B1)}));
  EXPECT_TRUE(live_connection_for(*w_.engine(Dev::B1), {w_.key(Dev::A1)}));
  EXPECT_EQ(registered_connections(*w_.engine(Dev::A1)), 1u);
  EXPECT_EQ(registered_connections(*w_.engine(Dev::B1)), 1u);
  // Afterwards each direction still serves a stream.
  auto again = w_.run(exchange_one(w_.engine(Dev::B1), w_.address(Dev::A1), w_.key(Dev::A1),
                                   proto::delivery_end()));
  EXPECT_TRUE(is_status(again, 0));
}

TEST_F(DeliveryWorldE2e, AnOwnDeviceIsReachedFromItsAnnouncedReach) {
  w_.run(connection_task(w_.engine(Dev::A1), w_.reach(Dev::A2)));
  EXPECT_TRUE(live_connection_for(*w_.engine(Dev::A1), {w_.key(Dev::A2)}));
  EXPECT_TRUE(own_device_seen_within(*w_.engine(Dev::A1), w_.id(Dev::A2), 15));
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return live_connection_for(*w_.engine(Dev::A2), {w_.key(Dev::A1)}).has_value(); }));
}

}  // namespace
}  // namespace vantrel::mail
