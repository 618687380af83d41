// What every implementation of the transport seam promises, run against the QUIC transport on
// loopback and against the in-memory twin.

#include "vantrel/runtime/asio.hpp"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <thread>

#include "quic_test_runtime.hpp"
#include "vantrel/net/detail/watch_core.hpp"
#include "vantrel/net/quic_transport.hpp"
#include "vantrel/testing/memory_transport.hpp"

namespace vantrel::net::quic {
namespace {

using namespace std::chrono_literals;
using test::later;
using test::Later;
using udp = asio::ip::udp;

std::array<std::uint8_t, 32> seed(std::uint8_t b) {
  std::array<std::uint8_t, 32> s{};
  s.fill(b);
  return s;
}
Deadline in(std::chrono::milliseconds d) { return Clock::now() + d; }

TransportConfig loopback(std::uint8_t key) {
  TransportConfig c;
  c.secret_key = seed(key);
  c.binding = TransportConfig::Binding::Address;
  c.bind_address = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  return c;
}

// Two promises the QUIC transport keeps only in part (ngtcp2 0.12 reports a peer's STOP_SENDING
// without its code until the stream closes, and the transport sends no close reason text); the
// cases check them where they are kept.
struct QuicSeam {
  static constexpr bool kStopCodeOnWrite = false;
  static constexpr bool kCloseReasonText = false;
  test::Runtime rt;
  Result<Endpoint> bind(TransportConfig c) { return bind_endpoint(rt.ex(), std::move(c)); }
};

struct MemorySeam {
  static constexpr bool kStopCodeOnWrite = true;
  static constexpr bool kCloseReasonText = true;
  test::Runtime rt;
  testing::MemoryHub hub{rt.ex()};
  Result<Endpoint> bind(TransportConfig c) { return hub.bind(std::move(c)); }
};

Bytes pattern(std::size_t n, std::uint8_t salt) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + salt);
  return b;
}

asio::awaitable<Result<void>> write_and_finish(SendStream s, Bytes data) {
  auto w = co_await s.write_all(data, in(10000ms));
  if (!w) co_return w;
  co_return s.finish();
}

asio::awaitable<Result<Bytes>> read_to_end(RecvStream& r) {
  Bytes got, buf(7000);
  for (;;) {
    auto n = co_await r.read(buf, in(10000ms));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return got;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

asio::awaitable<Result<Connection>> accept_one(Endpoint e) {
  auto incoming = co_await e.accept();
  if (!incoming) co_return std::unexpected(TransportError{TransportErrc::Closed, 0, {}});
  co_return co_await incoming->accept(in(10000ms));
}

template <class Seam>
class SeamContract : public ::testing::Test {
 protected:
  Seam seam;
  Endpoint server, client;
  Connection c, s;  // the dialler's and the acceptor's side

  void SetUp() override { bind_pair(loopback(2)); }
  void TearDown() override {
    if (server) seam.rt.run(server.close());
    if (client) seam.rt.run(client.close());
  }
  void bind_pair(TransportConfig server_config) {
    auto se = seam.bind(std::move(server_config));
    auto ce = seam.bind(loopback(1));
    ASSERT_TRUE(se && ce);
    server = *se;
    client = *ce;
  }
  EndpointAddr server_addr() const {
    return {server.public_key(), std::nullopt, server.local_addresses()};
  }
  Result<Connection> dial(std::string alpn = std::string(kPeerAlpn)) {
    auto accepted = later(seam.rt.ex(), accept_one(server));
    auto r = seam.rt.run(client.connect(server_addr(), std::move(alpn), in(10000ms)));
    if (!r) return r;  // the acceptor's wait ends when its endpoint closes
    auto a = seam.rt.run(accepted.wait());
    if (a) {
      c = *r;
      s = *a;
    }
    return r;
  }
  void connect() {
    auto r = dial();
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_TRUE(s);
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return seam.rt.run(std::move(a));
  }
};

using Seams = ::testing::Types<QuicSeam, MemorySeam>;
class SeamNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, QuicSeam> ? "Quic" : "Memory";
  }
};
TYPED_TEST_SUITE(SeamContract, Seams, SeamNames);

TYPED_TEST(SeamContract, KeysAndAlpnOfBothSides) {
  this->connect();
  EXPECT_EQ(this->c.peer_key(), public_key_of(seed(2)));
  EXPECT_EQ(this->s.peer_key(), public_key_of(seed(1)));
  EXPECT_EQ(this->c.alpn(), "vantrel/1");
  EXPECT_EQ(this->c.remote_address(), this->server.local_addresses().front());
}

asio::awaitable<bool> both_ways(asio::any_io_executor ex, Connection c, Connection s,
                                std::size_t up, std::size_t down) {
  auto st = co_await c.open_bi(in(5000ms));
  if (!st) co_return false;
  auto uploading = later(ex, write_and_finish(std::move(st->send), pattern(up, 1)));
  auto peer = co_await s.accept_bi(in(5000ms));
  if (!peer) co_return false;
  auto downloading = later(ex, write_and_finish(std::move(peer->send), pattern(down, 2)));
  auto got_up = co_await read_to_end(peer->recv);
  auto got_down = co_await read_to_end(st->recv);
  const bool sent =
      (co_await uploading.wait()).has_value() && (co_await downloading.wait()).has_value();
  co_return sent&& got_up&&* got_up == pattern(up, 1) && got_down&&* got_down == pattern(down, 2);
}

TYPED_TEST(SeamContract, StreamsCarryBytesExactlyBothWays) {
  this->connect();
  EXPECT_TRUE(this->run(both_ways(this->seam.rt.ex(), this->c, this->s, 700000, 300001)));
  // An empty stream: open, finish, the peer reads its end at once.
  EXPECT_TRUE(this->run(both_ways(this->seam.rt.ex(), this->c, this->s, 0, 1)));
}

asio::awaitable<std::vector<std::size_t>> write_sizes(Connection c, std::size_t total) {
  auto st = co_await c.open_bi(in(5000ms));
  std::vector<std::size_t> sizes;
  if (!st) co_return sizes;
  const Bytes big(total, 0x5a);
  auto empty = co_await st->send.write({}, in(1000ms));
  sizes.push_back(empty ? *empty : 99);
  auto n = co_await st->send.write(big, in(1000ms));
  sizes.push_back(n ? *n : 0);
  co_return sizes;
}

TYPED_TEST(SeamContract, WriteTakesSomeOfTheBytes) {
  this->connect();
  const std::size_t total = 8 << 20;
  auto sizes = this->run(write_sizes(this->c, total));
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], 0u);  // nothing to write: nothing written
  EXPECT_GE(sizes[1], 1u);
  EXPECT_LT(sizes[1], total);  // 8 MiB exceed every buffer and window: a partial write
}

struct EndResult {
  std::optional<TransportError> reader;
  std::optional<TransportError> writer;
};

asio::awaitable<EndResult> reset_and_stop(Connection c, Connection s) {
  EndResult out;
  // Reset: the reader sees the sender's code.
  auto st = co_await c.open_bi(in(5000ms));
  if (!st) co_return out;
  const Bytes some(100, 1);
  (void)co_await st->send.write_all(some, in(5000ms));
  auto peer = co_await s.accept_bi(in(5000ms));
  if (!peer) co_return out;
  st->send.reset(77);
  Bytes buf(4096);
  for (int i = 0; i < 100; ++i) {
    auto n = co_await peer->recv.read(buf, in(5000ms));
    if (!n) {
      out.reader = n.error();
      break;
    }
  }
  // Stop: the writer sees the reader's code.
  auto st2 = co_await c.open_bi(in(5000ms));
  if (!st2) co_return out;
  (void)co_await st2->send.write_all(some, in(5000ms));
  auto peer2 = co_await s.accept_bi(in(5000ms));
  if (!peer2) co_return out;
  peer2->recv.stop(55);
  const Bytes chunk(65536, 2);
  for (int i = 0; i < 1000; ++i) {
    auto w = co_await st2->send.write(chunk, in(5000ms));
    if (!w) {
      out.writer = w.error();
      break;
    }
  }
  co_return out;
}

TYPED_TEST(SeamContract, ResetAndStopCarryTheirCodes) {
  this->connect();
  auto r = this->run(reset_and_stop(this->c, this->s));
  ASSERT_TRUE(r.reader);
  EXPECT_EQ(r.reader->errc, TransportErrc::StreamReset);
  EXPECT_EQ(r.reader->code, 77u);
  ASSERT_TRUE(r.writer);
  EXPECT_EQ(r.writer->errc, TransportErrc::StreamStopped);
  if (TypeParam::kStopCodeOnWrite) {
    EXPECT_EQ(r.writer->code, 55u);
  }
}

asio::awaitable<Result<CloseReason>> closed_within(Connection c, std::chrono::milliseconds d) {
  co_return co_await c.closed(in(d));
}

TYPED_TEST(SeamContract, CloseCodeAndReasonReachThePeer) {
  this->connect();
  auto open = this->run(closed_within(this->s, 50ms));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().errc, TransportErrc::TimedOut);
  EXPECT_FALSE(this->s.close_reason());

  this->c.close(42, "bye");
  auto r = this->run(closed_within(this->s, 5000ms));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->kind, CloseReason::Kind::Application);
  EXPECT_TRUE(r->by_peer);
  EXPECT_EQ(r->code, 42u);
  if (TypeParam::kCloseReasonText) {
    EXPECT_EQ(r->reason, "bye");
  }
  ASSERT_TRUE(this->c.close_reason());
  EXPECT_FALSE(this->c.close_reason()->by_peer);
  // A closed connection opens no streams.
  auto st = this->run(this->c.open_bi(in(1000ms)));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().errc, TransportErrc::Closed);
}

asio::awaitable<std::pair<bool, Bytes>> cancelled_read(Connection c, Connection s) {
  auto st = co_await c.open_bi(in(5000ms));
  if (!st) co_return std::pair{false, Bytes{}};
  const Bytes first{1};
  (void)co_await st->send.write_all(first, in(5000ms));
  auto peer = co_await s.accept_bi(in(5000ms));
  if (!peer) co_return std::pair{false, Bytes{}};
  Bytes buf(100);
  auto a = co_await peer->recv.read(buf, in(5000ms));  // the first byte
  auto timed = co_await peer->recv.read(buf, in(30ms));
  const bool timed_out = a && *a == 1 && !timed && timed.error().errc == TransportErrc::TimedOut;
  const Bytes rest{2, 3, 4};
  (void)co_await write_and_finish(std::move(st->send), rest);
  auto got = co_await read_to_end(peer->recv);
  co_return std::pair{timed_out, got ? *got : Bytes{}};
}

TYPED_TEST(SeamContract, ATimedOutReadTakesNoBytes) {
  this->connect();
  auto [timed_out, rest] = this->run(cancelled_read(this->c, this->s));
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(rest, (Bytes{2, 3, 4}));
}

asio::awaitable<Result<std::size_t>> read_into(RecvStream* r, Bytes* buf) {
  co_return co_await r->read(*buf, in(30000ms));
}

// What `rt::cancellable` relies on: cancel() ends the read pending at that moment as timed out,
// and the bytes that arrive later are all still there.
TYPED_TEST(SeamContract, ACancelledReadEndsAsTimedOutAndTakesNothing) {
  this->connect();
  auto st = this->run(this->c.open_bi(in(5000ms)));
  ASSERT_TRUE(st);
  const Bytes first{1};
  ASSERT_TRUE(this->run(st->send.write_all(first, in(5000ms))));
  auto peer = this->run(this->s.accept_bi(in(5000ms)));
  ASSERT_TRUE(peer);
  Bytes buf(100);
  ASSERT_EQ(this->run(peer->recv.read(buf, in(5000ms))).value_or(0), 1u);
  auto pending = later(this->seam.rt.ex(), read_into(&peer->recv, &buf));
  // A cancel reaches only a read already waiting, so cancel until it ends: long before its
  // deadline.
  const auto start = Clock::now();
  while (!pending.done->get() && Clock::now() - start < 10s) {
    peer->recv.cancel();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(Clock::now() - start, 10s);
  auto cancelled = this->run(pending.wait());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().errc, TransportErrc::TimedOut);
  ASSERT_TRUE(this->run(write_and_finish(std::move(st->send), Bytes{2, 3, 4})));
  auto rest = this->run(read_to_end(peer->recv));
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, (Bytes{2, 3, 4}));
}

struct Pending {
  std::optional<TransportError> accept_bi;
  std::optional<TransportError> read;
  bool endpoint_accept_none = false;
};

asio::awaitable<Result<BiStream>> accept_forever(Connection s) { co_return co_await s.accept_bi(); }
asio::awaitable<Result<std::size_t>> read_forever(RecvStream r) {
  Bytes buf(10);
  co_return co_await r.read(buf);
}
asio::awaitable<bool> accept_ends(Endpoint e) { co_return !(co_await e.accept()).has_value(); }

asio::awaitable<Pending> close_ends_waits(asio::any_io_executor ex, Endpoint server, Connection c,
                                          Connection s) {
  Pending out;
  auto st = co_await c.open_bi(in(5000ms));
  if (!st) co_return out;
  const Bytes one{9};
  (void)co_await st->send.write_all(one, in(5000ms));
  auto peer = co_await s.accept_bi(in(5000ms));
  if (!peer) co_return out;
  Bytes buf(1);
  (void)co_await peer->recv.read(buf, in(5000ms));
  auto waiting_stream = later(ex, accept_forever(s));
  auto waiting_read = later(ex, read_forever(std::move(peer->recv)));
  auto waiting_accept = later(ex, accept_ends(server));
  co_await server.close();
  auto a = co_await waiting_stream.wait();
  auto r = co_await waiting_read.wait();
  if (!a) out.accept_bi = a.error();
  if (!r) out.read = r.error();
  out.endpoint_accept_none = co_await waiting_accept.wait();
  co_return out;
}

TYPED_TEST(SeamContract, ClosingTheEndpointEndsEveryWait) {
  this->connect();
  auto p = this->run(close_ends_waits(this->seam.rt.ex(), this->server, this->c, this->s));
  ASSERT_TRUE(p.accept_bi);
  EXPECT_EQ(p.accept_bi->errc, TransportErrc::Closed);
  ASSERT_TRUE(p.read);
  EXPECT_EQ(p.read->errc, TransportErrc::Closed);
  EXPECT_TRUE(p.endpoint_accept_none);
  // The peer sees the endpoint's close as an application close with code 0.
  auto r = this->run(closed_within(this->c, 5000ms));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, CloseReason::Kind::Application);
  EXPECT_EQ(r->code, 0u);
  this->server = Endpoint();
}

TYPED_TEST(SeamContract, AfterHandshakeHookRejectsWithItsCode) {
  this->seam.rt.run(this->server.close());
  this->seam.rt.run(this->client.close());
  auto config = loopback(2);
  std::atomic<int> asked{0};
  config.after_handshake = [&asked](const PublicKey& peer) -> std::optional<std::uint64_t> {
    ++asked;
    if (peer == public_key_of(seed(1))) return 3;
    return std::nullopt;
  };
  this->bind_pair(std::move(config));
  auto r = this->dial();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errc, TransportErrc::Refused);
  EXPECT_EQ(r.error().code, 3u);
  EXPECT_EQ(asked.load(), 1);
}

TYPED_TEST(SeamContract, AnotherApplicationProtocolIsNotAccepted) {
  auto r = this->dial("h3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errc, TransportErrc::Handshake);
}

}  // namespace
}  // namespace vantrel::net::quic
