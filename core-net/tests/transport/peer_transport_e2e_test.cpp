// Endpoints on the QUIC transport, 127.0.0.1 and the relay double: Hello, frames, refusals,
// requests, a dialled key the peer does not hold, and a peer reached through a relay alone.

#include "peer_fixture.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vantrel/runtime/select.hpp"
#include "vantrel/testing/relay_server.hpp"

namespace vantrel::net {
namespace {

using namespace test;
using Kind = NetError::Kind;

class PeerTransportE2e : public ::testing::Test {
 protected:
  World w{false};
  std::shared_ptr<TablePolicy> policy = std::make_shared<TablePolicy>();
};

// Takes the next connection and echoes one frame back on the peer's first data stream.
asio::awaitable<std::optional<quic::CloseReason>> echo_peer(Endpoint b) {
  auto item = co_await endpoint_accept(b);
  // The accept queue also delivers requests, so the item has to be checked before it is used as a
  // connection.
  if (!item || !std::holds_alternative<Connection>(*item)) co_return std::nullopt;
  auto c = std::get<Connection>(*item);
  auto st = co_await accept_data_stream(c);
  if (!st) co_return std::nullopt;
  auto frame = co_await recv_frame(st->recv, in(10s));
  // Two layers are checked: the outer one is empty on an error or a time-out, the inner one when
  // the stream ended without a frame.
  if (!frame.has_value() || !*frame) co_return std::nullopt;
  // Reversing the bytes proves that the answer was made from the frame that arrived.
  std::reverse((*frame)->begin(), (*frame)->end());
  auto sent = co_await send_frame(st->send, **frame, in(10s));
  // Finishing the stream gives the dialler its clean end; without it, the dialler's second receive
  // would wait until its deadline.
  if (!sent || !stream_finish(*st)) co_return std::nullopt;
  (void)co_await wait_closed(c, in(10s));
  co_return c.quic().close_reason();
}

asio::awaitable<bool> frames_both_ways(Endpoint a, Endpoint b, Bytes payload) {
  auto c = co_await open_connection(a, endpoint_own_addr(b));
  if (!c) co_return false;
  auto st = co_await open_stream(*c);
  if (!st) co_return false;
  auto sent = co_await send_frame(st->send, payload, in(10s));
  if (!sent) co_return false;
  auto back = co_await recv_frame(st->recv, in(10s));
  // Expects the end of the stream: the receive succeeds but holds no frame.
  auto end = co_await recv_frame(st->recv, in(10s));
  std::reverse(payload.begin(), payload.end());
  const bool ok = back.has_value() && *back && **back == payload && end.has_value() && !*end;
  // Closes only after both receives, since closing a connection can discard data still on its way.
  // The code 0 is what the echoing side reports later.
  co_await close_with_notice(*c, 0);
  co_return ok;
}

TEST_F(PeerTransportE2e, ConnectionHelloFramesAndTheCloseNotice) {
  auto a = w.bind(1, policy);
  auto b = w.bind(2, policy);
  // Started before the dial, so the peer is served on the runtime's workers while the test thread
  // blocks in `w.run`.
  auto peer = w.rt.spawn<std::optional<quic::CloseReason>>("echo", echo_peer(b));
  EXPECT_TRUE(w.run(frames_both_ways(a, b, pattern(1 << 20, 3))));
  // The join result is itself optional; the first dereference takes the task's result, and the
  // ASSERT checks the close reason inside it.
  auto how = *peer.join_blocking();
  ASSERT_TRUE(how);
  EXPECT_EQ(how->kind, quic::CloseReason::Kind::Application);
  EXPECT_EQ(how->code, 0u);
  EXPECT_EQ(b.shared()->counters->connections_accepted.load(), 1u);
}

TEST_F(PeerTransportE2e, RefusalsAndRequests) {
  auto a = w.bind(3, policy);
  auto b_policy = std::make_shared<TablePolicy>(PeerAdmission::Refuse);
  auto b = w.bind(4, b_policy);
  auto refused = w.run(open_connection(a, endpoint_own_addr(b)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Refused);
  EXPECT_EQ(b.shared()->counters->hook_refusals.load(), 1u);

  // Changes the policy of a running endpoint: the next connection from this key is judged by the
  // new entry, without binding again.
  b_policy->set(a.quic().public_key(), PeerAdmission::RequestOnly);
  const auto payload = pattern(100, 8);
  auto verdict = w.run(send_request(a, endpoint_own_addr(b), payload));
  EXPECT_TRUE(verdict.has_value()) << (verdict.failed() ? describe(verdict.error()) : "timed out");
  // Nothing was accepting on `b` when the request was sent, so the request was kept until this
  // call.
  auto item = w.run(endpoint_accept(b));
  ASSERT_TRUE(item && std::holds_alternative<AcceptedRequest>(*item));
  EXPECT_EQ(std::get<AcceptedRequest>(*item).payload, payload);
  EXPECT_EQ(std::get<AcceptedRequest>(*item).peer_key, a.quic().public_key());
}

// Accepts at the transport level and sends no Hello, then waits for the dialler to close and
// returns the reason it gave.
asio::awaitable<std::optional<quic::CloseReason>> closed_by_peer(quic::Endpoint e) {
  auto incoming = co_await e.accept();
  if (!incoming) co_return std::nullopt;
  auto c = co_await incoming->accept(in(10s));
  if (!c) co_return std::nullopt;
  auto r = co_await c->closed(in(10s));
  if (!r) co_return std::nullopt;
  co_return *r;
}

TEST_F(PeerTransportE2e, AnAddressDialledWithAnotherKey) {
  auto a = w.bind(5, policy);
  auto b = w.bind_raw(6);
  auto peer = w.rt.spawn<std::optional<quic::CloseReason>>("b", closed_by_peer(b));
  // Pairs the address of the endpoint holding key 6 with key 7, so the dial reaches a live peer
  // that can't prove the expected identity.
  auto target = peer_addr_with_direct(peer_addr_new(key_of(7)), b.local_addresses().front());
  auto r = w.run(connect_peer(a, target));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NetError::protocol("peer key differs from the dialled key"));
  auto how = *peer.join_blocking();
  ASSERT_TRUE(how);
  // Code 2 is what the dialler sends when it closes because of the wrong key; the bare endpoint
  // sees it unchanged.
  EXPECT_EQ(how->code, 2u);
  // The failed dial put this target on hold. The hold runs on the manual clock, which this test
  // does not move, so it can't lapse between the two calls.
  EXPECT_EQ(w.run(connect_peer(a, target)).error().kind, Kind::DialHeld);
}

// What opening data streams towards a peer that grants one made of each open, in turn: the
// first, the second under a short deadline once the first is finished and ended by the peer, and
// a third without a deadline raced against a runtime timer.
struct CreditOpens {
  bool first = false;
  bool second_timed_out = false;
  std::chrono::steady_clock::duration second_waited{};
  bool third_still_waiting = false;
};

// Unlike `echo_peer`, this returns without waiting for the close. Its caller joins it before
// closing, so waiting here would hold both sides until a deadline.
asio::awaitable<bool> echo_one_stream(Endpoint b) {
  auto item = co_await endpoint_accept(b);
  if (!item || !std::holds_alternative<Connection>(*item)) co_return false;
  auto c = std::get<Connection>(*item);
  auto st = co_await accept_data_stream(c);
  if (!st) co_return false;
  auto frame = co_await recv_frame(st->recv, in(10s));
  if (!frame.has_value() || !*frame) co_return false;
  auto sent = co_await send_frame(st->send, **frame, in(10s));
  co_return sent.has_value() && stream_finish(*st).has_value();
}

asio::awaitable<CreditOpens> opens_against_one_grant(Endpoint a, Endpoint b) {
  CreditOpens out;
  auto peer = rt::spawn<bool>("echo", echo_one_stream(b));
  auto c = co_await open_connection(a, endpoint_own_addr(b));
  if (!c) co_return out;
  auto first = co_await open_stream(*c, in(10s));
  if (!first) co_return out;
  const Bytes hello{1, 2, 3};
  (void)co_await send_frame(first->send, hello, in(10s));
  (void)stream_finish(*first);
  auto back = co_await recv_frame(first->recv, in(10s));
  auto end = co_await recv_frame(first->recv, in(10s));
  // Joined before the next open, so the peer has finished its side of the first stream by the time
  // credit is tested.
  const auto echoed = co_await peer.join();
  out.first =
      back.has_value() && *back && **back == hello && end.has_value() && !*end && echoed && *echoed;
  // The first stream has ended both ways; a peer that renews credit would grant another now.
  const auto from = std::chrono::steady_clock::now();
  auto second = co_await open_stream(*c, in(300ms));
  out.second_waited = std::chrono::steady_clock::now() - from;
  // Tells a passed deadline from any other error, which would also leave the open without a
  // stream.
  out.second_timed_out = second.timed_out();
  auto quic = c->quic();
  // This open has no deadline of its own, so the 200 ms timer around it is what ends the wait.
  auto third = co_await rt::with_timeout(rt::cancellable(quic, open_stream(*c)), 200ms);
  out.third_still_waiting = !third.has_value();
  co_await close_with_notice(*c, 0);
  co_return out;
}

TEST_F(PeerTransportE2e, AnOpenWaitsForAWithheldStreamOnlyUntilItsDeadline) {
  auto a = w.bind(10, policy);
  auto stingy = fast_options();
  // The control stream and one data stream.
  stingy.builder_hook = [](quic::TransportConfig c) {
    c.bidi_stream_grant = 2;
    return c;
  };
  auto b = w.bind(11, policy, stingy);
  const auto opens = w.run(opens_against_one_grant(a, b));
  EXPECT_TRUE(opens.first);
  EXPECT_TRUE(opens.second_timed_out);
  // The lower bound shows that the open really waited for its deadline and did not fail at once;
  // the upper one is wide to allow for a slow machine.
  EXPECT_GE(opens.second_waited, 300ms);
  EXPECT_LT(opens.second_waited, 10s);
  EXPECT_TRUE(opens.third_still_waiting);
}

TransportOptions through(const testing::RelayServer& relay, BindAddress bind) {
  auto o = fast_options();
  o.relays = {{relay.url(), std::string("relay-token")}};
  o.bind = bind;
  // Captures the CA file path by value, so the hook holds no reference to the relay object. With
  // that CA the endpoint can verify the test relay's certificate.
  o.builder_hook = [ca = relay.ca_file()](quic::TransportConfig c) {
    c.relay_ca_file = ca;
    return c;
  };
  return o;
}

asio::awaitable<bool> relayed_exchange(Endpoint a, PeerAddr target, Endpoint b) {
  auto peer = rt::spawn<std::optional<quic::CloseReason>>("echo", echo_peer(b));
  auto c = co_await open_connection(a, std::move(target));
  if (!c) co_return false;
  const bool relayed = c->quic().selected_path().kind == quic::PathKind::Relay;
  auto st = co_await open_stream(*c);
  if (!st) co_return false;
  const Bytes hello{1, 2, 3, 4};
  (void)co_await send_frame(st->send, hello, in(10s));
  auto back = co_await recv_frame(st->recv, in(10s));
  // Must come before the join: `echo_peer` waits for the connection to close, so joining first
  // would stall for up to its 10 s limit.
  co_await close_with_notice(*c, 0);
  (void)co_await peer.join();
  co_return relayed&& back.has_value() && *back&&** back == (Bytes{4, 3, 2, 1});
}

TEST_F(PeerTransportE2e, ARelayOnlyEndpointIsReachedThroughTheRelay) {
  testing::RelayServer relay(w.rt.handle().io_context().get_executor(), "relay-token");
  auto hidden = w.bind(8, policy, through(relay, {BindAddress::Kind::NoIp, {}}));
  auto dialler = w.bind(9, policy, through(relay, fast_options().bind));
  // Both endpoints have to be online before the address is read and the dial starts, as the relay
  // is the only way to reach the hidden one.
  ASSERT_TRUE(w.run(wait_online(hidden, in(10s))));
  ASSERT_TRUE(w.run(wait_online(dialler, in(10s))));
  auto own = endpoint_own_addr(hidden);
  EXPECT_TRUE(own.direct.empty());
  EXPECT_EQ(peer_addr_relay_text(own), std::optional<std::string>(relay.url()));
  // Built from the key and the relay URL alone. The dialler does have an IP socket, but it is
  // given no direct address to try.
  auto target = *peer_addr_with_relay(peer_addr_new(hidden.quic().public_key()), relay.url());
  EXPECT_TRUE(w.run(relayed_exchange(dialler, target, hidden)));

  // Without a relay that answers, the endpoint never comes online.
  auto o = fast_options();
  o.relays = {{"https://localhost:1", std::nullopt}};
  auto lonely = w.bind(10, policy, o);
  EXPECT_FALSE(w.run(wait_online(lonely, in(300ms))));
}

}  // namespace
}  // namespace vantrel::net
