#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <mutex>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/channel.hpp"
#include "vantrel/runtime/sync.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run;

awaitable<void> take_in_turn(Mutex<std::vector<int>>* m, int id, std::atomic<int>* queued) {
  queued->fetch_add(1);
  auto g = co_await m->lock();
  g->push_back(id);
}

TEST(Locks, MutexServesWaitersInArrivalOrder) {
  Runtime rt(workers(4));
  Mutex<std::vector<int>> m;
  auto held = m.lock_blocking();
  std::atomic<int> queued{0};
  std::vector<TaskHandle<void>> hs;
  for (int i = 0; i < 8; ++i) {
    hs.push_back(rt.spawn("waiter", take_in_turn(&m, i, &queued)));
    // Each waiter is queued before the next is spawned: it counts itself just before it waits
    // for the lock, and the pause leaves its worker time to reach the wait even under a
    // sanitizer on a loaded machine (1 ms was not always enough there).
    ASSERT_TRUE(eventually([&] { return queued.load() == i + 1; }));
    std::this_thread::sleep_for(20ms);
  }
  held.unlock();
  for (auto& h : hs) ASSERT_TRUE(h.join_blocking());
  EXPECT_EQ(*m.lock_blocking(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

awaitable<void> add_under_lock(Mutex<long>* m, int times) {
  for (int i = 0; i < times; ++i) {
    auto g = co_await m->lock();
    ++*g;
  }
}

TEST(Locks, TasksAndPlainThreadsShareAMutex) {
  Runtime rt(workers(4));
  Mutex<long> m(0);
  std::vector<TaskHandle<void>> hs;
  for (int i = 0; i < 8; ++i) hs.push_back(rt.spawn("adder", add_under_lock(&m, 1000)));
  std::thread plain([&] {
    for (int i = 0; i < 1000; ++i) ++*m.lock_blocking();
  });
  plain.join();
  for (auto& h : hs) ASSERT_TRUE(h.join_blocking());
  EXPECT_EQ(*m.lock_blocking(), 9000);
}

TEST(Locks, RwLockAndSemaphore) {
  RwLock<int> lock(1);
  {
    auto r1 = lock.read_blocking();
    auto r2 = lock.try_read();
    ASSERT_TRUE(r2);
    EXPECT_FALSE(lock.try_write());
    EXPECT_EQ(*r1 + **r2, 2);
  }
  {
    auto w = lock.write_blocking();
    *w = 5;
    EXPECT_FALSE(lock.try_read());
  }
  EXPECT_EQ(*lock.read_blocking(), 5);

  Semaphore sem(3);
  auto two = sem.try_acquire(2);
  ASSERT_TRUE(two);
  EXPECT_FALSE(sem.try_acquire(2));
  two->release();
  EXPECT_EQ(sem.available(), 3u);
}

awaitable<void> read_while_writer_waits(RwLock<int>* lock, std::atomic<int>* stage) {
  auto w = co_await lock->write();  // waits behind the reader held by the test
  stage->store(1);
}

TEST(Locks, AbortedLockWaitTakesNothingAndLetsTheNextIn) {
  Runtime rt(workers(2));
  RwLock<int> lock(0);
  auto reader = lock.read_blocking();
  std::atomic<int> stage{0};
  auto writer = rt.spawn("writer", read_while_writer_waits(&lock, &stage));
  // Once the writer waits, it holds back later readers.
  ASSERT_TRUE(eventually([&] { return !lock.try_read(); }));
  writer.abort();
  EXPECT_EQ(writer.join_blocking().error(), JoinError::Aborted);
  EXPECT_TRUE(lock.try_read());  // its place in the queue is gone
  EXPECT_EQ(stage.load(), 0);
}

// ---- the blocking bridge ----

awaitable<void> ticker(std::atomic<int>* ticks) {
  for (;;) {
    ticks->fetch_add(1);
    co_await sleep(1ms);
  }
}

awaitable<int> slow_answer() {
  co_await sleep(30ms);
  co_return 42;
}

TEST(Bridge, FromTheMainThreadOtherTasksKeepRunning) {
  Runtime rt(workers(2));
  std::atomic<int> ticks{0};
  auto t = rt.spawn("ticker", ticker(&ticks));
  ASSERT_TRUE(eventually([&] { return ticks.load() > 0; }));
  int before = ticks.load();
  EXPECT_EQ(block_on_in_runtime(rt.handle(), slow_answer()), 42);
  EXPECT_GT(ticks.load(), before + 3);
  EXPECT_EQ(block_on(rt.handle(), slow_answer()), 42);
  t.abort();
}

awaitable<int> bridge_from_the_pool(Handle h) {
  // A blocking job on the pool runs async work to completion with the twins' form.
  auto job = [h] { return block_on(h, slow_answer()) + 1; };  // named: see spawn_blocking
  co_return co_await spawn_blocking(std::move(job));
}

TEST(Bridge, FromABlockingPoolThread) {
  Runtime rt(workers(1));
  EXPECT_EQ(run(rt, bridge_from_the_pool(rt.handle())), 43);
}

awaitable<int> produce_later(Sender<int> tx) {
  co_await sleep(5ms);
  co_await tx.send(7);
  co_return 0;
}

awaitable<int> recv_one(Receiver<int> rx) {
  auto v = co_await rx.recv();
  co_return v.value_or(-1);
}

awaitable<int> bridge_on_the_only_worker(Handle h, Receiver<int> rx) {
  // This task occupies the runtime's only worker while it blocks: the producer task, ready
  // meanwhile, must still run.
  co_return block_on_in_runtime(h, recv_one(rx));
}

TEST(Bridge, FromTheOnlyWorkerReadyTasksStillFinish) {
  Runtime rt(workers(1));
  auto [tx, rx] = channel<int>(1);
  auto producer = rt.spawn("producer", produce_later(tx));
  auto h = rt.spawn("bridge", bridge_on_the_only_worker(rt.handle(), rx));
  EXPECT_EQ(h.join_blocking().value(), 7);
  EXPECT_TRUE(producer.join_blocking());
}

awaitable<int> relay(Receiver<int> in, Sender<int> out) {
  auto v = co_await in.recv();
  co_await out.send(*v + 1);
  co_return 0;
}

awaitable<int> wake_then_bridge(Handle h, Sender<int> to_relay, Receiver<int> from_relay) {
  // The relay's wake-up is queued behind this task on this worker; the bridge must hand it on.
  (void)to_relay.try_send(1);
  co_return block_on_in_runtime(h, recv_one(from_relay));
}

TEST(Bridge, WorkQueuedOnTheBlockingWorkerIsHandedOn) {
  Runtime rt(workers(1));
  auto [a_tx, a_rx] = channel<int>(1);
  auto [b_tx, b_rx] = channel<int>(1);
  auto r = rt.spawn("relay", relay(a_rx, b_tx));
  std::this_thread::sleep_for(5ms);  // the relay waits in its receive
  auto h = rt.spawn("bridge", wake_then_bridge(rt.handle(), a_tx, b_rx));
  EXPECT_EQ(h.join_blocking().value(), 2);
  EXPECT_TRUE(r.join_blocking());
}

enum class Oops { Broken };

awaitable<std::expected<int, Oops>> fails_with_error() {
  co_await sleep(1ms);
  co_return std::unexpected(Oops::Broken);
}

awaitable<int> throws_logic_error() {
  co_await sleep(1ms);
  throw std::logic_error("as thrown");
}

TEST(Bridge, FailuresComeBackUnchanged) {
  Runtime rt(workers(2));
  auto r = block_on_in_runtime(rt.handle(), fails_with_error());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Oops::Broken);
  try {
    block_on(rt.handle(), throws_logic_error());
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "as thrown");
  }
}

awaitable<int> block_on_inside_a_task(Handle h) { co_return block_on(h, slow_answer()); }

TEST(BridgeDeathTest, BlockOnOnAWorkerIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt(workers(1));
        auto h = rt.spawn("bad", block_on_inside_a_task(rt.handle()));
        (void)h.join_blocking();
      },
      "block_on called on a runtime worker thread");
}

}  // namespace
}  // namespace vantrel::rt
