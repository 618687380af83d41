// Frame streams, the Hello exchange and control stream, dialling and accepting, on the in-memory
// seam with short time-outs.

#include "peer_fixture.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdlib>

#include "vantrel/proto/delivery/control_message.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/proto/encoding/framing.hpp"

namespace vantrel::net {
namespace {

using namespace test;
using proto::ControlMessage;
using proto::ProtoError;
using Kind = NetError::Kind;

Deadline in(std::chrono::milliseconds d) { return deadline_after(d); }

Bytes framed(ByteView payload) { return *proto::encode_frame(payload, 0xFFFFFFFFull); }

asio::awaitable<quic::Result<quic::Connection>> raw_accept(quic::Endpoint e, Deadline d) {
  auto incoming = co_await e.accept();
  if (!incoming) co_return std::unexpected(quic::TransportError{quic::TransportErrc::Closed, 0, {}});
  co_return co_await incoming->accept(d);
}

// A connected pair of bare seam connections and one stream between them.
struct Pipe {
  quic::Connection a, b;
  quic::BiStream at_a, at_b;
};

asio::awaitable<Pipe> raw_pipe(quic::Endpoint dialler, quic::Endpoint acceptor) {
  Pipe p;
  auto accepting = rt::spawn<quic::Result<quic::Connection>>("accept", raw_accept(acceptor, in(2s)));
  auto target = quic::EndpointAddr{acceptor.public_key(), std::nullopt, acceptor.local_addresses()};
  auto c = co_await dialler.connect(target, std::string(quic::kPeerAlpn), in(2s));
  auto s = co_await accepting.join();
  if (!c || !s || !*s) co_return p;
  p.a = *c;
  p.b = **s;
  auto st = co_await p.a.open_bi(in(2s));
  const Bytes nothing;
  (void)co_await st->send.write_all(nothing);
  p.at_a = std::move(*st);
  co_return p;
}

// The acceptor's side of the stream, once the dialler has sent its first bytes.
asio::awaitable<FrameStream> accept_frames(quic::Connection b) {
  auto st = co_await b.accept_bi(in(2s));
  co_return frame_stream_new(std::move(st->send), std::move(st->recv));
}

asio::awaitable<void> write_raw(quic::SendStream* s, Bytes b) {
  (void)co_await s->write_all(b, in(2s));
}

class FrameStreams : public ::testing::Test {
 protected:
  World w;
  quic::Endpoint a = w.bind_raw(1), b = w.bind_raw(2);
  Pipe p;
  void connect() { p = w.run(raw_pipe(a, b)); }
  void send_raw(Bytes bytes) { w.run(write_raw(&p.at_a.send, std::move(bytes))); }
};

asio::awaitable<Timed<std::optional<Bytes>>> recv_one(FrameStream* f, Deadline d) {
  co_return co_await recv_frame(f->recv, d);
}

TEST_F(FrameStreams, AFrameArrivingInPiecesOfOneToThreeBytesIsWhole) {
  for (std::size_t piece : {1u, 2u, 3u}) {
    w.hub->set_read_piece(b.public_key(), piece);
    connect();
    const auto payload = pattern(40000, static_cast<std::uint8_t>(piece));
    send_raw(framed(payload));
    auto f = w.run(accept_frames(p.b));
    auto got = w.run(recv_one(&f, in(5s)));
    ASSERT_TRUE(got.has_value()) << piece;
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, payload) << piece;
  }
}

TEST_F(FrameStreams, ThreeFramesFromOneReadNeedNoFurtherRead) {
  connect();
  Bytes three;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    auto f = framed(Bytes(i, i));
    three.insert(three.end(), f.begin(), f.end());
  }
  send_raw(three);
  auto f = w.run(accept_frames(p.b));
  for (std::uint8_t i = 1; i <= 3; ++i) {
    auto got = w.run(recv_one(&f, in(1s)));
    ASSERT_TRUE(got.has_value() && *got);
    EXPECT_EQ(**got, Bytes(i, i));
    if (i == 1) {
      EXPECT_EQ(f.recv.end, three.size());  // one read brought all three
    }
  }
  EXPECT_EQ(f.recv.pos, f.recv.end);
  EXPECT_TRUE(w.run(recv_one(&f, in(30ms))).timed_out());
}

TEST_F(FrameStreams, AReceiveCutAtItsDeadlineResumesTheSameFrame) {
  connect();
  const auto payload = pattern(30000, 9);
  auto whole = framed(payload);
  send_raw(Bytes(whole.begin(), whole.begin() + 2));  // half a header
  auto f = w.run(accept_frames(p.b));
  EXPECT_TRUE(w.run(recv_one(&f, in(30ms))).timed_out());
  send_raw(Bytes(whole.begin() + 2, whole.begin() + 20000));  // the header's rest, part payload
  EXPECT_TRUE(w.run(recv_one(&f, in(30ms))).timed_out());
  send_raw(Bytes(whole.begin() + 20000, whole.end()));
  auto got = w.run(recv_one(&f, in(1s)));
  ASSERT_TRUE(got.has_value() && *got);
  EXPECT_EQ(**got, payload);
}

asio::awaitable<std::vector<Timed<Done>>> send_each(SendHalf half, std::vector<Bytes> payloads) {
  std::vector<Timed<Done>> out;
  for (const auto& payload : payloads) out.push_back(co_await send_frame(half, payload, in(5s)));
  co_return out;
}

TEST_F(FrameStreams, LimitsOfDataAndControlHalves) {
  struct Case {
    FrameLimit limit;
    std::size_t largest;
  };
  for (const auto& c : {Case{FrameLimit::Data, 1052672}, Case{FrameLimit::Control, 65536}}) {
    connect();
    const auto biggest = pattern(c.largest, 3);
    const Bytes after{7, 7};
    auto sending = w.rt.spawn<std::vector<Timed<Done>>>(
        "send", send_each(send_half_new(std::move(p.at_a.send), c.limit),
                          {biggest, pattern(c.largest + 1, 4), after}));
    auto f = w.run(accept_frames(p.b));
    f.recv = recv_half_new(std::move(f.recv.stream), c.limit);
    auto first = w.run(recv_one(&f, in(5s)));
    ASSERT_TRUE(first.has_value() && *first);
    EXPECT_EQ(**first, biggest);
    auto second = w.run(recv_one(&f, in(5s)));  // nothing of the refused frame was written
    ASSERT_TRUE(second.has_value() && *second);
    EXPECT_EQ(**second, after);
    auto sent = *sending.join_blocking();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(sent[0].has_value());
    ASSERT_TRUE(sent[1].failed());
    EXPECT_EQ(sent[1].error(),
              NetError::of_wire(ProtoError::frame_too_large(c.largest + 1, c.largest)));
    EXPECT_TRUE(sent[2].has_value());
  }
}

TEST_F(FrameStreams, AnOversizedHeaderFailsTheReaderForGood) {
  connect();
  Bytes header{0x00, 0x10, 0x10, 0x01, 0xAA, 0xBB};  // 1,052,673
  send_raw(header);
  auto f = w.run(accept_frames(p.b));
  auto first = w.run(recv_one(&f, in(1s)));
  ASSERT_TRUE(first.failed());
  EXPECT_EQ(first.error(), NetError::of_wire(ProtoError::frame_too_large(1052673, 1052672)));
  auto second = w.run(recv_one(&f, in(1s)));
  ASSERT_TRUE(second.failed());
  EXPECT_EQ(second.error(), NetError::of_wire(ProtoError::frame_poisoned()));
}

asio::awaitable<std::vector<Timed<std::optional<Bytes>>>> read_all(FrameStream f) {
  std::vector<Timed<std::optional<Bytes>>> out;
  for (;;) {
    auto r = co_await recv_frame(f.recv, in(1s));
    const bool more = r.has_value() && r->has_value();
    out.push_back(std::move(r));
    if (!more) co_return out;
  }
}

TEST_F(FrameStreams, EndsOfStreams) {
  struct Case {
    Bytes tail;  // sent after one empty frame, then the stream is finished
    bool clean;
  };
  const std::vector<Case> cases = {{{}, true},
                                   {{0x00}, false},
                                   {{0x00, 0x00}, false},
                                   {{0x00, 0x00, 0x00}, false},
                                   {{0x00, 0x00, 0x00, 0x05, 1, 2}, false}};
  for (const auto& c : cases) {
    connect();
    Bytes bytes{0, 0, 0, 0};  // an empty frame is four zero bytes, not an end
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    send_raw(bytes);
    ASSERT_TRUE(p.at_a.send.finish());
    auto got = w.run(read_all(w.run(accept_frames(p.b))));
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(got[0].has_value() && *got[0]);
    EXPECT_TRUE((*got[0])->empty());
    if (c.clean) {
      EXPECT_TRUE(got[1].has_value() && !*got[1]);
    } else {
      ASSERT_TRUE(got[1].failed()) << c.tail.size();
      EXPECT_EQ(got[1].error(), NetError::of_wire(ProtoError::frame_truncated()));
    }
  }
}

asio::awaitable<Timed<std::optional<ControlMessage>>> recv_control(FrameStream* f) {
  co_return co_await connection_recv<ControlMessage>(*f, in(1s));
}

TEST_F(FrameStreams, RecordsThatDoNotDecodeLeaveTheStreamReadable) {
  connect();
  Bytes bytes;
  for (const Bytes& payload : {Bytes{0x01, 0x00, 0x01}, Bytes{0x00, 0x00, 0x01, 0xFF},
                               Bytes{0x00, 0x00, 0x80, 0x00}, Bytes{0x00, 0x00, 0x05}}) {
    auto f = framed(payload);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  send_raw(bytes);
  auto f = w.run(accept_frames(p.b));
  const std::vector<ProtoError> want = {ProtoError::unsupported_version(1),
                                        ProtoError::trailing_bytes(), ProtoError::not_canonical()};
  for (const auto& e : want) {
    auto r = w.run(recv_control(&f));
    ASSERT_TRUE(r.failed());
    EXPECT_EQ(r.error(), NetError::of_wire(e)) << describe(r.error());
  }
  auto ok = w.run(recv_control(&f));
  ASSERT_TRUE(ok.has_value() && *ok);
  EXPECT_EQ(**ok, proto::control_hello(5));
}

TEST_F(FrameStreams, FinishingTwiceFailsWithStream) {
  connect();
  auto f = frame_stream_new(std::move(p.at_a.send), std::move(p.at_a.recv));
  EXPECT_TRUE(stream_finish(f));
  auto again = stream_finish(f);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Kind::Stream);
  auto peer = w.run(read_all(w.run(accept_frames(p.b))));
  ASSERT_EQ(peer.size(), 1u);
  EXPECT_TRUE(peer[0].has_value() && !*peer[0]);
}

TEST(NetErrorTest, DeadlinesAndTexts) {
  const auto now = Instant(std::chrono::seconds(5));
  EXPECT_EQ(deadline_after(1s, now), Instant(std::chrono::seconds(6)));
  EXPECT_FALSE(deadline_after(std::chrono::nanoseconds::max(), now));
  EXPECT_EQ(describe(NetError::config("idle timeout")), "config: idle timeout");
  EXPECT_EQ(describe(NetError::protocol(std::string(proto::kFirstControlNotHello))),
            "protocol: first control message is not Hello");
  EXPECT_EQ(describe(NetError::of(Kind::DialHeld)), "dial held");
  EXPECT_EQ(static_cast<int>(Kind::Wire), 0);
  EXPECT_EQ(static_cast<int>(Kind::Stream), 10);
}

// ---------------------------------------------------------------------------------------------
// Options and dial targets

TEST(EndpointOptions, DefaultsAndTheirTranslation) {
  const auto d = transport_options_default();
  EXPECT_TRUE(d.relays.empty());
  EXPECT_TRUE(d.second_list.empty());
  EXPECT_EQ(d.connect_timeout, 15s);
  EXPECT_EQ(d.handshake_timeout, 10s);
  EXPECT_EQ(d.request_timeout, 30s);
  EXPECT_EQ(d.idle_timeout, 60s);
  EXPECT_EQ(d.keep_alive, 15s);
  EXPECT_EQ(d.bind.kind, BindAddress::Kind::Default);
  EXPECT_EQ(d.announced_number, 0u);
  EXPECT_FALSE(d.builder_hook);
  EXPECT_FALSE(d.bind_guard);

  auto policy = std::make_shared<TablePolicy>();
  auto counters = std::make_shared<TransportCounters>();
  const auto key = seed(3);
  auto c = endpoint_options(key, d, policy, counters);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->idle_timeout, std::chrono::milliseconds(60000));
  EXPECT_EQ(c->keep_alive, 15s);
  EXPECT_EQ(c->alpns, std::vector<std::string>{"vantrel/1"});
  EXPECT_TRUE(c->relays.empty());
  EXPECT_FALSE(c->tls);  // the product profile: X25519MLKEM768 only
  EXPECT_EQ(c->secret_key, key);
  EXPECT_EQ(c->binding, quic::TransportConfig::Binding::Default);

  // The hook refuses what the policy refuses, with code 3, and counts it.
  policy->set(key_of(9), PeerAdmission::Refuse);
  policy->set(key_of(8), PeerAdmission::RequestOnly);
  EXPECT_EQ(c->after_handshake(key_of(9)), std::optional<std::uint64_t>(3));
  EXPECT_EQ(c->after_handshake(key_of(8)), std::nullopt);
  EXPECT_EQ(counters->hook_refusals.load(), 1u);
}

TEST(EndpointOptions, UnusableSettings) {
  struct Case {
    std::function<void(TransportOptions&)> change;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {[](TransportOptions& o) { o.idle_timeout = std::chrono::milliseconds(std::int64_t{1} << 62); },
       "idle timeout"},
      {[](TransportOptions& o) { o.relays = {{"not a url", {}}, {"also bad", {}}}; }, "relay URL"},
      {[](TransportOptions& o) {
         o.bind = {BindAddress::Kind::Address, udp::endpoint(asio::ip::make_address("239.1.1.1"), 1)};
       },
       "bind address"},
      {[](TransportOptions& o) {
         o.bind = {BindAddress::Kind::Address,
                   udp::endpoint(asio::ip::make_address("255.255.255.255"), 1)};
       },
       "bind address"},
  };
  for (const auto& c : cases) {
    auto o = transport_options_default();
    c.change(o);
    auto r = endpoint_options(seed(1), o, std::make_shared<TablePolicy>(),
                              std::make_shared<TransportCounters>());
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), NetError::config(std::string(c.text)));
  }
  auto just_under = transport_options_default();
  just_under.idle_timeout = std::chrono::milliseconds((std::int64_t{1} << 62) - 1);
  EXPECT_TRUE(endpoint_options(seed(1), just_under, std::make_shared<TablePolicy>(),
                               std::make_shared<TransportCounters>()));
}

TEST(EndpointOptions, RelayEndpointReadsTheEnvironmentWithoutADeployment) {
  if (config::installed_deployment()) GTEST_SKIP() << "a deployment is installed in this process";
  ::setenv("VANTREL_RELAY_URL", "https://relay.example:4433", 1);
  auto o = relay_endpoint("tok");
  ASSERT_EQ(o.relays.size(), 1u);
  EXPECT_EQ(o.relays[0].url, "https://relay.example:4433");
  EXPECT_EQ(o.relays[0].token, std::optional<std::string>("tok"));
  EXPECT_EQ(o.connect_timeout, 15s);
  ::setenv("VANTREL_RELAY_URL", "", 1);
  EXPECT_TRUE(relay_endpoint(std::nullopt).relays.empty());
  ::unsetenv("VANTREL_RELAY_URL");
}

TEST(DialTargets, BuildingAndMatching) {
  auto t = peer_addr_new(key_of(1));
  EXPECT_FALSE(peer_addr_relay_text(t));
  auto bad = peer_addr_with_relay(t, "no url here");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), NetError::config("relay URL"));
  auto r = peer_addr_with_relay(t, "https://relay.example:4433");
  ASSERT_TRUE(r);
  EXPECT_EQ(peer_addr_relay_text(*r), std::optional<std::string>("https://relay.example:4433"));
  const quic::TransportAddr relay{quic::TransportAddr::Kind::Relay, {}, "https://relay.example:4433"};
  EXPECT_TRUE(peer_addr_matches(*r, relay));
  const udp::endpoint direct(asio::ip::make_address("192.0.2.1"), 7);
  auto both = peer_addr_with_direct(*r, direct);
  EXPECT_FALSE(peer_addr_matches(both, relay));
  EXPECT_TRUE(peer_addr_matches(both, {quic::TransportAddr::Kind::Ip, direct, {}}));
  EXPECT_FALSE(peer_addr_matches(
      both, {quic::TransportAddr::Kind::Ip, udp::endpoint(direct.address(), 8), {}}));
  auto twice = peer_addr_with_direct(both, direct);
  EXPECT_EQ(twice.direct.size(), 2u);  // duplicates are kept

  auto ea = peer_addr_to_endpoint_addr(twice);
  ASSERT_TRUE(ea);
  EXPECT_EQ(ea->key, key_of(1));
  EXPECT_EQ(ea->relay_url, std::optional<std::string>("https://relay.example:4433"));
  EXPECT_EQ(ea->direct.size(), 2u);
  PublicKey identity{};
  identity[0] = 1;  // the neutral point: small order
  EXPECT_EQ(peer_addr_to_endpoint_addr(peer_addr_new(identity)).error().kind, Kind::InvalidPeerKey);
  PublicKey not_point{};
  not_point[0] = 2;  // y = 2 has no x on the curve
  EXPECT_EQ(peer_addr_to_endpoint_addr(peer_addr_new(not_point)).error().kind, Kind::InvalidPeerKey);
}

}  // namespace
}  // namespace vantrel::net
