// Frame streams, the Hello exchange and control stream, dialling and accepting, on the in-memory
// seam with short time-outs.

#include "peer_fixture.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdlib>
#include <optional>

#include "vantrel/proto/delivery/control_message.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/proto/encoding/framing.hpp"

namespace vantrel::net {
namespace {

using namespace test;
using proto::ControlMessage;
using proto::ProtoError;
using Kind = NetError::Kind;

// Tests the peer transport layer by layer, without a real network. The first part works on
// length-prefixed frames over one bare stream, with one side often writing raw bytes to check what
// the frame reader makes of them. The next part checks how options and dial targets are turned
// into what the seam takes. The rest runs whole endpoints against each other or against
// hand-written peers, and judges a run by three things: the result a call returns, the close code
// the other side sees, and the counters in the endpoint's shared state. Coroutines do the network
// work, while the test bodies stay blocking and drive them through the fixture's World.
Bytes framed(ByteView payload) { return *proto::encode_frame(payload, 0xFFFFFFFFull); }

// An endpoint that has stopped accepting is turned into a Closed transport error, so a caller has
// one result type to check for both the missing connection and the failed handshake.
asio::awaitable<quic::Result<quic::Connection>> raw_accept(quic::Endpoint e, Deadline d) {
  auto incoming = co_await e.accept();
  if (!incoming)
    co_return std::unexpected(quic::TransportError{quic::TransportErrc::Closed, 0, {}});
  co_return co_await incoming->accept(d);
}

// A connected pair of bare seam connections and one stream between them.
struct Pipe {
  // These stay default-constructed when the set-up fails, so a test that goes on would work on
  // empty handles.
  quic::Connection a, b;
  quic::BiStream at_a, at_b;
};

// Gives back an empty Pipe when either side of the handshake fails. The error itself is dropped.
asio::awaitable<Pipe> raw_pipe(quic::Endpoint dialler, quic::Endpoint acceptor) {
  Pipe p;
  // The accept has to run as its own task: this coroutine is suspended in connect() until the
  // handshake ends, and could not start the other side meanwhile.
  auto accepting =
      rt::spawn<quic::Result<quic::Connection>>("accept", raw_accept(acceptor, in(2s)));
  auto target = quic::EndpointAddr{acceptor.public_key(), std::nullopt, acceptor.local_addresses()};
  auto c = co_await dialler.connect(target, std::string(quic::kPeerAlpn), in(2s));
  auto s = co_await accepting.join();
  // join() wraps the accept's own result in another layer: `!s` means the task gave no result,
  // `!*s` that the accept failed. Both must be checked before `**s` is read.
  if (!c || !s || !*s) co_return p;
  p.a = *c;
  p.b = **s;
  auto st = co_await p.a.open_bi(in(2s));
  // Writes zero bytes, so the acceptor's side of the stream holds just what the test sends later.
  const Bytes nothing;
  (void)co_await st->send.write_all(nothing);
  p.at_a = std::move(*st);
  co_return p;
}

// The acceptor's side of the stream, once the dialler has sent its first bytes.
asio::awaitable<FrameStream> accept_frames(quic::Connection b) {
  // The stream is not checked: a test must have written to or finished its sending side first, or
  // nothing arrives within the 2 s. The receive half made here has the data limit, and a test of
  // control frames has to replace it.
  auto st = co_await b.accept_bi(in(2s));
  co_return frame_stream_new(std::move(st->send), std::move(st->recv));
}

// Takes the bytes by value, so they live in the coroutine's frame for the whole write. The stream
// is borrowed and must outlive the call, which holds here because the fixture blocks until the
// write is done.
asio::awaitable<void> write_raw(quic::SendStream* s, Bytes b) {
  (void)co_await s->write_all(b, in(2s));
}

// Fixture for tests on one bare stream. The World is declared first because the endpoints are
// bound from it, and members are destroyed in reverse order, so it also outlives the endpoints and
// the pipe.
class FrameStreams : public ::testing::Test {
 protected:
  World w;
  quic::Endpoint a = w.bind_raw(1), b = w.bind_raw(2);
  Pipe p;
  // May be called again within a test: it replaces the pair with a new connection and stream
  // between the same two endpoints. Tests that loop over cases need this, since they move halves
  // out of the pipe or finish them.
  void connect() { p = w.run(raw_pipe(a, b)); }
  void send_raw(Bytes bytes) { w.run(write_raw(&p.at_a.send, std::move(bytes))); }
};

// The result has several layers that the tests tell apart: a value holding bytes is a frame, a
// value holding nothing is a clean end of the stream, and otherwise the receive failed or timed
// out.
asio::awaitable<Timed<std::optional<Bytes>>> recv_one(FrameStream* f, Deadline d) {
  co_return co_await recv_frame(f->recv, d);
}

// Pieces this small also split the 4-byte header. Reads of 1 and 2 bytes leave it one byte short;
// the third read, of 3 bytes, completes it and brings the first two payload bytes, which must not
// be lost.
TEST_F(FrameStreams, AFrameArrivingInPiecesOfOneToThreeBytesIsWhole) {
  w.hub->set_read_piece(b.public_key(), 3);  // reads of 1, 2, 3, 1, 2, 3, ... bytes
  connect();
  const auto payload = pattern(40000, 3);
  send_raw(framed(payload));
  auto f = w.run(accept_frames(p.b));
  auto got = w.run(recv_one(&f, in(5s)));
  ASSERT_TRUE(got.has_value() && *got);
  EXPECT_EQ(**got, payload);
}

// The frames take 4 + 1, 4 + 2 and 4 + 3 bytes, 18 in all. The reader must keep what it read
// beyond the first frame and serve the other two from its buffer.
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
  // Everything buffered has been handed out, so the next receive has to go to the stream. That is
  // still open, which is why it times out and does not report an end.
  EXPECT_EQ(f.recv.pos, f.recv.end);
  EXPECT_TRUE(w.run(recv_one(&f, in(30ms))).timed_out());
}

// The partly read frame lives in the receive half, not in the cancelled call, so a time-out loses
// nothing. The 30,004 bytes arrive as 2, then 19,998, then 10,004: the first cut falls inside the
// header, the second after 19,996 bytes of payload.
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

// Goes on after a refused payload, so the results line up with the payloads by index. The half is
// owned by the coroutine and stays in use across the refusal, which shows that a refused frame
// does not spoil the stream.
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
  // Each limit is checked at its exact edge: a payload of `largest` bytes passes, one byte more is
  // refused. The limit counts the payload without the 4-byte header.
  for (const auto& c : {Case{FrameLimit::Data, 1052672}, Case{FrameLimit::Control, 65536}}) {
    connect();
    const auto biggest = pattern(c.largest, 3);
    const Bytes after{7, 7};
    // Sent from a separate task so that the reader below can drain the big frame while it is still
    // being written. Sending it from the test body would block before any read began.
    auto sending = w.rt.spawn<std::vector<Timed<Done>>>(
        "send", send_each(send_half_new(std::move(p.at_a.send), c.limit),
                          {biggest, pattern(c.largest + 1, 4), after}));
    auto f = w.run(accept_frames(p.b));
    // Puts the case's limit on the reader too. This must come before the first receive, because
    // bytes already buffered in the old half would not move over with the stream.
    f.recv = recv_half_new(std::move(f.recv.stream), c.limit);
    auto first = w.run(recv_one(&f, in(5s)));
    ASSERT_TRUE(first.has_value() && *first);
    EXPECT_EQ(**first, biggest);
    // If even the header of the refused frame had gone out, this receive would take the next bytes
    // for its payload and not yield `after`.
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

// The two-part counterpart of the sender above. It too carries on after a failure, one result for
// each pair.
asio::awaitable<std::vector<Timed<Done>>> send_parts(SendHalf half,
                                                     std::vector<std::pair<Bytes, Bytes>> parts) {
  std::vector<Timed<Done>> out;
  for (const auto& [head, body] : parts) {
    out.push_back(co_await send_frame_parts(half, head, body, in(5s)));
  }
  co_return out;
}

// A payload written in two parts arrives as one frame of both, under the half's limit for the
// whole: one byte over refuses it with nothing written.
TEST_F(FrameStreams, AFrameInTwoPartsIsOneFrameUnderTheSameLimit) {
  constexpr std::size_t kLargest = 1052672;
  connect();
  const Bytes head{1, 2, 3};
  // Head and body together hit the limit exactly: 3 + 1,052,669 = 1,052,672.
  const auto body = pattern(kLargest - head.size(), 5);
  Bytes whole = head;
  whole.insert(whole.end(), body.begin(), body.end());
  // In the second pair neither part is over the limit by itself, but 1 + 1,052,672 is, so the
  // check has to use the sum. The third pair has an empty head and must still give an ordinary
  // frame of two bytes.
  auto sending = w.rt.spawn<std::vector<Timed<Done>>>(
      "send", send_parts(send_half_new(std::move(p.at_a.send), FrameLimit::Data),
                         {{head, body}, {Bytes{9}, pattern(kLargest, 6)}, {{}, Bytes{7, 7}}}));
  auto f = w.run(accept_frames(p.b));
  // Two frames are expected for three sends. The refused one must leave no trace between them.
  for (const Bytes& expected : {whole, Bytes{7, 7}}) {
    auto got = w.run(recv_one(&f, in(5s)));
    ASSERT_TRUE(got.has_value() && *got);
    EXPECT_EQ(**got, expected);
  }
  auto sent = *sending.join_blocking();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].has_value());
  ASSERT_TRUE(sent[1].failed());
  EXPECT_EQ(sent[1].error(),
            NetError::of_wire(ProtoError::frame_too_large(kLargest + 1, kLargest)));
  EXPECT_TRUE(sent[2].has_value());
}

TEST_F(FrameStreams, AnOversizedHeaderFailsTheReaderForGood) {
  connect();
  // The length is big-endian: 0x00101001 is one more than the data limit. Just two payload bytes
  // follow, so the refusal has to come from the header alone; a reader that waited for the payload
  // would time out instead.
  Bytes header{0x00, 0x10, 0x10, 0x01, 0xAA, 0xBB};  // 1,052,673
  send_raw(header);
  auto f = w.run(accept_frames(p.b));
  auto first = w.run(recv_one(&f, in(1s)));
  ASSERT_TRUE(first.failed());
  EXPECT_EQ(first.error(), NetError::of_wire(ProtoError::frame_too_large(1052673, 1052672)));
  // After a refused length the reader no longer knows where the next frame starts. It therefore
  // remembers the failure and does not take the two leftover bytes for a header.
  auto second = w.run(recv_one(&f, in(1s)));
  ASSERT_TRUE(second.failed());
  EXPECT_EQ(second.error(), NetError::of_wire(ProtoError::frame_poisoned()));
}

// Reads until something other than a frame comes, and keeps that too: the last entry is the clean
// end, the error or the time-out. Takes the stream by value, so both halves live until the reading
// is over.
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
  // A stream may end only between frames. One to three bytes are a header cut short, and the last
  // case announces 5 payload bytes but brings 2.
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
    // Without the finish the reader would see an open stream and time out, and the end could not
    // be judged.
    ASSERT_TRUE(p.at_a.send.finish());
    auto got = w.run(read_all(w.run(accept_frames(p.b))));
    ASSERT_EQ(got.size(), 2u);
    // Three layers: the receive succeeded, it brought a frame, and that frame has no bytes. An
    // empty frame taken for the end would fail at the second.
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

// Decoding comes after framing, so a bad record uses up exactly its own frame and the next receive
// starts at the next header. This differs from an oversized header, after which the reader is
// unusable.
TEST_F(FrameStreams, RecordsThatDoNotDecodeLeaveTheStreamReadable) {
  connect();
  Bytes bytes;
  // In these records the first byte is the version, the second the kind of message (0 is Hello),
  // and then comes the number. In order: version 1; Hello 1 with a spare byte; Hello 0 with its
  // number spelled in two bytes (0x80 0x00) where one would do; and a valid Hello 5.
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

// The second finish is reported as an error and leaves the first in force: the peer still sees a
// clean end with no frame before it.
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
  // Adding the longest duration to the current time would overflow. The result is then no deadline
  // at all, not one wrapped into the past.
  EXPECT_FALSE(deadline_after(std::chrono::nanoseconds::max(), now));
  EXPECT_EQ(describe(NetError::config("idle timeout")), "config: idle timeout");
  EXPECT_EQ(describe(NetError::protocol(std::string(proto::kFirstControlNotHello))),
            "protocol: first control message is not Hello");
  // An error without a text is described by its kind alone, with no colon after it.
  EXPECT_EQ(describe(NetError::of(Kind::DialHeld)), "dial held");
  // Pins the numeric values at both ends, so that a kind inserted or moved between them is
  // noticed.
  EXPECT_EQ(static_cast<int>(Kind::Wire), 0);
  EXPECT_EQ(static_cast<int>(Kind::Stream), 10);
}

// ---------------------------------------------------------------------------------------------
// Options and dial targets

TEST(EndpointOptions, DefaultsAndTheirTranslation) {
  // These defaults are spelled out on purpose: changing one in the product must fail here.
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
  // The idle time-out is converted to milliseconds on the way: 60 s becomes 60,000.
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
  // A request-only peer passes the handshake: no code means go on. What it may do afterwards is
  // settled later, when its stream is read.
  EXPECT_EQ(c->after_handshake(key_of(8)), std::nullopt);
  EXPECT_EQ(counters->hook_refusals.load(), 1u);
}

TEST(EndpointOptions, UnusableSettings) {
  struct Case {
    // Changes one setting of otherwise good defaults, so a refusal can come from that setting
    // alone.
    std::function<void(TransportOptions&)> change;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {[](TransportOptions& o) {
         // QUIC sends the idle time-out as a variable-length integer of milliseconds, which holds
         // at most 2^62 - 1. This value is the first that does not fit; the last one that does is
         // accepted at the end of the test.
         o.idle_timeout = std::chrono::milliseconds(std::int64_t{1} << 62);
       },
       "idle timeout"},
      {[](TransportOptions& o) {
         // Two bad URLs still give a single error, which names the setting and not the entry.
         o.relays = {{"not a url", {}}, {"also bad", {}}};
       },
       "relay URL"},
      {[](TransportOptions& o) {
         // A multicast address here and the broadcast address in the next case: both parse, but
         // neither can be a socket's own address.
         o.bind = {BindAddress::Kind::Address,
                   udp::endpoint(asio::ip::make_address("239.1.1.1"), 1)};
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
  // The expectations below hold for a process without a deployment, so the test steps aside where
  // one is installed.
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
  // A relay that is no URL is refused when the target is built, not first when it is dialled.
  auto bad = peer_addr_with_relay(t, "no url here");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), NetError::config("relay URL"));
  auto r = peer_addr_with_relay(t, "https://relay.example:4433");
  ASSERT_TRUE(r);
  EXPECT_EQ(peer_addr_relay_text(*r), std::optional<std::string>("https://relay.example:4433"));
  const quic::TransportAddr relay{
      quic::TransportAddr::Kind::Relay, {}, "https://relay.example:4433"};
  EXPECT_TRUE(peer_addr_matches(*r, relay));
  const udp::endpoint direct(asio::ip::make_address("192.0.2.1"), 7);
  auto both = peer_addr_with_direct(*r, direct);
  // A relay path matches as long as the target has no direct address. Once it has one, that
  // address is what counts, and both its IP and its port must agree: port 8 does not match port 7.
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
  // The key is checked here, at the conversion for dialling. peer_addr_new takes any 32 bytes, so
  // a target may carry an unusable key until then.
  EXPECT_EQ(peer_addr_to_endpoint_addr(peer_addr_new(identity)).error().kind, Kind::InvalidPeerKey);
  PublicKey not_point{};
  not_point[0] = 2;  // y = 2 has no x on the curve
  EXPECT_EQ(peer_addr_to_endpoint_addr(peer_addr_new(not_point)).error().kind,
            Kind::InvalidPeerKey);
}

// ---------------------------------------------------------------------------------------------
// Connections, the Hello exchange and the control stream

class PeerLayer : public ::testing::Test {
 protected:
  World w;
  // One policy for the dialling side and one for the accepting side, so a test can change what one
  // of them admits and leave the other alone. A key without an entry is admitted in full unless
  // the table was made with another default.
  std::shared_ptr<TablePolicy> policy = std::make_shared<TablePolicy>();
  std::shared_ptr<TablePolicy> b_policy = std::make_shared<TablePolicy>();

  // Reads one counter from the state that all handles of an endpoint share. Counters are bumped by
  // the endpoint's own tasks, so a test that can see the effect before the count has to poll.
  static std::uint64_t counter(const Endpoint& e,
                               std::atomic<std::uint64_t> TransportCounters::*c) {
    return ((*e.shared()->counters).*c).load();
  }
};

struct Opened {
  NetResult<Connection> dialled;
  // Empty when the dial failed or when the queue had ended.
  std::optional<AcceptedItem> accepted;
};

// The two steps can run one after the other because the endpoint's own accept task answers the
// handshake and the Hello. The finished connection then waits in the queue. After a failed dial
// the queue is not asked, since no item may ever come.
asio::awaitable<Opened> open_and_accept(Endpoint a, Endpoint b) {
  auto dialled = co_await open_connection(a, addr_of(b));
  std::optional<AcceptedItem> accepted;
  if (dialled) accepted = co_await endpoint_accept(b);
  co_return Opened{std::move(dialled), std::move(accepted)};
}

TEST_F(PeerLayer, HelloNumbersReachTheConnectionUnchanged) {
  // Each endpoint needs a seed of its own, because the hub tells endpoints apart by their key.
  std::uint8_t k = 1;
  // The two ends of the range: zero must not be taken for a missing number, and the largest 64-bit
  // value must survive the encoding.
  for (std::uint64_t number : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()}) {
    auto options = fast_options();
    options.announced_number = number;
    auto a = w.bind(k++, policy, options);
    auto b = w.bind(k++, b_policy, options);
    auto o = w.run(open_and_accept(a, b));
    ASSERT_TRUE(o.dialled) << describe(o.dialled.error());
    EXPECT_EQ(o.dialled->peer_value().borrow(), number);
    EXPECT_EQ(o.dialled->peer_key(), b.quic().public_key());
    // The count starts at 1, so no ping of a new connection carries the number 0.
    EXPECT_EQ(o.dialled->ping_counter(), 1u);
    ASSERT_TRUE(o.accepted && std::holds_alternative<Connection>(*o.accepted));
    const auto& in = std::get<Connection>(*o.accepted);
    EXPECT_EQ(in.peer_value().borrow(), number);
    EXPECT_EQ(in.peer_key(), a.quic().public_key());
    EXPECT_EQ(counter(b, &TransportCounters::connections_accepted), 1u);
  }
}

// A peer that takes the connection, reads whatever comes on its first stream, answers with
// `answer` (nothing when empty), and reports how the connection ended.
asio::awaitable<std::optional<quic::CloseReason>> scripted_acceptor(quic::Endpoint e,
                                                                    Bytes answer) {
  auto c = co_await raw_accept(e, in(2s));
  if (!c) co_return std::nullopt;
  auto st = co_await c->accept_bi(in(2s));
  // The result is ignored: the dialler may close before the write is done, and the close is what
  // this peer reports.
  if (st && !answer.empty()) (void)co_await st->send.write_all(answer, in(2s));
  // `st` stays alive during the wait, so a silent peer looks silent and not like one that ended
  // its stream.
  auto r = co_await c->closed(in(5s));
  if (!r) co_return std::nullopt;
  co_return *r;
}

TEST_F(PeerLayer, ADiallerSeesABadOrMissingHello) {
  struct Case {
    Bytes answer;
    std::optional<NetError> error;  // none: timed out
    std::uint64_t code;
  };
  // The first answer is a valid message of the wrong kind, the second does not decode, the third
  // never comes. The first two end with code 2, the silence with code 5.
  const std::vector<Case> cases = {
      {framed(*proto::encode_control_message({proto::ControlPing{5}})),
       NetError::protocol("first control message is not Hello"), 2},
      {framed(Bytes{0x00, 0x05, 0x00}),
       NetError::of_wire(ProtoError::wire_error(proto::WireErrorKind::Custom)), 2},
      {{}, std::nullopt, 5},
  };
  std::uint8_t k = 20;
  for (const auto& c : cases) {
    auto a = w.bind(k++, policy);
    auto raw = w.bind_raw(k++);
    // Must be running before the dial below, which blocks the test body until the Hello exchange
    // has ended.
    auto peer =
        w.rt.spawn<std::optional<quic::CloseReason>>("peer", scripted_acceptor(raw, c.answer));
    auto r = w.run(open_connection(a, addr_of(raw)));
    ASSERT_FALSE(r);
    if (c.error) {
      EXPECT_EQ(r.error().kind, c.error->kind) << describe(r.error());
      // The text is compared for protocol errors alone. For a record that does not decode, the
      // kind of the error is enough.
      if (c.error->kind == Kind::Protocol) {
        EXPECT_EQ(r.error().text, c.error->text);
      }
    } else {
      EXPECT_EQ(r.error().kind, Kind::TimedOut);
    }
    // The dialler has to tell the peer why it gave up, not just return an error, so the code is
    // read from the peer's side.
    auto how = *peer.join_blocking();
    ASSERT_TRUE(how);
    EXPECT_EQ(how->kind, quic::CloseReason::Kind::Application);
    EXPECT_EQ(how->code, c.code);
  }
}

// Dials `e` bare, opens the control stream with `first` (nothing when empty) and reports how the
// connection ended.
asio::awaitable<std::optional<quic::CloseReason>> scripted_dialler(quic::Endpoint self,
                                                                   PeerAddr target, Bytes first) {
  // Dereferences the converted target unchecked, so the target must carry a valid key.
  auto c = co_await self.connect(*peer_addr_to_endpoint_addr(target), std::string(quic::kPeerAlpn),
                                 in(2s));
  if (!c) co_return std::nullopt;
  auto st = co_await c->open_bi(in(2s));
  if (st && !first.empty()) (void)co_await st->send.write_all(first, in(2s));
  auto r = co_await c->closed(in(5s));
  if (!r) co_return std::nullopt;
  co_return *r;
}

TEST_F(PeerLayer, AnAcceptorClosesABadOrMissingHello) {
  struct Case {
    Bytes first;
    std::uint64_t code;
  };
  // The third case sends a header alone, 0x00010001 = 65,537, one over the control limit. It must
  // be refused without waiting for a payload.
  const std::vector<Case> cases = {
      {framed(*proto::encode_control_message({proto::ControlPing{5}})), 2},
      {framed(Bytes{0x00, 0x04, 0x03}), 2},  // Close with reason 3 does not decode
      {Bytes{0x00, 0x01, 0x00, 0x01}, 2},    // a control frame over 65,536 bytes
      {{}, 5},                               // silence
  };
  // One endpoint serves all cases, so its failure counter grows from case to case and the test
  // compares it with a running total.
  auto b = w.bind(30, b_policy);
  std::uint8_t k = 31;
  std::uint64_t failures = 0;
  for (const auto& c : cases) {
    auto raw = w.bind_raw(k++);
    auto how = w.run(scripted_dialler(raw, addr_of(b), c.first));
    ASSERT_TRUE(how);
    EXPECT_EQ(how->kind, quic::CloseReason::Kind::Application);
    EXPECT_TRUE(how->by_peer);
    EXPECT_EQ(how->code, c.code) << c.first.size();
    // The acceptor counts the failure after it closed the connection: the count may come after
    // the dialler saw the close.
    ++failures;
    EXPECT_TRUE(eventually([&] {
      return counter(b, &TransportCounters::accept_failures) == failures;
    })) << counter(b, &TransportCounters::accept_failures)
        << " of " << failures;
  }
  EXPECT_EQ(counter(b, &TransportCounters::connections_accepted), 0u);
}

struct ControlRun {
  // Holds the accepted connection beyond the session, so the test can look at its state after the
  // close. It stays empty when the Hello exchange or the accept did not succeed.
  Connection accepted;
  std::vector<std::optional<ControlMessage>> answers;  // what the bare side read back
  std::optional<quic::CloseReason> end;
};

// Folds a time-out, an ended stream and an undecodable record into one empty answer. The tests
// using it need to know only whether a message came.
asio::awaitable<std::optional<ControlMessage>> read_control(RecvHalf* h, Deadline d) {
  auto f = co_await recv_frame(*h, d);
  if (!f.has_value() || !*f) co_return std::nullopt;
  auto m = proto::decode_control_message(**f);
  if (!m) co_return std::nullopt;
  co_return *m;
}

// Runs the Hello by hand against `b`, then sends each message of `script`, reading one answer
// (or none within 50 ms) after each.
asio::awaitable<ControlRun> control_session(quic::Endpoint self, Endpoint b,
                                            std::vector<ControlMessage> script) {
  ControlRun run;
  auto c = co_await self.connect(*peer_addr_to_endpoint_addr(addr_of(b)),
                                 std::string(quic::kPeerAlpn), in(2s));
  if (!c) co_return run;
  auto st = co_await c->open_bi(in(2s));
  auto send = send_half_new(std::move(st->send), FrameLimit::Control);
  auto recv = recv_half_new(std::move(st->recv), FrameLimit::Control);
  const auto hello = proto::control_hello(11);
  (void)co_await send_control_message(send, hello, in(2s));
  // The other side's Hello is read here so that the answers collected later contain just what the
  // script causes.
  auto their_hello = co_await read_control(&recv, in(2s));
  if (!their_hello || !their_hello->is_hello()) co_return run;
  auto item = co_await endpoint_accept(b);
  if (!item || !std::holds_alternative<Connection>(*item)) co_return run;
  run.accepted = std::get<Connection>(*item);
  for (const auto& m : script) {
    (void)co_await send_control_message(send, m, in(2s));
    // One entry for each message, even when nothing comes back, so answers and script share their
    // indexes.
    run.answers.push_back(co_await read_control(&recv, in(50ms)));
  }
  // The bare side never closes by itself. `end` is set when `b` ends the connection within 2 s and
  // stays empty otherwise.
  auto r = co_await c->closed(in(2s));
  if (r) run.end = *r;
  co_return run;
}

TEST_F(PeerLayer, TheControlStreamAfterTheHello) {
  auto b = w.bind(40, b_policy);
  auto raw = w.bind_raw(41);
  // Of these only the Ping asks for an answer. Pong 9 belongs to no pending ping and must be
  // passed over without harm, or the two messages after it would have no effect.
  const std::vector<ControlMessage> script = {{proto::ControlPing{7}},
                                              {proto::ControlPong{9}},
                                              {proto::ControlAnnounce{42}},
                                              {proto::ControlClose{proto::CloseReason::Reason2}}};
  auto run = w.run(control_session(raw, b, script));
  ASSERT_TRUE(run.accepted);
  ASSERT_EQ(run.answers.size(), 4u);
  EXPECT_EQ(run.answers[0], std::optional<ControlMessage>(ControlMessage{proto::ControlPong{7}}));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(run.answers[i]) << i;  // exactly one Pong
  auto value = run.accepted.peer_value();
  // The value began as the 11 of the hand-made Hello, and the announcement replaced it. Reading it
  // this way marks 42 as seen, so the later changed() can return false only because the value is
  // closed.
  EXPECT_EQ(value.borrow_and_update(), 42u);
  // Close, whatever its reason: closed with code 0, and the peer value is closed.
  ASSERT_TRUE(run.end);
  EXPECT_EQ(run.end->code, 0u);
  EXPECT_TRUE(run.end->by_peer);
  EXPECT_FALSE(w.run(value.changed()));
  EXPECT_TRUE(connection_close_state(run.accepted));
}

TEST_F(PeerLayer, ASecondHelloIsAProtocolViolation) {
  auto b = w.bind(42, b_policy);
  auto raw = w.bind_raw(43);
  // The Hello in the script comes after the one that control_session has already exchanged.
  auto run = w.run(control_session(raw, b, {proto::control_hello(1)}));
  ASSERT_TRUE(run.end);
  EXPECT_EQ(run.end->code, 2u);
}

asio::awaitable<bool> pong_arrives(quic::Endpoint self, Endpoint b) {
  // The bare side pings itself through b's pending table: b expects Pong 3, the bare side sends it.
  auto c = co_await self.connect(*peer_addr_to_endpoint_addr(addr_of(b)),
                                 std::string(quic::kPeerAlpn), in(2s));
  if (!c) co_return false;
  auto st = co_await c->open_bi(in(2s));
  auto send = send_half_new(std::move(st->send), FrameLimit::Control);
  auto recv = recv_half_new(std::move(st->recv), FrameLimit::Control);
  const auto hello = proto::control_hello(0);
  (void)co_await send_control_message(send, hello, in(2s));
  (void)co_await read_control(&recv, in(2s));
  auto item = co_await endpoint_accept(b);
  if (!item) co_return false;
  // The wait is registered before the Pong is sent. In the other order the Pong could arrive while
  // nobody expects it, and the wait would not be completed.
  auto waiter = std::get<Connection>(*item).expect_pong(3);
  const ControlMessage pong{proto::ControlPong{3}};
  (void)co_await send_control_message(send, pong, in(2s));
  co_return (co_await waiter.recv()).has_value();
}

TEST_F(PeerLayer, APongCompletesItsPendingPing) {
  auto b = w.bind(44, b_policy);
  EXPECT_TRUE(w.run(pong_arrives(w.bind_raw(45), b)));
}

asio::awaitable<std::pair<std::optional<quic::CloseReason>, std::optional<quic::CloseReason>>>
notice_and_close(Endpoint a, Endpoint b) {
  auto o = co_await open_and_accept(a, b);
  if (!o.dialled || !o.accepted) co_return std::pair{std::nullopt, std::nullopt};
  auto in_b = std::get<Connection>(*o.accepted);
  // The dialler closes; the wait after it lets the other side notice before both close reasons are
  // read.
  co_await close_with_notice(*o.dialled, 0);
  (void)co_await wait_closed(in_b, in(2s));
  co_return std::pair{o.dialled->quic().close_reason(), in_b.quic().close_reason()};
}

TEST_F(PeerLayer, CloseWithNoticeEndsBothSidesWithCodeZero) {
  auto [mine, theirs] = w.run(notice_and_close(w.bind(46, policy), w.bind(47, b_policy)));
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(mine->code, 0u);
  EXPECT_EQ(theirs->code, 0u);
}

// ---------------------------------------------------------------------------------------------
// Dialling

// The hold is the endpoint's setting: 65 s unless set, and never less than a second.
TEST_F(PeerLayer, AFailedDialHoldsTheKeyForTheEndpointsDialHold) {
  struct Case {
    std::optional<std::chrono::seconds> setting;
    // How long the hold must last on the World's clock. The test moves that clock by hand, so the
    // 65 s pass at once.
    std::uint64_t held_ms;
  };
  std::uint8_t key_seed = 50;
  for (const Case& c : {Case{std::nullopt, 65'000}, Case{3s, 3'000}, Case{0s, 1'000}}) {
    SCOPED_TRACE(c.held_ms);
    auto options = fast_options();
    if (c.setting) options.dial_hold = *c.setting;
    auto a = w.bind(key_seed++, policy, options);
    auto b = w.bind(key_seed++, b_policy);
    const auto key = b.quic().public_key();
    // The hub fails the dial itself, so `b` never hears of it. The hold belongs to the dialled key
    // on the side of `a`.
    w.hub->set_dial_failure(key, quic::TransportError{quic::TransportErrc::Unreachable, 0, "down"});
    auto first = w.run(connect_peer(a, addr_of(b)));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, Kind::Connect);
    EXPECT_EQ(w.hub->dial_attempts(key), 1u);
    // Checks both ends of the hold: straight after the failure and one millisecond before it runs
    // out. For the 3 s setting that is at 0 and 2,999 ms, and the dial at 3,000 ms goes out.
    for (auto step : {std::uint64_t{0}, c.held_ms - 1}) {
      w.clock->advance_millis(step);
      auto held = w.run(connect_peer(a, addr_of(b)));
      ASSERT_FALSE(held);
      EXPECT_EQ(held.error().kind, Kind::DialHeld);
      EXPECT_TRUE(dial_backoff_active(*a.shared(), key));
    }
    EXPECT_EQ(w.hub->dial_attempts(key), 1u);  // held dials send nothing
    // Clearing the fault must not lift the hold. Just the last millisecond on the clock does.
    w.hub->set_dial_failure(key, std::nullopt);
    w.clock->advance_millis(1);
    auto again = w.run(connect_peer(a, addr_of(b)));
    EXPECT_TRUE(again) << describe(again.error());
    EXPECT_EQ(w.hub->dial_attempts(key), 2u);
    // No entry for the key may stay behind after a dial that worked.
    EXPECT_TRUE(a.shared()->failed_dials.empty());
  }
}

TEST_F(PeerLayer, FailuresThatLeaveNoHold) {
  auto options = fast_options();
  // Keeps the wait for the stalled handshake below short.
  options.connect_timeout = 100ms;
  auto a = w.bind(52, policy, options);
  // A target with only a relay URL.
  auto relay_only = *peer_addr_with_relay(peer_addr_new(key_of(53)), "https://relay.test:9");
  w.hub->set_dial_failure(key_of(53),
                          quic::TransportError{quic::TransportErrc::Unreachable, 0, {}});
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(w.run(connect_peer(a, relay_only)).error().kind, Kind::Connect);
  // Two attempts seen by the hub prove that the second dial really went out. The error kind alone
  // shows that it was not answered with DialHeld.
  EXPECT_EQ(w.hub->dial_attempts(key_of(53)), 2u);
  // A connect that times out.
  auto stalled = w.bind(54, b_policy);
  w.hub->set_handshake_stalls(stalled.quic().public_key(), true);
  EXPECT_EQ(w.run(connect_peer(a, addr_of(stalled))).error().kind, Kind::TimedOut);
  EXPECT_FALSE(dial_backoff_active(*a.shared(), stalled.quic().public_key()));
  // A peer that answers the handshake by closing it with another of its codes (5: the request
  // slot of our key is still held by an earlier connection): reachable, so not held.
  auto busy = w.bind(59, b_policy);
  const auto busy_key = busy.quic().public_key();
  w.hub->set_dial_failure(busy_key,
                          quic::TransportError{quic::TransportErrc::Refused, kCloseTimedOut, {}});
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(w.run(connect_peer(a, addr_of(busy))).error().kind, Kind::Connect);
  EXPECT_EQ(w.hub->dial_attempts(busy_key), 2u);
  EXPECT_FALSE(dial_backoff_active(*a.shared(), busy_key));
  // The peer's admission refusing us (code 3 in the handshake).
  auto refusing = w.bind(55, std::make_shared<TablePolicy>(PeerAdmission::Refuse));
  EXPECT_EQ(w.run(connect_peer(a, addr_of(refusing))).error().kind, Kind::Refused);
  EXPECT_FALSE(dial_backoff_active(*a.shared(), refusing.quic().public_key()));
  // The refusal happened in the handshake hook, so it is counted there and under neither of the
  // accept counters.
  EXPECT_EQ(counter(refusing, &TransportCounters::hook_refusals), 1u);
  EXPECT_EQ(counter(refusing, &TransportCounters::accept_refusals), 0u);
  EXPECT_EQ(counter(refusing, &TransportCounters::accept_failures), 0u);
}

TEST_F(PeerLayer, APeerWithAnotherKeyIsClosedWithCodeTwoAndHeld) {
  auto a = w.bind(56, policy);
  auto raw = w.bind_raw(57);
  // The handshake will show another key than the one dialled, as if a different peer answered at
  // that address.
  w.hub->set_shown_key(raw.public_key(), key_of(58));
  auto peer = w.rt.spawn<std::optional<quic::CloseReason>>("peer", scripted_acceptor(raw, {}));
  auto r = w.run(connect_peer(a, addr_of(raw)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NetError::protocol("peer key differs from the dialled key"));
  auto how = *peer.join_blocking();
  ASSERT_TRUE(how);
  EXPECT_EQ(how->code, 2u);
  // Unlike a refusal or a time-out, a wrong key does leave a hold, under the key that was dialled.
  EXPECT_EQ(w.run(connect_peer(a, addr_of(raw))).error().kind, Kind::DialHeld);
}

TEST_F(PeerLayer, NothingIsDialledForABadKeyOrAPeerWeDoNotAdmit) {
  auto a = w.bind(60, policy);
  auto b = w.bind(61, b_policy);
  PublicKey small{};
  small[0] = 1;
  // The target has a usable direct address, so the key is the sole reason for the failure.
  EXPECT_EQ(w.run(connect_peer(a, peer_addr_with_direct(peer_addr_new(small),
                                                        b.quic().local_addresses().front())))
                .error()
                .kind,
            Kind::InvalidPeerKey);
  EXPECT_EQ(w.hub->dial_attempts(small), 0u);
  // It is the dialler's own policy that stops the dial here. A peer that may only send requests is
  // not opened as a full connection either.
  for (auto admission : {PeerAdmission::RequestOnly, PeerAdmission::Refuse}) {
    policy->set(b.quic().public_key(), admission);
    EXPECT_EQ(w.run(open_connection(a, addr_of(b))).error().kind, Kind::Refused);
  }
  EXPECT_EQ(w.hub->dial_attempts(b.quic().public_key()), 0u);
}

// ---------------------------------------------------------------------------------------------
// Accepting and requests

TEST_F(PeerLayer, ARequestOnlyPeerDeliversOneFrame) {
  auto a = w.bind(70, policy);
  auto b = w.bind(71, b_policy);
  b_policy->set(a.quic().public_key(), PeerAdmission::RequestOnly);
  const auto payload = pattern(100, 5);
  // The send succeeds before anyone takes the item: it is enough that the request has a place in
  // the accept queue.
  auto sent = w.run(send_request(a, addr_of(b), payload));
  EXPECT_TRUE(sent.has_value()) << (sent.failed() ? describe(sent.error()) : "timed out");
  auto item = w.run(endpoint_accept(b));
  ASSERT_TRUE(item && std::holds_alternative<AcceptedRequest>(*item));
  const auto& req = std::get<AcceptedRequest>(*item);
  EXPECT_EQ(req.peer_key, a.quic().public_key());
  EXPECT_EQ(req.payload, payload);
  EXPECT_EQ(counter(b, &TransportCounters::requests_received), 1u);
  // A request is counted as a request alone. The connection that carried it is not an accepted
  // connection.
  EXPECT_EQ(counter(b, &TransportCounters::connections_accepted), 0u);
}

TEST_F(PeerLayer, RequestsThatFail) {
  auto b = w.bind(72, b_policy);
  auto admitted = w.bind(73, policy);  // admitted, but sends a request instead of a Hello
  auto refused = w.bind(74, policy);
  auto silent = w.bind_raw(75);
  b_policy->set(refused.quic().public_key(), PeerAdmission::Refuse);
  b_policy->set(silent.public_key(), PeerAdmission::RequestOnly);

  auto as_admitted = w.run(send_request(admitted, addr_of(b), pattern(100, 1)));
  ASSERT_TRUE(as_admitted.failed());
  // An admitted peer's first frame is read as a Hello. The request's bytes do not decode as one,
  // so the connection is closed and the sender learns that its request was not taken.
  EXPECT_EQ(as_admitted.error().kind, Kind::ControlClosed);
  auto as_refused = w.run(send_request(refused, addr_of(b), pattern(100, 1)));
  ASSERT_TRUE(as_refused.failed());
  EXPECT_EQ(as_refused.error().kind, Kind::Refused);
  auto how = w.run(scripted_dialler(silent, addr_of(b), {}));  // opens a stream, sends nothing
  ASSERT_TRUE(how);
  EXPECT_EQ(how->code, 5u);
  // The admitted sender and the silent one. The refused peer was stopped in the handshake and
  // counts as a hook refusal instead.
  EXPECT_EQ(counter(b, &TransportCounters::accept_failures), 2u);
  EXPECT_EQ(counter(b, &TransportCounters::hook_refusals), 1u);
  EXPECT_EQ(counter(b, &TransportCounters::requests_received), 0u);
  EXPECT_EQ(w.run(b.accepted()->lock())->len(), 0u);
}

TEST_F(PeerLayer, TheSixtyFifthItemWaitsForRoom) {
  auto b = w.bind(80, std::make_shared<TablePolicy>(PeerAdmission::RequestOnly));
  std::vector<rt::TaskHandle<Timed<Done>>> senders;
  // With a queue of 64 the seeds run from 100 to 164, which still fits the 8-bit counter. A larger
  // queue could make it wrap and the loop run on.
  for (std::uint8_t k = 100; k < 100 + kAcceptedQueue + 1; ++k) {
    auto a = w.bind(k, policy);
    senders.push_back(w.rt.spawn<Timed<Done>>("send", send_request(a, addr_of(b), Bytes{k})));
  }
  // A request is counted when it has been read, before it has a place in the queue. So the count
  // reaches the queue's size plus one although the last sender is still waiting.
  ASSERT_TRUE(eventually(
      [&] { return counter(b, &TransportCounters::requests_received) == kAcceptedQueue + 1; }));
  auto finished = [&] {
    std::size_t done = 0;
    for (auto& s : senders) done += s.is_finished();
    return done;
  };
  EXPECT_TRUE(eventually([&] { return finished() == kAcceptedQueue; }));
  // Gives the last sender time to finish wrongly. Without the pause the check below could pass
  // just because it ran early.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(finished(), kAcceptedQueue);  // the last one is held open until the queue has room
  auto first = w.run(endpoint_accept(b));
  ASSERT_TRUE(first);
  for (auto& s : senders) EXPECT_TRUE(s.join_blocking()->has_value());
  // Starts at 1 for the item taken above. Closing the endpoint ends the queue, so the loop stops
  // after the items that are left.
  std::size_t taken = 1;
  w.run(close_endpoint(b));
  while (w.run(endpoint_accept(b))) ++taken;
  EXPECT_EQ(taken, kAcceptedQueue + 1);
}

TEST_F(PeerLayer, AClosedQueueClosesWhatItCannotTake) {
  auto a = w.bind(81, policy);
  auto requester = w.bind(82, policy);
  auto b = w.bind(83, b_policy);
  b_policy->set(requester.quic().public_key(), PeerAdmission::RequestOnly);
  // Taken now, because the endpoint handle is dropped below and could not be asked for its address
  // afterwards.
  auto target = addr_of(b);
  // Nobody takes items any more: the endpoint's receiving end is gone, its transport runs on.
  w.raw.push_back(b.quic());
  // Removes the World's handle to `b`, which works because `b` was bound last. With the local
  // handle emptied too, the receiving end of the queue goes away, while the transport handle
  // stored above keeps the connection side running.
  w.endpoints.pop_back();
  b = Endpoint();
  auto verdict = w.run(send_request(requester, target, pattern(100, 2)));
  ASSERT_TRUE(verdict.failed());
  EXPECT_EQ(verdict.error().kind, Kind::ControlClosed);  // code 5, never 4 for a lost request
  auto c = w.run(open_connection(a, target));
  // The dial itself succeeds: the Hello exchange is over before the acceptor finds that it cannot
  // hand the connection on.
  ASSERT_TRUE(c) << describe(c.error());
  EXPECT_TRUE(w.run(wait_closed(*c, in(3s))));
  // The peer sends a Close notice and then closes with code 0; the dialler answers the notice by
  // closing with code 0 too, so whichever close comes first carries 0.
  const auto reason = c->quic().close_reason();
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->code, 0u);
}

TEST_F(PeerLayer, OneRequestHandlerPerKey) {
  auto a = w.bind(84, policy);
  // The second connection of the key is refused with 5, as its own request time-out would close
  // it: a close seen before half of that time-out has passed since the second dial began is the
  // refusal, however slowly a loaded machine runs up to it.
  constexpr auto kRequestTimeout = 10s;
  auto options = fast_options();
  options.request_timeout = kRequestTimeout;
  auto b = w.bind(85, std::make_shared<TablePolicy>(PeerAdmission::RequestOnly), options);
  // Connects without opening a stream, so the handler of this key sits waiting for a request and
  // keeps the key's slot.
  auto first = w.run(connect_peer(a, addr_of(b)));
  ASSERT_TRUE(first);
  // Fixed before the second dial begins, at half the request time-out. A close by the second
  // connection's own time-out would come later and fail the check.
  const Deadline refused_by = in(kRequestTimeout / 2);
  auto second = w.run(connect_peer(a, addr_of(b)));
  ASSERT_TRUE(second);
  auto closed = w.run(second->closed(refused_by));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 5u);
  EXPECT_FALSE(first->close_reason());  // the first request's handler still holds it
  auto first_end = w.run(first->closed(in(3 * kRequestTimeout)));
  ASSERT_TRUE(first_end);
  EXPECT_EQ(first_end->code, 5u);  // its own request time-out
}

// A member the peer does not know yet dials in full (its Hello is read as its one request, and
// the stream's stop ends the dial), then sends a request at once (an archive proof): the request
// is taken, never closed with 5 because the first handler still held the key's slot.
TEST_F(PeerLayer, ARequestRightAfterAFailedFullDialIsTaken) {
  auto a = w.bind(90, policy);
  auto b = w.bind(91, std::make_shared<TablePolicy>(PeerAdmission::RequestOnly));
  // Repeated because the fault it guards against is a race: the new request against the first
  // handler giving its slot back.
  for (std::uint8_t i = 0; i < 100; ++i) {
    ASSERT_FALSE(w.run(open_connection(a, addr_of(b)))) << int(i);
    auto sent = w.run(send_request(a, addr_of(b), Bytes{i}));
    ASSERT_TRUE(sent.has_value()) << int(i) << ": "
                                  << (sent.failed() ? describe(sent.error()) : "timed out");
    // Each round leaves two items: the Hello taken as a request, and the request itself. They must
    // be drained here, or a queue of 64 would be full after 32 rounds and the senders would hang.
    for (int taken = 0; taken < 2; ++taken) {
      auto item = w.run(endpoint_accept(b));
      ASSERT_TRUE(item && std::holds_alternative<AcceptedRequest>(*item));
    }
  }
  EXPECT_EQ(counter(b, &TransportCounters::accept_failures), 0u);
}

asio::awaitable<quic::Result<quic::Connection>> raw_connect(quic::Endpoint self, PeerAddr target) {
  co_return co_await self.connect(*peer_addr_to_endpoint_addr(target), std::string(quic::kPeerAlpn),
                                  in(1s));
}

TEST_F(PeerLayer, AtMostSixtyFourHandshakesWait) {
  auto options = fast_options();
  options.connect_timeout = 500ms;
  auto b = w.bind(86, b_policy, options);
  // No handshake with `b` can finish, so each dial it takes on keeps its place until a time-out.
  w.hub->set_handshake_stalls(b.quic().public_key(), true);
  auto raw = w.bind_raw(87);
  std::vector<rt::TaskHandle<quic::Result<quic::Connection>>> dials;
  for (std::size_t i = 0; i < kHandshakeLimit + 1; ++i)
    dials.push_back(
        w.rt.spawn<quic::Result<quic::Connection>>("dial", raw_connect(raw, addr_of(b))));
  std::size_t refused = 0, timed_out = 0;
  for (auto& d : dials) {
    auto r = *d.join_blocking();
    ASSERT_FALSE(r);
    // Adds a bool, so each dial counts at most once on either line. The sums below then show that
    // every dial ended in one of these two ways.
    refused += r.error().errc == quic::TransportErrc::Refused;
    timed_out += r.error().errc == quic::TransportErrc::TimedOut;
  }
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(timed_out, kHandshakeLimit);
  // The dial turned away for lack of room counts as a failure as well, hence one more than the
  // limit.
  EXPECT_TRUE(eventually(
      [&] { return counter(b, &TransportCounters::accept_failures) == kHandshakeLimit + 1; }));
}

// Closing does not throw away what was already received: queued items can still be taken, and only
// then does the queue report its end.
TEST_F(PeerLayer, ClosingTheEndpointEndsTheQueueAfterItsItems) {
  auto a = w.bind(88, policy);
  auto b = w.bind(89, std::make_shared<TablePolicy>(PeerAdmission::RequestOnly));
  EXPECT_TRUE(w.run(send_request(a, addr_of(b), Bytes{1, 2, 3})).has_value());
  w.run(close_endpoint(b));
  auto item = w.run(endpoint_accept(b));
  ASSERT_TRUE(item);
  EXPECT_EQ(std::get<AcceptedRequest>(*item).payload, (Bytes{1, 2, 3}));
  EXPECT_FALSE(w.run(endpoint_accept(b)));
  EXPECT_TRUE(b.accept_task().is_finished());
}

TEST_F(PeerLayer, OwnAddressAndOnlineState) {
  auto options = fast_options();
  options.relays = {{"https://relay.test:7", std::string("tok")}};
  auto b = w.bind(90, b_policy, options);
  auto own = endpoint_own_addr(b);
  EXPECT_EQ(own.peer_key, b.quic().public_key());
  EXPECT_EQ(peer_addr_relay_text(own), std::optional<std::string>("https://relay.test:7"));
  EXPECT_EQ(own.direct, b.quic().local_addresses());
  EXPECT_TRUE(w.run(wait_online(b, in(1s))));

  const auto key = b.quic().public_key();
  w.hub->set_relay_states(key, {{"https://relay.test:7", quic::RelayStatus::Connecting}});
  EXPECT_FALSE(w.run(wait_online(b, in(50ms))));
  // Starts waiting while the relay is still connecting, so the wait has to react to the change of
  // state and not just look once.
  auto waiting = w.rt.spawn<bool>("online", wait_online(b, in(3s)));
  w.hub->set_relay_states(key, {{"https://relay.test:7", quic::RelayStatus::Connected}});
  EXPECT_TRUE(*waiting.join_blocking());

  auto no_relays = w.bind(91, b_policy);
  EXPECT_FALSE(peer_addr_relay_text(endpoint_own_addr(no_relays)));
  // Without a relay there is nothing to come online, so the wait runs to its deadline.
  EXPECT_FALSE(w.run(wait_online(no_relays, in(50ms))));
}

TEST(OwnAddress, SixteenDirectAddressesLoopbackLast) {
  // The loopback address stands first and the relays at both ends, so the expected result cannot
  // come from keeping the given order.
  std::vector<quic::TransportAddr> set;
  set.push_back(
      {quic::TransportAddr::Kind::Ip, udp::endpoint(asio::ip::make_address("127.0.0.1"), 9), {}});
  set.push_back({quic::TransportAddr::Kind::Relay, {}, "https://first.test"});
  for (std::uint16_t i = 1; i <= 17; ++i)
    set.push_back(
        {quic::TransportAddr::Kind::Ip, udp::endpoint(asio::ip::make_address("192.0.2.1"), i), {}});
  set.push_back({quic::TransportAddr::Kind::Relay, {}, "https://second.test"});
  auto own = own_addr_from(key_of(1), set);
  EXPECT_EQ(own.peer_key, key_of(1));
  // Of several relay addresses the last one is used.
  EXPECT_EQ(peer_addr_relay_text(own), std::optional<std::string>("https://second.test"));
  ASSERT_EQ(own.direct.size(), kOwnDirectAddresses);
  EXPECT_EQ(own.direct.front().port(), 1);
  EXPECT_EQ(own.direct.back().port(), 16);  // the loopback address and the 17th did not fit

  // Leaves the loopback address, the first relay and ports 1 to 3. With room for all four direct
  // addresses the loopback one is kept, but moved to the end.
  set.resize(5);
  own = own_addr_from(key_of(1), set);
  ASSERT_EQ(own.direct.size(), 4u);
  EXPECT_TRUE(own.direct.back().address().is_loopback());
}

// A bare peer that completes the Hello and then never reads again, while the accepting side tries
// to close with a notice. Reports the close as this peer sees it.
asio::awaitable<std::optional<quic::CloseReason>> deaf_after_hello(quic::Endpoint self, Endpoint b,
                                                                   testing::MemoryHub* hub) {
  auto c = co_await self.connect(*peer_addr_to_endpoint_addr(addr_of(b)),
                                 std::string(quic::kPeerAlpn), in(2s));
  if (!c) co_return std::nullopt;
  auto st = co_await c->open_bi(in(2s));
  auto send = send_half_new(std::move(st->send), FrameLimit::Control);
  auto recv = recv_half_new(std::move(st->recv), FrameLimit::Control);
  const auto hello = proto::control_hello(0);
  (void)co_await send_control_message(send, hello, in(2s));
  (void)co_await read_control(&recv, in(2s));
  auto item = co_await endpoint_accept(b);
  if (!item) co_return std::nullopt;
  // Set after the Hello exchange, which needs the normal capacity. A frame's header alone takes 4
  // bytes, so the Close cannot fit.
  hub->set_stream_capacity(3);  // less than a Close frame: the notice cannot go out whole
  co_await close_with_notice(std::get<Connection>(*item), 0);
  auto r = co_await c->closed(in(2s));
  if (!r) co_return std::nullopt;
  co_return *r;
}

TEST_F(PeerLayer, CloseWithNoticeClosesAPeerThatNoLongerReads) {
  auto b = w.bind(92, b_policy);
  // Measured on the real clock and from before the dial, so the span includes the connection
  // set-up. The upper bound therefore leaves room above the notice's own limit.
  const auto started = std::chrono::steady_clock::now();
  auto how = w.run(deaf_after_hello(w.bind_raw(93), b, w.hub.get()));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(how);
  EXPECT_EQ(how->code, 0u);
  EXPECT_GE(took, fast_options().handshake_timeout);  // the notice waited its bound, no longer
  EXPECT_LT(took, 2s);
}

TEST_F(PeerLayer, SettingsTheTransportRefuses) {
  auto options = fast_options();
  options.relays = {{"wss://relay.test:7", std::nullopt}};  // a URL, but no relay of ours
  auto r = w.run(bind_endpoint(options, seed(94), b_policy, w.environment()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NetError::config("relay URL"));
  // Kept alive to the end of the test, so its address is still in use when the second bind asks
  // for it.
  auto taken = w.bind(95, b_policy);
  options = fast_options();
  // Replaces the address alone; the kind of binding stays as fast_options() sets it.
  options.bind.address = taken.quic().local_addresses().front();
  auto again = w.run(bind_endpoint(options, seed(96), b_policy, w.environment()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Kind::Bind);
}

}  // namespace
}  // namespace vantrel::net
