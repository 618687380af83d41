// The runtime's hot paths beside their plain-thread baselines, measured in the same run:
// queue and broadcast throughput against a mutex and condition-variable queue, spawn and join
// against a bare asio::post, spawn_blocking against std::async, one command's hand-offs (a task
// started from an entered thread, one blocking job, the reply) against the job called directly, the
// async Mutex against std::mutex, and the cost of a log event that the filter rejects.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/broadcast.hpp"
#include "vantrel/runtime/channel.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/sync.hpp"

namespace rt = vantrel::rt;

namespace {

// Producer counts have to divide this evenly for the reported item count to be exact: 8 producers
// send 25,000 each.
constexpr int kMessages = 200'000;
constexpr std::size_t kSlots = 1024;

// Made once and shared, which keeps the start of its workers out of the timed loops. Its 8 workers
// match the 8 threads of the Asio baselines.
rt::Runtime& runtime() {
  static rt::Runtime r(rt::workers(8));
  return r;
}

// ---- queues ----

// The baseline: a bounded queue behind one mutex and two condition variables.
class CvQueue {
 public:
  explicit CvQueue(std::size_t cap) : cap_(cap) {}
  void push(int v) {
    std::unique_lock lk(m_);
    not_full_.wait(lk, [&] { return q_.size() < cap_; });
    q_.push_back(v);
    // One push adds one item, so waking one waiter is enough; the waiter tests its predicate again
    // under the lock.
    not_empty_.notify_one();
  }
  int pop() {
    std::unique_lock lk(m_);
    not_empty_.wait(lk, [&] { return !q_.empty(); });
    int v = q_.front();
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

 private:
  std::size_t cap_;
  std::mutex m_;
  // Producers and consumers wait on separate conditions. With a single one, notify_one could wake
  // a thread of the wrong side, and the wake-up would be lost.
  std::condition_variable not_full_, not_empty_;
  std::deque<int> q_;
};

void BM_CvQueue(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    CvQueue q(kSlots);
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; ++p) {
      ts.emplace_back([&] {
        for (int i = 0; i < kMessages / producers; ++i) q.push(i);
      });
    }
    long sum = 0;
    // Pops exactly as many items as are pushed, since one pop more would wait forever: 3 producers
    // would push 66,666 each, and the loop would end at 199,998.
    for (int i = 0; i < kMessages / producers * producers; ++i) sum += q.pop();
    // Joining comes after draining: the queue holds 1024 of 200,000 items, so producers would stay
    // blocked in push if nobody popped.
    for (auto& t : ts) t.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
// Wall-clock time, because much of the work is on other threads and the CPU time of the calling
// thread would miss it.
BENCHMARK(BM_CvQueue)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

rt::awaitable<void> produce(rt::Sender<int> tx, int count) {
  for (int i = 0; i < count; ++i) co_await tx.send(i);
}

rt::awaitable<long> consume(rt::Receiver<int> rx) {
  long sum = 0;
  while (auto v = co_await rx.recv()) sum += *v;
  co_return sum;
}

void BM_RtQueue(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  auto& r = runtime();
  for (auto _ : state) {
    std::vector<rt::TaskHandle<void>> ps;
    rt::TaskHandle<long> consumer;
    {
      // The block drops this function's own tx and rx before the joins. consume ends only when
      // recv yields no value, so no sender may be kept alive here while the consumer is joined.
      auto [tx, rx] = rt::channel<int>(kSlots);
      consumer = r.spawn("consumer", consume(rx));
      for (int p = 0; p < producers; ++p)
        ps.push_back(r.spawn("producer", produce(tx, kMessages / producers)));
    }
    for (auto& p : ps) (void)p.join_blocking();
    benchmark::DoNotOptimize(consumer.join_blocking());
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_RtQueue)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

rt::awaitable<void> broadcast_produce(rt::BroadcastSender<int> tx, int count) {
  for (int i = 0; i < count; ++i) {
    tx.send(i);
    // send is not awaited, so without this the loop would run to its end without suspending. It
    // yields after i = 255, 511 and so on: 97 times in 25,000 sends.
    if ((i & 255) == 255) co_await rt::asio::post(rt::use_awaitable);
  }
}

rt::awaitable<long> broadcast_consume(rt::BroadcastReceiver<int> rx) {
  long got = 0;
  for (;;) {
    auto v = co_await rx.recv();
    if (v) {
      ++got;
    } else if (v.error().kind == rt::BroadcastRecvError::Lagged) {
      // Messages this receiver was too slow to read still count, so the total can be set against
      // the number sent: 190,000 read and 10,000 skipped give 200,000. Any other error ends the
      // loop.
      got += static_cast<long>(v.error().skipped);
    } else {
      break;
    }
  }
  co_return got;
}

void BM_RtBroadcast(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  auto& r = runtime();
  for (auto _ : state) {
    std::vector<rt::TaskHandle<void>> ps;
    rt::TaskHandle<long> consumer;
    {
      auto made = rt::broadcast<int>(4096);
      consumer = r.spawn("consumer", broadcast_consume(std::move(made->second)));
      for (int p = 0; p < producers; ++p)
        ps.push_back(r.spawn("producer", broadcast_produce(made->first, kMessages / producers)));
    }
    for (auto& p : ps) (void)p.join_blocking();
    benchmark::DoNotOptimize(consumer.join_blocking());
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_RtBroadcast)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- spawn and join ----

constexpr int kSpawns = 10'000;

rt::awaitable<int> one() { co_return 1; }

rt::awaitable<long> spawn_join_loop(int n) {
  long sum = 0;
  for (int i = 0; i < n; ++i) {
    auto h = rt::spawn("one", one());
    // Each task is joined before the next is spawned, so this measures one round trip at a time,
    // not parallel throughput.
    sum += (co_await h.join()).value();
  }
  co_return sum;
}

void BM_SpawnJoin(benchmark::State& state) {
  auto& r = runtime();
  for (auto _ : state) benchmark::DoNotOptimize(rt::block_on(r.handle(), spawn_join_loop(kSpawns)));
  state.SetItemsProcessed(state.iterations() * kSpawns);
}
BENCHMARK(BM_SpawnJoin)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: post a handler and wait for its completion, one at a time, from a worker.
void BM_AsioPostCompletion(benchmark::State& state) {
  boost::asio::io_context io;
  // The guard keeps run() from returning while the context is idle, before the first post and
  // between iterations.
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { io.run(); });
  for (auto _ : state) {
    std::promise<long> done;
    boost::asio::post(io, [&] {
      struct Loop {
        boost::asio::io_context* io;
        std::promise<long>* done;
        int left;
        long sum;
        void operator()() {
          if (left == 0) {
            done->set_value(sum);
            return;
          }
          // Each handler posts its successor, so one is pending at a time. left falls from 10,000
          // to 0 while sum rises from 0 to 10,000, and the call that finds left at 0 fulfils the
          // promise.
          boost::asio::post(*io, Loop{io, done, left - 1, sum + 1});
        }
      };
      Loop{&io, &done, kSpawns, 0}();
    });
    benchmark::DoNotOptimize(done.get_future().get());
  }
  // The guard goes first: while it holds work run() does not return, and the joins would wait
  // forever.
  guard.reset();
  for (auto& t : ts) t.join();
  state.SetItemsProcessed(state.iterations() * kSpawns);
}
BENCHMARK(BM_AsioPostCompletion)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same with Asio's own coroutine spawn: co_spawn a coroutine and await its completion.
boost::asio::awaitable<int> asio_one() { co_return 1; }

boost::asio::awaitable<long> asio_spawn_loop(int n) {
  auto ex = co_await boost::asio::this_coro::executor;
  long sum = 0;
  for (int i = 0; i < n; ++i)
    sum += co_await boost::asio::co_spawn(ex, asio_one(), boost::asio::use_awaitable);
  co_return sum;
}

boost::asio::awaitable<long> asio_strand_spawn_loop(boost::asio::io_context* io, int n) {
  long sum = 0;
  for (int i = 0; i < n; ++i) {
    sum += co_await boost::asio::co_spawn(boost::asio::make_strand(*io), asio_one(),
                                          boost::asio::use_awaitable);
  }
  co_return sum;
}

// The same, each coroutine on a strand of its own (as every task has).
void BM_AsioStrandCoSpawnCompletion(benchmark::State& state) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { io.run(); });
  for (auto _ : state) {
    // use_future lets the benchmark thread, which runs no handlers itself, block until the
    // coroutine's result is there.
    auto f =
        boost::asio::co_spawn(io, asio_strand_spawn_loop(&io, kSpawns), boost::asio::use_future);
    benchmark::DoNotOptimize(f.get());
  }
  guard.reset();
  for (auto& t : ts) t.join();
  state.SetItemsProcessed(state.iterations() * kSpawns);
}
BENCHMARK(BM_AsioStrandCoSpawnCompletion)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AsioCoSpawnCompletion(benchmark::State& state) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { io.run(); });
  for (auto _ : state) {
    auto f = boost::asio::co_spawn(io, asio_spawn_loop(kSpawns), boost::asio::use_future);
    benchmark::DoNotOptimize(f.get());
  }
  guard.reset();
  for (auto& t : ts) t.join();
  state.SetItemsProcessed(state.iterations() * kSpawns);
}
BENCHMARK(BM_AsioCoSpawnCompletion)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- blocking pool ----

constexpr int kJobs = 2'000;

rt::awaitable<long> blocking_loop(int n) {
  long sum = 0;
  // One job is in flight at a time, as in BM_StdAsync, so both report the cost of a single
  // hand-off and return.
  for (int i = 0; i < n; ++i) sum += co_await rt::spawn_blocking([i] { return i; });
  co_return sum;
}

void BM_SpawnBlocking(benchmark::State& state) {
  auto& r = runtime();
  for (auto _ : state) benchmark::DoNotOptimize(rt::block_on(r.handle(), blocking_loop(kJobs)));
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_SpawnBlocking)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StdAsync(benchmark::State& state) {
  for (auto _ : state) {
    long sum = 0;
    // launch::async rules out deferred execution, in which get() would run the job on this thread
    // with no hand-off at all.
    for (int i = 0; i < kJobs; ++i) sum += std::async(std::launch::async, [i] { return i; }).get();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_StdAsync)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- one command's hand-offs ----

// The route of an invoked command: a plain thread inside the runtime's EnterGuard starts a task,
// the task runs one job on the blocking pool, the job's answer comes back to the task, which
// hands the reply to the waiting thread. Beside it, the same job called directly. The job is a
// fixed amount of arithmetic (about 25 µs); commands follow each other without a pause.
constexpr int kHopWork = 20'000;

std::uint64_t hop_work(std::uint64_t seed) {
  std::uint64_t x = seed;
  for (int i = 0; i < kHopWork; ++i) {
    // Each step needs the one before, and unsigned overflow wraps. DoNotOptimize makes the
    // compiler produce x in each round, so the loop cannot be folded away.
    x = x * 6364136223846793005u + 1442695040888963407u;
    benchmark::DoNotOptimize(x);
  }
  return x;
}

struct HopReply {
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m. Waiting on this flag covers both a spurious wake-up and a reply that comes
  // before the thread starts to wait.
  bool done = false;
  std::uint64_t value = 0;
};

rt::awaitable<void> hop_task(HopReply* reply, std::uint64_t seed) {
  auto job = [seed] { return hop_work(seed); };
  const std::uint64_t v = co_await rt::spawn_blocking(std::move(job));
  std::lock_guard lk(reply->m);
  reply->value = v;
  reply->done = true;
  // Has to happen while the lock is held. Once it is released the waiter may see done and destroy
  // the HopReply on its stack, and a later notify would touch a dead condition variable.
  reply->cv.notify_one();
}

void BM_CommandHops(benchmark::State& state) {
  auto& r = runtime();
  std::uint64_t seed = 1;
  for (auto _ : state) {
    HopReply reply;
    {
      // rt::spawn is given no runtime here and relies on this guard for it. The block ends before
      // the wait, so the thread is no longer entered while it blocks.
      auto entered = r.handle().enter();
      rt::spawn("hop", hop_task(&reply, seed));
    }
    std::unique_lock lk(reply.m);
    reply.cv.wait(lk, [&] { return reply.done; });
    // The answer seeds the next command. BM_CommandDirectCall chains its calls in the same way
    // from the same seed 1, so both do the same arithmetic and differ in the hand-offs.
    seed = reply.value;
  }
  benchmark::DoNotOptimize(seed);
}
BENCHMARK(BM_CommandHops)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CommandDirectCall(benchmark::State& state) {
  std::uint64_t seed = 1;
  for (auto _ : state) seed = hop_work(seed);
  benchmark::DoNotOptimize(seed);
}
BENCHMARK(BM_CommandDirectCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- locks ----

constexpr int kLocks = 100'000;

rt::awaitable<long> lock_loop(rt::Mutex<long>* m, int n) {
  for (int i = 0; i < n; ++i) {
    // The guard is released at the end of each round; if it lived longer, the next lock() would
    // wait for its own task. Only one task takes the lock, so this is the uncontended cost, as in
    // BM_StdMutex.
    auto g = co_await m->lock();
    ++*g;
  }
  co_return 0;
}

void BM_RtMutex(benchmark::State& state) {
  auto& r = runtime();
  rt::Mutex<long> m(0);
  for (auto _ : state) benchmark::DoNotOptimize(rt::block_on(r.handle(), lock_loop(&m, kLocks)));
  state.SetItemsProcessed(state.iterations() * kLocks);
}
BENCHMARK(BM_RtMutex)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StdMutex(benchmark::State& state) {
  std::mutex m;
  long v = 0;
  for (auto _ : state) {
    for (int i = 0; i < kLocks; ++i) {
      std::lock_guard lk(m);
      ++v;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * kLocks);
}
BENCHMARK(BM_StdMutex)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- logging ----

std::uint64_t expensive(std::uint64_t v) {
  // Forces v to be produced, so the compiler cannot drop the computation of the argument.
  benchmark::DoNotOptimize(v);
  return v * 3;
}

void BM_FilteredOutEvent(benchmark::State& state) {
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Warn), {});
  std::uint64_t i = 0;
  for (auto _ : state) {
    // Computing the field changes i and costs a call, so evaluating fields ahead of the filter
    // check would show in the time.
    VANTREL_EVENT(rt::log::Level::Debug, "vantrel::bench", "filtered_out",
                  {"value", expensive(++i)});
  }
  benchmark::DoNotOptimize(i);
  // Pairs with replace above, so the Warn filter does not outlast this benchmark.
  rt::log::uninstall();
}
BENCHMARK(BM_FilteredOutEvent);

}  // namespace

BENCHMARK_MAIN();
