/*
 * Exercises the channel, the one-shot and the watch, mostly at their edges: full, closed, aborted
 * and already satisfied. Tests close a side by moving its handle into an inner scope, where it is
 * destroyed. Cases that must show a task waiting spawn it, pause briefly and then check or abort
 * it, while the stress case counts each item's arrivals.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "vantrel/runtime/channel.hpp"
#include "vantrel/runtime/oneshot.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/runtime/watch.hpp"

namespace vantrel::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run;

TEST(Channel, TrySendAnswersFullOrClosedWithTheItem) {
  auto [tx, rx] = channel<std::string>(64);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(tx.try_send(std::to_string(i)));
  auto full = tx.try_send("sixty-fifth");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, TrySendErrorKind::Full);
  EXPECT_EQ(full.error().item, "sixty-fifth");
  EXPECT_EQ(rx.len(), 64u);
  // Frees one place, so the next failed send comes from the missing receiver and not from a full
  // queue.
  EXPECT_EQ(rx.try_recv().value(), "0");
  {
    auto gone = std::move(rx);
  }
  auto closed = tx.try_send("late");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, TrySendErrorKind::Closed);
  EXPECT_EQ(closed.error().item, "late");
}

TEST(Channel, ReceiversDrainThenSeeClosed) {
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  { auto gone = std::move(tx); }
  // The only sender is gone, yet both queued items come out first; after them the blocking and the
  // trying receive each report the end.
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.recv_blocking(), std::optional<int>(2));
  EXPECT_EQ(rx.recv_blocking(), std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

awaitable<void> send_blocked(Sender<int> tx, int v, std::atomic<bool>* waiting) {
  // Set before the send, so it shows that the task runs, not that the send already waits; the
  // test's short sleep gives it time to get there.
  waiting->store(true);
  co_await tx.send(v);
}

TEST(Channel, AbortedSendChangesNothing) {
  Runtime rt(workers(2));
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  std::atomic<bool> waiting{false};
  auto h = rt.spawn("sender", send_blocked(tx, 2, &waiting));
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  std::this_thread::sleep_for(2ms);
  h.abort();
  EXPECT_EQ(h.join_blocking().error(), JoinError::Aborted);
  EXPECT_EQ(rx.try_recv().value(), 1);
  // Empty and not Closed, since tx is still held here; a 2 would mean the aborted send got
  // through.
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
}

awaitable<void> send_when_room(Sender<int> tx, int v) {
  auto r = co_await tx.send(v);
  EXPECT_TRUE(r);
}

TEST(Channel, SendWaitsForRoom) {
  Runtime rt(workers(2));
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto h = rt.spawn("sender", send_when_room(tx, 2));
  std::this_thread::sleep_for(5ms);
  // The single place is still taken by 1, so the task can finish only after the receive below.
  EXPECT_FALSE(h.is_finished());
  EXPECT_EQ(rx.recv_blocking(), std::optional<int>(1));
  EXPECT_TRUE(h.join_blocking());
  EXPECT_EQ(rx.recv_blocking(), std::optional<int>(2));
}

awaitable<void> produce(Sender<std::uint32_t> tx, std::uint32_t first, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    auto r = co_await tx.send(first + i);
    if (!r) throw std::runtime_error("closed");
  }
}

// Each value is an index into seen and must stay below its size. The loop ends once the channel is
// closed and drained.
awaitable<void> consume(Receiver<std::uint32_t> rx, std::vector<std::atomic<int>>* seen) {
  while (auto v = co_await rx.recv()) (*seen)[*v].fetch_add(1);
}

TEST(Channel, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr std::uint32_t kProducers = 64, kConsumers = 16, kEach = 500;
  Runtime rt(workers(8));
  std::vector<std::atomic<int>> seen(kProducers * kEach);
  std::vector<TaskHandle<void>> consumers, producers;
  {
    // The test's own tx must die with this scope: a sender left alive would keep the consumers
    // waiting, and their joins below would not return.
    auto [tx, rx] = channel<std::uint32_t>(64);
    for (std::uint32_t c = 0; c < kConsumers; ++c) consumers.push_back(rt.spawn("consumer", consume(rx, &seen)));
    // Producer p sends p * 500 to p * 500 + 499, so the ranges do not overlap and together cover
    // the 32000 counters once.
    for (std::uint32_t p = 0; p < kProducers; ++p) producers.push_back(rt.spawn("producer", produce(tx, p * kEach, kEach)));
  }
  for (auto& p : producers) ASSERT_TRUE(p.join_blocking());
  for (auto& c : consumers) ASSERT_TRUE(c.join_blocking());
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
}

TEST(Channel, UnboundedNeverFull) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(i));
  EXPECT_EQ(rx.len(), 10000u);
}

// ---- one-shot ----

awaitable<std::expected<int, Closed>> recv_oneshot(OneshotReceiver<int> rx) { co_return co_await rx.recv(); }

TEST(Oneshot, DeliversOnceOrClosed) {
  Runtime rt(workers(1));
  {
    auto [tx, rx] = oneshot<int>();
    ASSERT_TRUE(tx.send(7));
    // A second send hands its item back and leaves the first value in place.
    EXPECT_EQ(tx.send(8).error(), 8);
    EXPECT_EQ(run(rt, recv_oneshot(std::move(rx))).value(), 7);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    // A sender destroyed without sending ends the wait with an error instead of leaving it
    // pending.
    EXPECT_FALSE(run(rt, recv_oneshot(std::move(rx))));
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.send(3).error(), 3);
  }
}

// ---- watch ----

awaitable<int> wait_above(WatchReceiver<int> rx, int floor) {
  auto r = co_await rx.wait_for([floor](const int& v) { return v > floor; });
  co_return r.value();
}

awaitable<int> count_changes(WatchReceiver<int> rx) {
  int n = 0;
  while (co_await rx.changed()) ++n;
  co_return n;
}

TEST(Watch, WaitForChecksTheCurrentValueFirst) {
  Runtime rt(workers(2));
  auto [tx, rx] = watch<int>(10);
  EXPECT_EQ(run(rt, wait_above(rx, 5)), 10);  // already true: no wait
  auto h = rt.spawn("waiter", wait_above(rx, 20));
  // 15 is not above 20, so the task must go on waiting until 25 arrives.
  tx.send(15);
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(h.is_finished());
  tx.send(25);
  EXPECT_EQ(h.join_blocking().value(), 25);
}

TEST(Watch, ChangedSeesNewValuesThenClosed) {
  Runtime rt(workers(2));
  auto [tx, rx] = watch<int>(0);
  auto fresh = subscribe(tx);
  // A new subscriber counts the current value as seen, so the initial 0 is no change.
  EXPECT_FALSE(fresh.has_changed());
  tx.send(1);
  EXPECT_TRUE(fresh.has_changed());
  EXPECT_EQ(fresh.borrow_and_update(), 1);
  // Each receiver keeps its own mark: fresh has taken the 1 as read, but rx has not, so the copy
  // given to the task still counts it.
  auto h = rt.spawn("counter", count_changes(rx));
  { auto gone = std::move(tx); }
  // The one send before the counter started counts as one change; then the watch closed.
  EXPECT_EQ(h.join_blocking().value(), 1);
}

}  // namespace
}  // namespace vantrel::rt
