// The peer layer over the QUIC transport on loopback: 1 MiB frames on one data stream beside the
// bare seam stream of the same connection, and open_connection (connect, key check, Hello)
// beside a bare seam connect.

#include "vantrel/runtime/asio.hpp"

#include <benchmark/benchmark.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vantrel/net/endpoint.hpp"
#include "vantrel/runtime/bridge.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::net;
using namespace std::chrono_literals;

// Runs two endpoints in one process and times the peer layer against the QUIC seam below it. Pair
// binds both, connects them and keeps the two ends of one connection. The throughput benchmarks
// spawn a receiver on one end and send from the other, while the connection benchmarks use only
// the endpoints and open a new connection per iteration. The benchmark thread drives each
// operation by blocking in Pair::run as the runtime's workers carry the tasks. A failure inside a
// loop is reported through SkipWithError.
constexpr std::size_t kFrame = 1 << 20;
// With 1 MiB frames this makes 32 MiB, or 33,554,432 bytes, per iteration.
constexpr std::size_t kFrames = 32;

class AdmitAll final : public PeerPolicy {
 public:
  PeerAdmission admission(const PublicKey&) const override { return PeerAdmission::Admit; }
};

TransportOptions loopback() {
  auto o = transport_options_default();
  // Port 0 lets the system choose a free port, so several endpoints can share the loopback
  // address.
  o.bind = {BindAddress::Kind::Address, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  return o;
}

// Different bytes give different seeds: Pair takes 1 and 2, and the bare server takes 3.
std::array<std::uint8_t, 32> seed(std::uint8_t b) {
  std::array<std::uint8_t, 32> s{};
  s.fill(b);
  return s;
}

struct Pair {
  // Declared first and so destroyed last, after the endpoints and connections that work on it.
  rt::Runtime runtime{rt::workers(2)};
  Endpoint a, b;
  Connection ab, ba;

  template <class T>
  T run(asio::awaitable<T> op) {
    return rt::block_on(runtime.handle(), std::move(op));
  }
  // Works through a pointer to a Pair still under construction. That holds because the constructor
  // blocks in run until this coroutine has finished.
  static asio::awaitable<bool> setup(Pair* p) {
    auto policy = std::make_shared<AdmitAll>();
    auto a = co_await bind_endpoint(loopback(), seed(1), policy);
    auto b = co_await bind_endpoint(loopback(), seed(2), policy);
    if (!a || !b) co_return false;
    p->a = *a;
    p->b = *b;
    // The open is awaited to its end before anything accepts on the other side, so it must be able
    // to complete without a waiting endpoint_accept.
    auto c = co_await open_connection(p->a, endpoint_own_addr(p->b));
    auto item = co_await endpoint_accept(p->b);
    if (!c || !item) co_return false;
    p->ab = *c;
    // std::get throws if the accepted item is something other than a connection.
    p->ba = std::get<Connection>(*item);
    co_return true;
  }
  Pair() {
    if (!run(setup(this))) std::abort();
  }
  ~Pair() {
    // run needs a live runtime, so the closing is done here, before any member is destroyed.
    run(close_endpoint(a));
    run(close_endpoint(b));
  }
};

asio::awaitable<std::size_t> receive_frames(Connection c) {
  auto st = co_await accept_data_stream(c);
  std::size_t got = 0;
  if (!st) co_return got;
  for (;;) {
    auto f = co_await recv_frame(st->recv);
    // An error and the end of the stream both return the count so far; the caller notices a broken
    // transfer by the missing bytes.
    if (!f.has_value() || !*f) co_return got;
    got += (*f)->size();
  }
}

// The payload is shared by pointer, so the coroutine keeps it alive without copying 1 MiB.
asio::awaitable<bool> send_frames(Connection c, std::shared_ptr<const Bytes> payload) {
  auto st = co_await open_stream(c);
  if (!st) co_return false;
  for (std::size_t i = 0; i < kFrames; ++i) {
    if (!(co_await send_frame(st->send, *payload)).has_value()) co_return false;
  }
  // Finishing the stream is what lets the receiver's loop see the end and return its total.
  co_return stream_finish(*st).has_value();
}

asio::awaitable<std::size_t> receive_raw(quic::Connection c) {
  auto st = co_await c.accept_bi();
  std::size_t got = 0;
  if (!st) co_return got;
  std::vector<std::uint8_t> buf(kFrameReadBuffer);
  for (;;) {
    // A read may return any part of the data, so the bytes are added up until a read of 0 marks
    // the end.
    auto n = co_await st->recv.read(buf);
    if (!n || *n == 0) co_return got;
    got += *n;
  }
}

asio::awaitable<bool> send_raw(quic::Connection c, std::shared_ptr<const Bytes> payload) {
  auto st = co_await c.open_bi();
  if (!st) co_return false;
  for (std::size_t i = 0; i < kFrames; ++i) {
    if (!co_await st->send.write_all(*payload)) co_return false;
  }
  co_return st->send.finish().has_value();
}

void BM_FramesOnDataStream(benchmark::State& state) {
  Pair p;
  auto payload = std::make_shared<const Bytes>(kFrame, 0x5a);
  for (auto _ : state) {
    // The receiver is started first and runs as a task of its own, because this thread is blocked
    // while sending.
    auto rx = p.runtime.spawn<std::size_t>("rx", receive_frames(p.ba));
    if (!p.run(send_frames(p.ab, payload))) state.SkipWithError("send failed");
    // Joining inside the loop makes the time cover the arrival of all 32 frames, not just handing
    // them to the transport.
    if (*rx.join_blocking() != kFrame * kFrames) state.SkipWithError("short");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame * kFrames));
}
BENCHMARK(BM_FramesOnDataStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_RawSeamStream(benchmark::State& state) {
  Pair p;
  auto payload = std::make_shared<const Bytes>(kFrame, 0x5a);
  for (auto _ : state) {
    // Uses the QUIC connection beneath an identical Pair, so the difference from the benchmark
    // above is the framing.
    auto rx = p.runtime.spawn<std::size_t>("rx", receive_raw(p.ba.quic()));
    if (!p.run(send_raw(p.ab.quic(), payload))) state.SkipWithError("send failed");
    if (*rx.join_blocking() != kFrame * kFrames) state.SkipWithError("short");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame * kFrames));
}
BENCHMARK(BM_RawSeamStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

asio::awaitable<bool> open_and_close(Endpoint a, Endpoint b) {
  auto c = co_await open_connection(a, endpoint_own_addr(b));
  if (!c) co_return false;
  // Takes the accepted item as well, so that none are left over from one iteration to the next.
  auto item = co_await endpoint_accept(b);
  co_await close_with_notice(*c, 0);
  co_return item.has_value();
}

void BM_OpenConnection(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    if (!p.run(open_and_close(p.a, p.b))) state.SkipWithError("open failed");
  }
}
BENCHMARK(BM_OpenConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

asio::awaitable<bool> open_only(Endpoint a, Endpoint b) {
  auto c = co_await open_connection(a, endpoint_own_addr(b));
  if (!c) co_return false;
  // Closes on the QUIC connection directly, without the notice that open_and_close sends and waits
  // for.
  c->quic().close(0);
  co_return true;
}

// open_connection alone: the peer's handler runs on, its item is taken by nobody.
void BM_OpenConnectionOnly(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    if (!p.run(open_only(p.a, p.b))) state.SkipWithError("open failed");
  }
}
BENCHMARK(BM_OpenConnectionOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

asio::awaitable<bool> connect_only(Endpoint a, Endpoint b) {
  auto c = co_await connect_peer(a, endpoint_own_addr(b));
  if (!c) co_return false;
  c->close(0);
  co_return true;
}

// connect_peer alone (the hold, the key check, the connect, the dialled-key check).
void BM_ConnectPeer(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    if (!p.run(connect_only(p.a, p.b))) state.SkipWithError("connect failed");
  }
}
BENCHMARK(BM_ConnectPeer)->Unit(benchmark::kMicrosecond)->UseRealTime();

asio::awaitable<bool> ping(Connection c, std::uint64_t nonce) {
  // Registered before the ping goes out, since the answer could otherwise arrive with nobody
  // expecting it.
  auto pong = c.expect_pong(nonce);
  const proto::ControlMessage message{proto::ControlPing{nonce}};
  if (!(co_await send_control_timed(c, message, deadline_after(10s))).has_value()) co_return false;
  co_return (co_await pong.recv()).has_value();
}

// One message round trip on an open connection: the yardstick for open_connection's Hello.
void BM_ControlRoundTrip(benchmark::State& state) {
  Pair p;
  std::uint64_t nonce = 0;
  for (auto _ : state) {
    // The nonce starts at 1 and is new each round, so a late pong cannot pass for the current one.
    if (!p.run(ping(p.ab, ++nonce))) state.SkipWithError("no pong");
  }
}
BENCHMARK(BM_ControlRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

asio::awaitable<void> take_all(quic::Endpoint e) {
  for (;;) {
    auto in = co_await e.accept();
    // Accepting yields nothing once the endpoint is closed, which ends the task.
    if (!in) co_return;
    // The dialler closes: closing here could overtake the handshake's last message.
    (void)co_await in->accept(deadline_after(10s));
  }
}

asio::awaitable<bool> bare_connect(quic::Endpoint a, quic::EndpointAddr target) {
  auto c = co_await a.connect(target, std::string(quic::kPeerAlpn), deadline_after(10s));
  if (!c) co_return false;
  c->close(0);
  co_return true;
}

void BM_BareSeamConnect(benchmark::State& state) {
  Pair p;
  quic::TransportConfig config;
  config.secret_key = seed(3);
  config.binding = quic::TransportConfig::Binding::Address;
  config.bind_address = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto server = quic::bind_endpoint(p.runtime.handle().io_context().get_executor(), config);
  if (!server) {
    state.SkipWithError("bind failed");
    return;
  }
  auto taking = p.runtime.spawn<void>("take", take_all(*server));
  // The server was bound to port 0, so its real address has to be asked for after the bind.
  const quic::EndpointAddr target{server->public_key(), std::nullopt, server->local_addresses()};
  for (auto _ : state) {
    if (!p.run(bare_connect(p.a.quic(), target))) state.SkipWithError("connect failed");
  }
  // Closed while the runtime still runs, which also ends the accepting task.
  p.run(server->close());
}
BENCHMARK(BM_BareSeamConnect)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
