/*
 * Checks that broadcast receivers get items in order, learn how many they lost when they fall
 * behind, and see the close after the items still held. The small cases trace exact numbers; the
 * last one runs many producers and receivers at once and balances received plus lagged items
 * against the sends.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fixture.hpp"
#include "vantrel/runtime/broadcast.hpp"

namespace vantrel::rt {
namespace {

using testing::run;

awaitable<std::vector<std::expected<int, BroadcastRecvError>>> receive_n(BroadcastReceiver<int> rx, int n) {
  std::vector<std::expected<int, BroadcastRecvError>> out;
  for (int i = 0; i < n; ++i) out.push_back(co_await rx.recv());
  co_return out;
}

// 300 sends into 256 places lose the first 44, so the 257 results are one lag report of 44
// followed by items 44 to 299.
TEST(Broadcast, LaggingReceiverIsToldThenGetsTheLastHeldInOrder) {
  Runtime rt(workers(1));
  auto made = broadcast<int>(256);
  ASSERT_TRUE(made);
  auto& [tx, rx] = *made;
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(tx.send(i));
  auto got = run(rt, receive_n(rx, 257));
  ASSERT_FALSE(got[0]);
  EXPECT_EQ(got[0].error(), (BroadcastRecvError{BroadcastRecvError::Lagged, 44}));
  for (int i = 1; i <= 256; ++i) ASSERT_EQ(got[i].value(), 44 + i - 1);
}

TEST(Broadcast, LateSubscriberMissesEarlierItemsAndNoSubscriberIsFine) {
  auto made = broadcast<int>(16);
  ASSERT_TRUE(made);
  auto tx = made->first;
  { auto drop = std::move(made->second); }
  // With no receiver left the send fails and hands the item back, but the channel stays usable:
  // the later subscriber gets the next item.
  auto none = tx.send(1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().item, 1);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(2).value(), 1u);
  EXPECT_EQ(late.try_recv().value(), 2);
  EXPECT_EQ(late.try_recv().error(), BroadcastTryRecvError::Empty);
}

TEST(Broadcast, CapacityRoundsUpAndZeroIsRefused) {
  EXPECT_EQ(broadcast<int>(300)->first.capacity(), 512u);
  EXPECT_EQ(broadcast<int>(256)->first.capacity(), 256u);
  EXPECT_EQ(broadcast<int>(1)->first.capacity(), 1u);
  EXPECT_FALSE(broadcast<int>(0));
  // The next power of two above this value does not fit in std::size_t, so it cannot be rounded
  // up.
  EXPECT_FALSE(broadcast<int>(std::numeric_limits<std::size_t>::max()));
  auto made = broadcast<int>(300);
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(made->first.send(i));
  EXPECT_EQ(made->second.try_recv().value(), 0);  // 512 held, none lost
}

TEST(Broadcast, ReceiversDrainThenSeeClosed) {
  Runtime rt(workers(1));
  auto made = broadcast<int>(8);
  auto rx = std::move(made->second);
  ASSERT_TRUE(made->first.send(5));
  { auto drop = std::move(made->first); }
  // The sender is gone by now, yet the held 5 must come before Closed.
  auto got = run(rt, receive_n(rx, 2));
  EXPECT_EQ(got[0].value(), 5);
  EXPECT_EQ(got[1].error().kind, BroadcastRecvError::Closed);
}

struct Stamp {
  std::uint32_t producer;
  std::uint32_t seq;
};

awaitable<void> stamp_producer(BroadcastSender<Stamp> tx, std::uint32_t id, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    Stamp s{id, i};
    tx.send(s);
    if (i % 64 == 0) co_await asio::post(asio::use_awaitable);  // let receivers in
  }
}

struct Tally {
  std::uint64_t items = 0;
  std::uint64_t lagged = 0;
  bool in_order = true;
};

awaitable<Tally> tally(BroadcastReceiver<Stamp> rx, std::uint32_t producers) {
  Tally t;
  std::vector<std::int64_t> last(producers, -1);
  for (;;) {
    auto r = co_await rx.recv();
    if (!r) {
      if (r.error().kind == BroadcastRecvError::Closed) break;
      t.lagged += r.error().skipped;
      continue;
    }
    // Gaps are allowed, since lag causes them; an equal or smaller number means a duplicate or a
    // swap. last starts at -1 so that sequence 0 passes.
    if (static_cast<std::int64_t>(r->seq) <= last[r->producer]) t.in_order = false;
    last[r->producer] = r->seq;
    ++t.items;
  }
  co_return t;
}

TEST(Broadcast, ConcurrentProducersEachReceiverAccountsForEverySend) {
  constexpr std::uint32_t kProducers = 8, kEach = 20000, kReceivers = 4;
  Runtime rt(workers(8));
  std::vector<TaskHandle<Tally>> receivers;
  std::vector<TaskHandle<void>> producers;
  {
    // The senders held here must die with this scope, after the producers are joined: one left
    // alive would keep tally from seeing Closed, and the receiver joins below would hang.
    auto made = broadcast<Stamp>(4096);
    auto tx = made->first;
    // Subscribing before the producers start makes every send count for each receiver: 8 * 20000 =
    // 160000.
    for (std::uint32_t r = 0; r < kReceivers; ++r) receivers.push_back(rt.spawn("tally", tally(tx.subscribe(), kProducers)));
    { auto drop = std::move(made->second); }
    for (std::uint32_t p = 0; p < kProducers; ++p) producers.push_back(rt.spawn("producer", stamp_producer(tx, p, kEach)));
    for (auto& p : producers) ASSERT_TRUE(p.join_blocking());
  }
  for (auto& r : receivers) {
    auto t = r.join_blocking().value();
    EXPECT_EQ(t.items + t.lagged, std::uint64_t{kProducers} * kEach);
    EXPECT_TRUE(t.in_order);
  }
}

}  // namespace
}  // namespace vantrel::rt
