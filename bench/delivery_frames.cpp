// Delivery frames under the exchange deadline over the QUIC transport on loopback, beside the same
// frames through the peer layer's own calls with a steady-clock deadline: a small frame answered
// by a small frame (one exchange step), and 1 MiB content chunks on one stream.

#include "vantrel/runtime/asio.hpp"

#include <benchmark/benchmark.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/net/quic_transport.hpp"
#include "vantrel/runtime/bridge.hpp"

namespace {

using namespace vantrel;
using namespace std::chrono_literals;
namespace quic = net::quic;

constexpr std::size_t kChunks = 32;

quic::TransportConfig loopback(std::uint8_t key) {
  quic::TransportConfig c;
  c.secret_key.fill(key);
  c.binding = quic::TransportConfig::Binding::Address;
  c.bind_address = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  return c;
}

net::Deadline soon() { return net::deadline_after(60s); }

rt::awaitable<quic::Result<quic::Connection>> accept_one(quic::Endpoint e) {
  auto incoming = co_await e.accept();
  if (!incoming) co_return std::unexpected(quic::TransportError{quic::TransportErrc::Closed, 0, {}});
  co_return co_await incoming->accept(soon());
}

struct Pair {
  rt::Runtime runtime{rt::workers(2)};
  quic::Endpoint a, b;
  quic::Connection ab, ba;

  template <class T>
  T run(rt::awaitable<T> op) {
    return rt::block_on(runtime.handle(), std::move(op));
  }
  static rt::awaitable<bool> setup(Pair* p) {
    auto accepting = rt::spawn("accept", accept_one(p->b));
    quic::EndpointAddr target{p->b.public_key(), std::nullopt, p->b.local_addresses()};
    auto c = co_await p->a.connect(std::move(target), std::string(quic::kPeerAlpn), soon());
    auto s = co_await accepting.join();
    if (!c || !s || !*s) co_return false;
    p->ab = *c;
    p->ba = **s;
    co_return true;
  }
  Pair() {
    const auto ex = runtime.handle().io_context().get_executor();
    auto ea = quic::bind_endpoint(ex, loopback(1));
    auto eb = quic::bind_endpoint(ex, loopback(2));
    if (!ea || !eb) std::abort();
    a = *ea;
    b = *eb;
    if (!run(setup(this))) std::abort();
  }
  ~Pair() {
    run(a.close());
    run(b.close());
  }
};

// Two frame streams of one bidirectional stream: the opener's and the acceptor's.
struct Streams {
  net::FrameStream ours, theirs;
};

rt::awaitable<bool> open_streams(Pair* p, Streams* s) {
  auto bi = co_await p->ab.open_bi(soon());
  if (!bi) co_return false;
  s->ours = net::frame_stream_new(std::move(bi->send), std::move(bi->recv));
  auto first = proto::delivery_end();
  if (!co_await net::connection_send(s->ours, first, soon())) co_return false;
  auto peer = co_await p->ba.accept_bi(soon());
  if (!peer) co_return false;
  s->theirs = net::frame_stream_new(std::move(peer->send), std::move(peer->recv));
  auto got = co_await net::connection_recv<proto::DeliveryFrame>(s->theirs, soon());
  co_return got.has_value() && got->has_value();
}

// The answering side: every frame read is answered with a Status frame, until the stream ends.
rt::awaitable<std::size_t> answer_with_timeout(mail::DeliveryStream s) {
  std::size_t n = 0;
  const auto status = proto::delivery_status(proto::StatusCode::of(5));
  for (;;) {
    auto f = co_await mail::read_delivery_frame(s);
    if (!f) co_return n;
    auto w = co_await mail::write_delivery_frame(s, status);
    if (!w) co_return n;
    ++n;
  }
}
rt::awaitable<std::size_t> answer_with_deadline(net::FrameStream* s) {
  std::size_t n = 0;
  const auto status = proto::delivery_status(proto::StatusCode::of(5));
  for (;;) {
    auto f = co_await net::connection_recv<proto::DeliveryFrame>(*s, soon());
    if (!f.has_value() || !f->has_value()) co_return n;
    if (!co_await net::connection_send(*s, status, soon())) co_return n;
    ++n;
  }
}

rt::awaitable<bool> step_with_timeout(mail::DeliveryStream* s, proto::DeliveryFrame f) {
  mail::DeliveryStream& stream = *s;
  auto w = co_await mail::write_delivery_frame(stream, f);
  if (!w) co_return false;
  auto r = co_await mail::read_delivery_frame(stream);
  co_return r.has_value();
}
rt::awaitable<bool> step_with_deadline(net::FrameStream* s, proto::DeliveryFrame f) {
  if (!co_await net::connection_send(*s, f, soon())) co_return false;
  auto got = co_await net::connection_recv<proto::DeliveryFrame>(*s, soon());
  co_return got.has_value() && got->has_value();
}

void BM_ExchangeStepUnderTimeout(benchmark::State& state) {
  Pair p;
  Streams s;
  if (!p.run(open_streams(&p, &s))) std::abort();
  mail::DeliveryStream ours = mail::frame_with_timeout(std::move(s.ours), mail::Duration::seconds(60));
  mail::DeliveryStream theirs =
      mail::frame_with_timeout(std::move(s.theirs), mail::Duration::seconds(60));
  auto answering = p.runtime.spawn("answer", answer_with_timeout(std::move(theirs)));
  const auto frame = proto::delivery_end();
  for (auto _ : state) {
    if (!p.run(step_with_timeout(&ours, frame))) state.SkipWithError("exchange failed");
  }
  (void)net::stream_finish(ours.stream);
  (void)answering.join_blocking();
}
BENCHMARK(BM_ExchangeStepUnderTimeout)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ExchangeStepPeerLayerDeadline(benchmark::State& state) {
  Pair p;
  Streams s;
  if (!p.run(open_streams(&p, &s))) std::abort();
  auto answering = p.runtime.spawn("answer", answer_with_deadline(&s.theirs));
  const auto frame = proto::delivery_end();
  for (auto _ : state) {
    if (!p.run(step_with_deadline(&s.ours, frame))) state.SkipWithError("exchange failed");
  }
  (void)net::stream_finish(s.ours);
  (void)answering.join_blocking();
}
BENCHMARK(BM_ExchangeStepPeerLayerDeadline)->Unit(benchmark::kMicrosecond)->UseRealTime();

rt::awaitable<std::size_t> drain_with_timeout(mail::DeliveryStream* s) {
  std::size_t n = 0;
  for (;;) {
    auto f = co_await mail::read_delivery_frame(*s);
    if (!f) co_return n;
    ++n;
  }
}
rt::awaitable<bool> chunks_with_timeout(mail::DeliveryStream* s, proto::DeliveryFrame f) {
  for (std::size_t i = 0; i < kChunks; ++i) {
    if (!co_await mail::write_delivery_frame(*s, f)) co_return false;
  }
  co_return net::stream_finish(s->stream).has_value();
}
rt::awaitable<std::size_t> drain_with_deadline(net::FrameStream* s) {
  std::size_t n = 0;
  for (;;) {
    auto f = co_await net::connection_recv<proto::DeliveryFrame>(*s, soon());
    if (!f.has_value() || !f->has_value()) co_return n;
    ++n;
  }
}
rt::awaitable<bool> chunks_with_deadline(net::FrameStream* s, proto::DeliveryFrame f) {
  for (std::size_t i = 0; i < kChunks; ++i) {
    if (!co_await net::connection_send(*s, f, soon())) co_return false;
  }
  co_return net::stream_finish(*s).has_value();
}

proto::DeliveryFrame mib_chunk() {
  return proto::chunk_frame(proto::Bytes(proto::kChunkMaxLen, 0x5A)).value();
}

void BM_ChunksUnderTimeout(benchmark::State& state) {
  Pair p;
  const auto frame = mib_chunk();
  for (auto _ : state) {
    Streams s;
    if (!p.run(open_streams(&p, &s))) std::abort();
    mail::DeliveryStream ours =
        mail::frame_with_timeout(std::move(s.ours), mail::Duration::seconds(60));
    mail::DeliveryStream theirs =
        mail::frame_with_timeout(std::move(s.theirs), mail::Duration::seconds(60));
    auto rx = p.runtime.spawn("drain", drain_with_timeout(&theirs));
    if (!p.run(chunks_with_timeout(&ours, frame))) state.SkipWithError("send failed");
    if (*rx.join_blocking() != kChunks) state.SkipWithError("short");
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kChunks * proto::kChunkMaxLen));
}
BENCHMARK(BM_ChunksUnderTimeout)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ChunksPeerLayerDeadline(benchmark::State& state) {
  Pair p;
  const auto frame = mib_chunk();
  for (auto _ : state) {
    Streams s;
    if (!p.run(open_streams(&p, &s))) std::abort();
    auto rx = p.runtime.spawn("drain", drain_with_deadline(&s.theirs));
    if (!p.run(chunks_with_deadline(&s.ours, frame))) state.SkipWithError("send failed");
    if (*rx.join_blocking() != kChunks) state.SkipWithError("short");
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kChunks * proto::kChunkMaxLen));
}
BENCHMARK(BM_ChunksPeerLayerDeadline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
