/*
 * Tests Notify's wake-ups and the timers behind Interval and sleep. Most timer tests use a
 * ManualTime, which moves only when the test advances it, so deadlines are checked exactly. The
 * usual order is to spawn a task, wait until it is really waiting or its timer is pending, and
 * then notify or advance. Doing that too early would miss the waiter, or start its delay from the
 * later time. The last test runs on the real clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "fixture.hpp"
#include "vantrel/runtime/notify.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run;

awaitable<void> wait_notified(Notify* n, std::atomic<int>* woken) {
  co_await n->notified();
  // Reached only when the wait returns normally; an aborted waiter is not counted.
  woken->fetch_add(1);
}

TEST(Notify, OneStoresASingleWakeUpAndAllStoresNone) {
  Runtime rt(workers(2));
  Notify n;
  n.notify_one();
  n.notify_one();  // coalesces with the first
  std::atomic<int> woken{0};
  auto a = rt.spawn("a", wait_notified(&n, &woken));
  ASSERT_TRUE(a.join_blocking());
  auto b = rt.spawn("b", wait_notified(&n, &woken));
  // notify_all wakes only the waiters present: b must be waiting before it is called.
  ASSERT_TRUE(eventually([&] {
    // Workers link waiters into this list concurrently, so it is read under the Notify's own
    // mutex.
    std::lock_guard lk(n.mutex);
    return n.waiters.front() != nullptr;
  }));
  EXPECT_FALSE(b.is_finished());  // the second notify was absorbed

  n.notify_all();
  ASSERT_TRUE(b.join_blocking());
  n.notify_all();  // nobody waits: nothing is stored
  EXPECT_FALSE(n.has_stored());
  EXPECT_EQ(woken.load(), 2);
}

TEST(Notify, AllWakesEveryPresentWaiter) {
  Runtime rt(workers(4));
  Notify n;
  std::atomic<int> woken{0};
  std::vector<TaskHandle<void>> hs;
  for (int i = 0; i < 10; ++i) hs.push_back(rt.spawn("w", wait_notified(&n, &woken)));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(n.mutex);
    std::size_t c = 0;
    for (auto* op = n.waiters.front(); op; op = op->next) ++c;
    // All ten must be queued before notify_all. A task arriving later would find nothing stored,
    // and its join below would block.
    return c == 10;
  }));
  n.notify_all();
  for (auto& h : hs) ASSERT_TRUE(h.join_blocking());
  EXPECT_EQ(woken.load(), 10);
}

// Each round issues one wake-up, which must end in exactly one place: consumed by a waiter that
// finished, or stored in the Notify because the waiter was aborted. A waiter aborted after it was
// handed the wake-up must therefore give it back.
TEST(Notify, RacesOfNotifyAgainstAbortLoseNoWakeUp) {
  Runtime rt(workers(4));
  // The fixed seed repeats the same delays and call orders on every run; the thread timing still
  // varies.
  std::mt19937 rng(42);
  int passed_on_or_stored = 0, consumed = 0;
  for (int i = 0; i < 3000; ++i) {
    Notify n;
    std::atomic<int> woken{0};
    auto h = rt.spawn("waiter", wait_notified(&n, &woken));
    int spin = static_cast<int>(rng() % 200);
    // A delay of 0 to 199 turns, so the calls land before, during or after the waiter's queueing.
    // The fence keeps the compiler from dropping the empty loop.
    for (int s = 0; s < spin; ++s) std::atomic_signal_fence(std::memory_order_seq_cst);
    if (rng() % 2) {
      n.notify_one();
      h.abort();
    } else {
      h.abort();
      n.notify_one();
    }
    auto r = h.join_blocking();
    if (r) {
      ++consumed;
      ASSERT_FALSE(n.has_stored()) << "iteration " << i;
    } else {
      ++passed_on_or_stored;
      ASSERT_TRUE(n.has_stored()) << "iteration " << i << ": the wake-up was lost";
    }
  }
  EXPECT_EQ(consumed + passed_on_or_stored, 3000);
}

// ---- time ----

awaitable<int> tick_n(Interval* iv, int n) {
  // The schedule lives in the Interval, so a later tick_n on the same one carries on where the
  // last stopped.
  for (int i = 0; i < n; ++i) co_await iv->tick();
  co_return n;
}

TEST(ManualTimeInterval, MissedTicksBurstOrDelay) {
  auto time = std::make_shared<ManualTime>();
  Runtime rt(workers(2).with_time(time));
  const Duration p = 1s;

  Interval burst(*time, p, FirstTick::Now, MissedTicks::Burst);
  Interval delay(*time, p, FirstTick::Now, MissedTicks::Delay);
  EXPECT_EQ(run(rt, tick_n(&burst, 1)), 1);  // the first tick is now
  EXPECT_EQ(run(rt, tick_n(&delay, 1)), 1);
  time->advance(3500ms);

  // Burst: the ticks at 1, 2 and 3 s complete at once; the next waits for 4 s.
  EXPECT_EQ(run(rt, tick_n(&burst, 3)), 3);
  auto next_burst = rt.spawn("burst", tick_n(&burst, 1));
  // Delay: one late tick at once, the next a period after it (4.5 s).
  EXPECT_EQ(run(rt, tick_n(&delay, 1)), 1);
  auto next_delay = rt.spawn("delay", tick_n(&delay, 1));
  // Both tasks must have armed their timers before the clock moves again.
  ASSERT_TRUE(eventually([&] { return time->pending_timers() == 2; }));
  EXPECT_EQ(delay.next_deadline(), Instant(4500ms));
  // The clock reaches 4.0 s, which is due for burst but half a second early for delay.
  time->advance(500ms);
  EXPECT_TRUE(next_burst.join_blocking());
  EXPECT_FALSE(next_delay.is_finished());
  time->advance(499ms);
  // Real time, not manual: it gives a task woken too early the chance to finish, so that the next
  // check would catch it.
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(next_delay.is_finished());
  time->advance(1ms);
  EXPECT_TRUE(next_delay.join_blocking());
}

TEST(ManualTimeInterval, FirstTickAfterAPeriod) {
  auto time = std::make_shared<ManualTime>();
  Runtime rt(workers(1).with_time(time));
  Interval iv(*time, 10s, FirstTick::AfterPeriod, MissedTicks::Burst);
  auto h = rt.spawn("tick", tick_n(&iv, 1));
  ASSERT_TRUE(eventually([&] { return time->pending_timers() == 1; }));
  time->advance(9s);
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(h.is_finished());
  time->advance(1s);
  EXPECT_TRUE(h.join_blocking());
}

awaitable<void> sleep_then_record(Duration d, int id, std::vector<int>* order, std::mutex* m) {
  co_await sleep(d);
  std::lock_guard lk(*m);
  order->push_back(id);
}

TEST(ManualTimeSleep, AdvanceFiresDueTimersInDeadlineOrder) {
  // The argument is the wall clock's start in Unix milliseconds. Advancing by 35 ms moves it to
  // ...035 and elapsed() to 35,000,000 ns.
  auto time = std::make_shared<ManualTime>(1'700'000'000'000);
  Runtime rt(workers(1).with_time(time));
  std::vector<int> order;
  std::mutex m;
  std::vector<TaskHandle<void>> hs;
  int delays[] = {30, 10, 20, 40};
  for (int i = 0; i < 4; ++i)
    hs.push_back(rt.spawn(
        "s", sleep_then_record(std::chrono::milliseconds(delays[i]), delays[i], &order, &m)));
  ASSERT_TRUE(eventually([&] { return time->pending_timers() == 4; }));
  // Passes the deadlines at 10, 20 and 30 ms and leaves the one at 40 ms, which the later 5 ms
  // reach exactly.
  time->advance(35ms);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(hs[static_cast<std::size_t>(i)].join_blocking());
  EXPECT_FALSE(hs[3].is_finished());
  EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));  // one worker: resumed in firing order
  EXPECT_EQ(time->now_unix_millis(), 1'700'000'000'035u);
  EXPECT_EQ(time->elapsed().nanos, 35'000'000u);
  time->advance(5ms);
  EXPECT_TRUE(hs[3].join_blocking());
}

awaitable<Duration> timed_sleep(Duration d) {
  auto t0 = std::chrono::steady_clock::now();
  co_await sleep(d);
  co_return std::chrono::steady_clock::now() - t0;
}

TEST(SteadySleep, SleepsAtLeastItsDurationAndZeroIsImmediate) {
  Runtime rt(workers(2));
  auto took = run(rt, timed_sleep(20ms));
  // The lower bound is the promise under test; the upper bounds are loose to allow for a busy
  // machine.
  EXPECT_GE(took, 20ms);
  EXPECT_LT(took, 1s);
  EXPECT_LT(run(rt, timed_sleep(0ms)), 100ms);
  // Many sleeps of different lengths, armed out of order, all end.
  std::vector<TaskHandle<Duration>> hs;
  // Gives 0, 7, 14, 21, 3, 10 and so on, so a new timer is often due before ones already armed.
  for (int i = 0; i < 50; ++i)
    hs.push_back(rt.spawn("s", timed_sleep(std::chrono::milliseconds((i * 7) % 25))));
  for (auto& h : hs) EXPECT_TRUE(h.join_blocking());
}

}  // namespace
}  // namespace vantrel::rt
