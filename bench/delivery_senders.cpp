// A sender's frames over QUIC on loopback: `ensure_sender` starts the sender task, whose pass
// reaches the peer with `join_step` and writes the frames with `write_delivery_frame` to a
// scripted peer that reads them all and then answers; beside the same frames written with
// `connection_send` on one raw stream of the same connection to the same peer, and through
// `write_delivery_frame` on one stream without the sender task (what the frame I/O's deadline
// costs). 1 MiB `Chunk` frames and 1 KiB frames; the figure is frames per second.

#include "vantrel/runtime/asio.hpp"

#include <benchmark/benchmark.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/testing/delivery_world.hpp"

namespace {

using namespace vantrel;
using vantrel::testing::DeliveryWorld;
using vantrel::testing::Dev;
using vantrel::testing::StreamScript;

// What the benchmark's pass sends, and where it reports the end of each pass.
struct Job {
  proto::DeliveryFrame frame;
  std::size_t count = 0;
  mail::NodeKey key{};
  std::optional<rt::Sender<bool>> done;
};

rt::awaitable<bool> send_frames(mail::DeliveryStream* ds, const Job* job) {
  for (std::size_t i = 0; i < job->count; ++i) {
    auto w = co_await mail::write_delivery_frame(*ds, job->frame);
    if (!w) co_return false;
  }
  if (!net::stream_finish(ds->stream)) co_return false;
  auto answer = co_await mail::read_delivery_frame(*ds);
  co_return answer.has_value();
}

rt::awaitable<std::expected<void, mail::DeliveryError>> bench_pass(mail::EngineHandle engine,
                                                                   std::string peer,
                                                                   std::shared_ptr<Job> job) {
  std::vector<mail::NodeKey> keys{job->key};
  auto c = co_await mail::join_step(engine, peer, std::move(keys));
  bool ok = c.has_value();
  if (ok) {
    auto s = co_await net::open_stream(*c);
    ok = s.has_value();
    if (ok) {
      mail::DeliveryStream ds =
          mail::frame_with_timeout(std::move(*s), mail::Duration::seconds(60));
      const bool sent = co_await send_frames(&ds, job.get());
      ok = sent;
    }
  }
  (void)job->done->try_send(ok);
  co_return std::expected<void, mail::DeliveryError>{};
}

rt::awaitable<bool> one_sender_pass(mail::EngineHandle engine, std::string peer,
                                    rt::Receiver<bool>* done) {
  if (!mail::ensure_sender(engine, peer)) co_return false;
  auto r = co_await done->recv();
  co_return r.has_value() && *r;
}

net::Deadline soon() { return net::deadline_after(std::chrono::seconds(60)); }

rt::awaitable<bool> one_raw_stream(net::Connection c, proto::DeliveryFrame frame,
                                   std::size_t count) {
  auto s = co_await net::open_stream(c);
  if (!s) co_return false;
  for (std::size_t i = 0; i < count; ++i) {
    auto sent = co_await net::connection_send(*s, frame, soon());
    if (!sent) co_return false;
  }
  if (!net::stream_finish(*s)) co_return false;
  auto got = co_await net::connection_recv<proto::DeliveryFrame>(*s, soon());
  co_return got.has_value() && got->has_value();
}

// The pass's frame writes without the sender task: the same frames through `write_delivery_frame`
// on one stream of the registered connection.
rt::awaitable<bool> one_frame_io_stream(net::Connection c, const Job* job) {
  auto s = co_await net::open_stream(c);
  if (!s) co_return false;
  mail::DeliveryStream ds = mail::frame_with_timeout(std::move(*s), mail::Duration::seconds(60));
  const bool sent = co_await send_frames(&ds, job);
  co_return sent;
}

// A1's engine and B1 played by a scripted peer that reads every frame of a stream, then answers
// End and finishes.
struct World {
  DeliveryWorld w{[] {
    vantrel::testing::WorldOptions o;
    o.scripted = {Dev::A2, Dev::B1, Dev::B2};
    o.exchange_timeout = mail::Duration::seconds(60);
    return o;
  }()};
  std::shared_ptr<Job> job = std::make_shared<Job>();
  std::optional<rt::Receiver<bool>> done;

  World(proto::DeliveryFrame frame, std::size_t count) {
    StreamScript reader;
    reader.read_to_end = true;
    reader.answers = {proto::delivery_end()};
    w.scripted(Dev::B1).push(reader);
    w.learn(Dev::A1, Dev::B1);
    auto [tx, rx] = rt::channel<bool>(4);
    job->frame = std::move(frame);
    job->count = count;
    job->key = w.key(Dev::B1);
    job->done.emplace(std::move(tx));
    done.emplace(std::move(rx));
    mail::set_send_pass(*w.engine(Dev::A1), [job = job](mail::EngineHandle e, std::string p) {
      return bench_pass(std::move(e), std::move(p), job);
    });
  }
};

proto::DeliveryFrame chunk_of(std::size_t bytes) {
  return {proto::DeliveryFrame::Chunk{
      proto::BoundedBytes<proto::kChunkMaxLen>::from(proto::Bytes(bytes, 0x5A)).value()}};
}

constexpr std::size_t frames_per_pass(std::size_t bytes) { return bytes >= 1 << 20 ? 16 : 512; }

void BM_SenderPass(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::size_t n = frames_per_pass(bytes);
  World world(chunk_of(bytes), n);
  const auto engine = world.w.engine(Dev::A1);
  const std::string peer = world.w.address(Dev::B1);
  // The first pass dials; the timed ones find the connection registered.
  if (!world.w.run(one_sender_pass(engine, peer, &*world.done))) {
    state.SkipWithError("first sender pass failed");
    return;
  }
  for (auto _ : state) {
    if (!world.w.run(one_sender_pass(engine, peer, &*world.done))) {
      state.SkipWithError("sender pass failed");
      break;
    }
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SenderPass)->Arg(1 << 20)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// Times `one(connection, job)` on the connection to B1, dialled once before.
template <class One>
void on_one_stream(benchmark::State& state, One one) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::size_t n = frames_per_pass(bytes);
  World world(chunk_of(bytes), n);
  auto c = world.w.run(
      mail::join_step(world.w.engine(Dev::A1), world.w.address(Dev::B1), {world.w.key(Dev::B1)}));
  if (!c) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    if (!world.w.run(one(*c, world.job.get()))) {
      state.SkipWithError("stream failed");
      break;
    }
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
}

void BM_RawFrameStream(benchmark::State& state) {
  on_one_stream(state, [](net::Connection c, const Job* job) {
    return one_raw_stream(std::move(c), job->frame, job->count);
  });
}
BENCHMARK(BM_RawFrameStream)->Arg(1 << 20)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameIoStream(benchmark::State& state) {
  on_one_stream(state, [](net::Connection c, const Job* job) {
    return one_frame_io_stream(std::move(c), job);
  });
}
BENCHMARK(BM_FrameIoStream)->Arg(1 << 20)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
