// Delivery frames under the exchange deadline over the QUIC transport on loopback, beside the same
// frames through the peer layer's own calls with a steady-clock deadline: a small frame answered
// by a small frame (one exchange step), and 1 MiB content chunks on one stream.

#include "vantrel/runtime/asio.hpp"

#include <benchmark/benchmark.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vantrel/mail/delivery/frame_io.hpp"
#include "vantrel/net/quic_transport.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/seam_pair.hpp"

namespace {

using namespace vantrel;
using namespace std::chrono_literals;
namespace quic = net::quic;

// The chunk senders write this many frames per iteration, and the chunk benchmarks require the
// same count back from the drain. The throughput figure multiplies by it too, so all three change
// together.
constexpr std::size_t kChunks = 32;

// Evaluated anew at each call, so every send and every receive gets its own 60 seconds. That
// matches the 60-second duration the other side of the comparison passes to `frame_with_timeout`.
net::Deadline soon() { return net::deadline_after(60s); }

struct Pair {
  // Declared before `seam` so that it is destroyed after it: the endpoints are bound on this
  // runtime's executor.
  rt::Runtime runtime{rt::workers(2)};
  testing::SeamPair seam;

  // Blocks the calling benchmark thread until the operation finishes on the runtime, so each timed
  // call also includes the hand-over to the runtime and back. Both variants pay this equally.
  template <class T>
  T run(rt::awaitable<T> op) {
    return rt::block_on(runtime.handle(), std::move(op));
  }
  Pair() {
    const auto ex = runtime.handle().io_context().get_executor();
    auto ea = quic::bind_endpoint(ex, testing::loopback_config(1));
    auto eb = quic::bind_endpoint(ex, testing::loopback_config(2));
    // A failed bind or connect ends the process, so a benchmark body never runs on a half-built
    // pair.
    if (!ea || !eb) std::abort();
    seam.a = *ea;
    seam.b = *eb;
    if (!run(testing::connect_pair(&seam))) std::abort();
  }
  // The closes are coroutines and need a running runtime. They can run here because members are
  // destroyed only after the destructor body.
  ~Pair() {
    run(seam.a.close());
    run(seam.b.close());
  }
};

using Streams = testing::FrameStreamPair;

// Holds only pointers, so the pair and the streams must outlive the coroutine. Callers ensure this
// by blocking in `run` until it returns.
rt::awaitable<bool> open_streams(Pair* p, Streams* s) {
  testing::SeamPair* seam = &p->seam;
  const bool opened = co_await testing::open_stream_pair(seam, s);
  co_return opened;
}

// The answering side: every frame read is answered with a Status frame, until the stream ends.
rt::awaitable<std::size_t> answer_with_timeout(mail::DeliveryStream s) {
  // Counts frames answered, not frames read: a frame whose reply cannot be written is left out.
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
// Borrows the stream, whereas the timeout variant owns the one moved into it. The caller must
// therefore keep the `Streams` object alive until this task has been joined.
rt::awaitable<std::size_t> answer_with_deadline(net::FrameStream* s) {
  std::size_t n = 0;
  const auto status = proto::delivery_status(proto::StatusCode::of(5));
  for (;;) {
    auto f = co_await net::connection_recv<proto::DeliveryFrame>(*s, soon());
    // The result has two layers, and either a missing outer value or an empty inner one ends the
    // loop.
    if (!f.has_value() || !f->has_value()) co_return n;
    auto sent = co_await net::connection_send(*s, status, soon());
    if (!sent) co_return n;
    ++n;
  }
}

// The frame is taken by value, so each step copies the caller's const frame. The deadline variant
// does the same, which keeps the copy out of the difference between the two.
rt::awaitable<bool> step_with_timeout(mail::DeliveryStream* s, proto::DeliveryFrame f) {
  mail::DeliveryStream& stream = *s;
  auto w = co_await mail::write_delivery_frame(stream, f);
  if (!w) co_return false;
  auto r = co_await mail::read_delivery_frame(stream);
  // Any frame that can be read counts as an answer; its content is not compared with the Status
  // that was sent.
  co_return r.has_value();
}
rt::awaitable<bool> step_with_deadline(net::FrameStream* s, proto::DeliveryFrame f) {
  auto sent = co_await net::connection_send(*s, f, soon());
  if (!sent) co_return false;
  auto got = co_await net::connection_recv<proto::DeliveryFrame>(*s, soon());
  co_return got.has_value() && got->has_value();
}

// One connection and one stream serve all iterations, and the setup comes before the loop, so only
// the write and the wait for its answer are timed.
void BM_ExchangeStepUnderTimeout(benchmark::State& state) {
  Pair p;
  Streams s;
  if (!p.run(open_streams(&p, &s))) std::abort();
  mail::DeliveryStream ours =
      mail::frame_with_timeout(std::move(s.ours), mail::Duration::seconds(60));
  mail::DeliveryStream theirs =
      mail::frame_with_timeout(std::move(s.theirs), mail::Duration::seconds(60));
  // Must be running before the first step, since otherwise nothing would answer and the step's
  // read would wait out its timeout. The task ends only when our side finishes the stream, which
  // is why finishing comes before joining.
  auto answering = p.runtime.spawn("answer", answer_with_timeout(std::move(theirs)));
  const auto frame = proto::delivery_end();
  for (auto _ : state) {
    if (!p.run(step_with_timeout(&ours, frame))) state.SkipWithError("exchange failed");
  }
  (void)net::stream_finish(ours.stream);
  (void)answering.join_blocking();
}
// Wall-clock time is used because much of the work happens on the runtime's workers while the
// benchmark thread merely waits.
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

// Returns the count at the stream's end or at the first failed read, so a broken transfer shows up
// as a count below `kChunks`.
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
    auto written = co_await mail::write_delivery_frame(*s, f);
    if (!written) co_return false;
  }
  // Finishing is part of success: without it the drain would keep waiting for another frame until
  // its timeout.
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
    auto sent = co_await net::connection_send(*s, f, soon());
    if (!sent) co_return false;
  }
  co_return net::stream_finish(*s).has_value();
}

// Fills a chunk to exactly `kChunkMaxLen`, the largest payload length, so the cost per frame is
// dominated by its bytes.
proto::DeliveryFrame mib_chunk() {
  return proto::chunk_frame(proto::Bytes(proto::kChunkMaxLen, 0x5A)).value();
}

void BM_ChunksUnderTimeout(benchmark::State& state) {
  Pair p;
  const auto frame = mib_chunk();
  for (auto _ : state) {
    // Sending finishes the stream, so each iteration needs a new one. Opening it falls inside the
    // timed loop in both chunk benchmarks.
    Streams s;
    if (!p.run(open_streams(&p, &s))) std::abort();
    mail::DeliveryStream ours =
        mail::frame_with_timeout(std::move(s.ours), mail::Duration::seconds(60));
    mail::DeliveryStream theirs =
        mail::frame_with_timeout(std::move(s.theirs), mail::Duration::seconds(60));
    // Started before the send so that frames are read while they are written; with no reader, QUIC
    // flow control could stall the sender.
    auto rx = p.runtime.spawn("drain", drain_with_timeout(&theirs));
    if (!p.run(chunks_with_timeout(&ours, frame))) state.SkipWithError("send failed");
    // Joining extends the measured time to the last chunk read, not just the last one written. It
    // also has to happen before `theirs` leaves scope, because the drain holds a pointer to it.
    if (*rx.join_blocking() != kChunks) state.SkipWithError("short");
  }
  // Counts payload only, without frame overhead: with 1 MiB chunks, 10 iterations give 10 * 32 =
  // 320 MiB.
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
    // The drain borrows `s.theirs`, so it must be joined before the iteration ends and destroys
    // `s`.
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
