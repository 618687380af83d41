/*
 * Tests select and with_timeout over channel receives, sleeps, socket reads and a branch that
 * throws. A result carries the winner's index and an optional per branch. The race tests do not
 * care who wins: they check that what was sent equals what was handed back plus what is still
 * queued. Probes in the branches' frames show that losers are cleaned up before select returns, or
 * before join answers after an abort.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "fixture.hpp"
#include "vantrel/runtime/channel.hpp"
#include "vantrel/runtime/oneshot.hpp"
#include "vantrel/runtime/select.hpp"

namespace vantrel::rt {
namespace {

using namespace std::chrono_literals;
using testing::DropProbe;
using testing::eventually;
using testing::Loopback;
using testing::run;
using tcp = asio::ip::tcp;

awaitable<void> sleep_with_probe(Duration d, std::atomic<bool>* dropped) {
  DropProbe probe(dropped);
  co_await sleep(d);
}

awaitable<std::size_t> recv_or_long_sleep(Receiver<int> rx, std::atomic<bool>* loser_dropped,
                                          int* got) {
  auto r = co_await select(rx.recv(), sleep_with_probe(3600s, loser_dropped));
  EXPECT_TRUE(loser_dropped->load());  // the loser was cleaned up before select returned
  // Two layers of optional: the outer says whether this branch completed, the inner whether the
  // receive yielded an item.
  if (auto& v = r.get<0>()) *got = v->value_or(-1);
  co_return r.index;
}

TEST(Select, WinnerAnswersAndLosersAreCleanedUpFirst) {
  // The test never advances this clock, so the hour-long sleep cannot win.
  auto time = std::make_shared<ManualTime>();
  Runtime rt(workers(2).with_time(time));
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.try_send(9));
  std::atomic<bool> dropped{false};
  int got = 0;
  EXPECT_EQ(run(rt, recv_or_long_sleep(rx, &dropped, &got)), 0u);
  EXPECT_EQ(got, 9);
  // The losing sleep must also have withdrawn its timer, not just destroyed its frame.
  EXPECT_EQ(time->pending_timers(), 0u);
}

awaitable<SelectResult<std::optional<int>, std::optional<int>>> recv_either(Receiver<int> a,
                                                                            Receiver<int> b) {
  co_return co_await select(a.recv(), b.recv());
}

TEST(Select, ReadyBranchesWinFromARandomStartAndLosersConsumeNothing) {
  Runtime rt(workers(2));
  int wins[2] = {0, 0};
  for (int i = 0; i < 400; ++i) {
    auto [ta, ra] = channel<int>(1);
    auto [tb, rb] = channel<int>(1);
    ASSERT_TRUE(ta.try_send(1));
    ASSERT_TRUE(tb.try_send(2));
    auto r = run(rt, recv_either(ra, rb));
    ++wins[r.index];
    // Whatever the losing branch did not hand back is still in its queue.
    int held = static_cast<int>(ra.len() + rb.len());
    int handed = (r.get<0>() ? 1 : 0) + (r.get<1>() ? 1 : 0);
    // If the first branch wins with its item, the other queue must still hold one: 1 + 1 = 2. A
    // loser that took an item and dropped it would give 1.
    ASSERT_EQ(held + handed, 2);
  }
  // An even choice gives about 200 wins each in 400 rounds. The limit of 100 leaves wide room for
  // chance but catches a fixed starting branch.
  EXPECT_GT(wins[0], 100);
  EXPECT_GT(wins[1], 100);
}

awaitable<int> recv_against_timer(Receiver<int> rx, Duration d) {
  auto r = co_await select(rx.recv(), sleep(d));
  auto& v = r.get<0>();
  // Looks at the receive's own slot, not at the index, so an item handed back still counts if the
  // timer was the winner.
  co_return (v && *v) ? 1 : 0;
}

TEST(Select, RacesOfAReceiveAgainstATimerLoseNoItem) {
  Runtime rt(workers(4));
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    auto [tx, rx] = channel<int>(1);
    // The timer and the send below each come after 0 to 59 µs, so that they often collide.
    auto delay = std::chrono::microseconds(rng() % 60);
    auto h = rt.spawn("race", recv_against_timer(rx, delay));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60));
    ASSERT_TRUE(tx.try_send(i));
    int received = h.join_blocking().value();
    // One item was sent, so either the task returned 1 and the queue is empty, or it returned 0
    // and the item is still queued.
    ASSERT_EQ(received + static_cast<int>(rx.len()), 1) << "iteration " << i;
  }
}

awaitable<int> recv_against_recv(Receiver<int> a, Receiver<int> b) {
  auto r = co_await select(a.recv(), b.recv());
  int n = 0;
  // Both slots are checked because a receive may complete even though the other branch won.
  if (r.get<0>() && *r.get<0>()) ++n;
  if (r.get<1>() && *r.get<1>()) ++n;
  co_return n;
}

TEST(Select, RacesOfTwoReceivesLoseNoItem) {
  Runtime rt(workers(4));
  for (int i = 0; i < 2000; ++i) {
    auto [ta, ra] = channel<int>(1);
    auto [tb, rb] = channel<int>(1);
    auto h = rt.spawn("race", recv_against_recv(ra, rb));
    std::thread other([&, tb = tb] { (void)tb.try_send(2); });
    ASSERT_TRUE(ta.try_send(1));
    // Both sends must be over before the items are counted; otherwise the sum could come up short
    // without a loss.
    other.join();
    int received = h.join_blocking().value();
    ASSERT_EQ(received + static_cast<int>(ra.len() + rb.len()), 2) << "iteration " << i;
  }
}

awaitable<int> fails_soon() {
  // Suspends first, so the exception arises once select is already waiting rather than while it
  // starts its branches.
  co_await sleep(1ms);
  throw std::runtime_error("branch failed");
}

awaitable<int> select_with_failure() {
  auto r = co_await select(fails_soon(), sleep(3600s));
  co_return static_cast<int>(r.index);
}

TEST(Select, ABranchThatThrowsWinsAndIsRethrown) {
  Runtime rt(workers(2));
  // Had the failure not ended the select, the run would last as long as the other branch's hour.
  EXPECT_THROW(run(rt, select_with_failure()), std::runtime_error);
}

awaitable<void> counted_sleep(Duration d, std::atomic<int>* started, std::atomic<bool>* dropped) {
  DropProbe probe(dropped);
  started->fetch_add(1);
  co_await sleep(d);
}

awaitable<void> select_forever(std::atomic<int>* started, std::atomic<bool>* a_dropped,
                               std::atomic<bool>* b_dropped) {
  co_await select(counted_sleep(3600s, started, a_dropped),
                  counted_sleep(3600s, started, b_dropped));
}

TEST(Select, AbortingTheTaskCancelsEveryBranch) {
  Runtime rt(workers(2));
  std::atomic<int> started{0};
  std::atomic<bool> a{false}, b{false};
  auto h = rt.spawn("selector", select_forever(&started, &a, &b));
  // Abort only once both branches run: an abort before that cancels branches never made.
  ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
  h.abort();
  EXPECT_EQ(h.join_blocking().error(), JoinError::Aborted);
  // Read with no further waiting: by the time join answers, both branch frames must already be
  // destroyed.
  EXPECT_TRUE(a.load());
  EXPECT_TRUE(b.load());
}

// ---- time-outs and sockets ----

awaitable<std::size_t> read_some(tcp::socket* s, std::array<char, 64>* buf) {
  // The buffer belongs to the caller's frame and must stay alive until the read has ended.
  co_return co_await s->async_read_some(asio::buffer(*buf), use_awaitable);
}

awaitable<std::string> timeout_then_read(tcp::socket* s, OneshotSender<int> timed_out) {
  std::array<char, 64> buf{};
  auto first = co_await with_timeout(cancellable(*s, read_some(s, &buf)), 30ms);
  if (first) co_return "early: " + std::string(buf.data(), *first);
  // The test writes only after this signal, so no data can reach the first read and turn the
  // time-out into an early result.
  timed_out.send(1);
  // Reuses the same socket and buffer: the timed-out read must have let go of both and left the
  // socket usable.
  std::size_t n = co_await read_some(s, &buf);
  co_return std::string(buf.data(), n);
}

TEST(WithTimeout, SilentSocketTimesOutAndLaterReadsWhatArrives) {
  Runtime rt(workers(2));
  Loopback lo(rt.handle().io_context());
  auto [tx, rx] = oneshot<int>();
  auto h = rt.spawn("reader", timeout_then_read(&lo.client, std::move(tx)));
  ASSERT_TRUE(rx.recv_blocking());
  asio::write(lo.server, asio::buffer(std::string("hello")));
  EXPECT_EQ(h.join_blocking().value(), "hello");
}

awaitable<int> value_at_deadline() {
  // Both the value and the deadline are due at once, and the tie must go to the value. The test
  // repeats this because the order of the two may vary between runs.
  auto r = co_await with_timeout(sleep(0ms), 0ms);
  co_return r ? 1 : 0;
}

TEST(WithTimeout, AValueReadyAtTheDeadlineWins) {
  Runtime rt(workers(2));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(run(rt, value_at_deadline()), 1);
}

awaitable<std::string> recv_or_read(Receiver<std::string> rx, tcp::socket* s) {
  std::array<char, 64> buf{};
  auto r = co_await select(rx.recv(), cancellable(*s, read_some(s, &buf)));
  std::string out;
  // The two checks are independent, so when both branches completed the text holds both parts, as
  // in "chan:item;sock:bytes;".
  if (auto& v = r.get<0>(); v && *v) out += "chan:" + **v + ";";
  if (auto& n = r.get<1>()) out += "sock:" + std::string(buf.data(), *n) + ";";
  co_return out;
}

awaitable<std::string> read_rest(tcp::socket* s) {
  std::array<char, 64> buf{};
  std::size_t n = co_await s->async_read_some(asio::buffer(buf), use_awaitable);
  co_return std::string(buf.data(), n);
}

TEST(Select, AChannelReceiveAndASocketReadLoseNeither) {
  Runtime rt(workers(4));
  for (int i = 0; i < 50; ++i) {
    Loopback lo(rt.handle().io_context());
    auto [tx, rx] = channel<std::string>(1);
    // Both sources are filled before the select starts, so either branch may win.
    asio::write(lo.server, asio::buffer(std::string("bytes")));
    ASSERT_TRUE(tx.try_send("item"));
    auto got = run(rt, recv_or_read(rx, &lo.client));
    bool chan = got.find("chan:item;") != std::string::npos;
    bool sock = got.find("sock:bytes;") != std::string::npos;
    ASSERT_TRUE(chan || sock) << got;
    // Whatever the select did not report must still be at its source: the item in the channel, the
    // bytes in the socket. If a cancelled read had swallowed the bytes, read_rest would find
    // nothing to return.
    if (!chan) {
      EXPECT_EQ(rx.try_recv().value(), "item");
    }
    if (!sock) {
      EXPECT_EQ(run(rt, read_rest(&lo.client)), "bytes");
    }
  }
}

}  // namespace
}  // namespace vantrel::rt
