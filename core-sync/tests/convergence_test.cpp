// Convergence: any set of ops, applied in any order, with duplicates and with flushes and reloads
// on a real store in between, leaves the same state, and that state is the one computed directly
// from the set: per map the smallest deletion, per key of an undeleted map the greatest stamp.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "sync_fixture.hpp"
#include "vantrel/store/transaction.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::sync {
namespace {

using namespace testing;

// The expected result in the terms of SyncState: the winning op per key, the winning deletion per
// map, the ids that must remain in the log, the greatest stamp per replica and the greatest of
// all.
struct Model {
  std::map<SyncKey, SyncEntry> entries;
  IdMap<SyncEntry> tombstones;
  std::set<Id16> log;
  VersionVector vector;
  ClockStamp clock;
};

SyncEntry entry_of(const SyncOp& op) { return {op.time(), op.counter(), op.replica(), op.op_id()}; }

// Takes two passes because a write may stand before the deletion of its map: with a write to map 2
// at index 0 and the deletion at index 5, a single pass would keep the entry. The clock and the
// vector count each op, including those that lose.
Model model_of(const std::vector<SyncOpRef>& ops) {
  Model m;
  for (const auto& op : ops) {
    const ClockStamp at{op->time(), op->counter()};
    m.clock = std::max(m.clock, at);
    // operator[] creates a missing entry, so the guard keeps an op at time 0 and counter 0, which
    // random_op_set can draw, from adding its replica to the vector.
    if (at > ClockStamp{}) m.vector[op->replica()] = std::max(m.vector[op->replica()], at);
    const ChangeTarget t = sync_key_of(op->change());
    if (const auto* d = std::get_if<DeletedMap>(&t)) {
      auto [it, fresh] = m.tombstones.try_emplace(d->map_id, entry_of(*op));
      // The replica is part of the stamp, so two deletions of one map at the same time and counter
      // still have one smallest.
      if (!fresh && op_stamp(*op) < it->second.stamp()) it->second = entry_of(*op);
    }
  }
  for (const auto& op : ops) {
    const ChangeTarget t = sync_key_of(op->change());
    const auto* k = std::get_if<SyncKey>(&t);
    if (k == nullptr) continue;
    if (auto map = sync_key_map_id(*k); map && m.tombstones.contains(*map)) continue;
    auto [it, fresh] = m.entries.try_emplace(*k, entry_of(*op));
    if (!fresh && op_stamp(*op) > it->second.stamp()) it->second = entry_of(*op);
  }
  // An op that was overwritten, or that wrote into a deleted map, wins nowhere and so must be gone
  // from the log.
  for (const auto& [k, e] : m.entries) m.log.insert(e.op_id);
  for (const auto& [k, e] : m.tombstones) m.log.insert(e.op_id);
  return m;
}

void expect_matches(const SyncState& s, const Model& m, std::uint32_t seed) {
  EXPECT_EQ(s.entries, m.entries) << "seed " << seed;
  EXPECT_EQ(s.tombstones, m.tombstones) << "seed " << seed;
  std::set<Id16> log;
  for (const auto& [id, logged] : s.ops) log.insert(id);
  EXPECT_EQ(log, m.log) << "seed " << seed;
  EXPECT_EQ(s.vector, m.vector) << "seed " << seed;
  EXPECT_EQ(s.clock(), m.clock) << "seed " << seed;
  // Rebuilt from the entries, so a map that lost its last entry must not leave an empty set behind
  // in s.map_index.
  IdMap<std::set<SyncKey>> index;
  for (const auto& [k, e] : m.entries) {
    if (auto map = sync_key_map_id(k)) index[*map].insert(k);
  }
  EXPECT_EQ(s.map_index, index) << "seed " << seed;
}

std::vector<SyncOpRef> random_op_set(std::mt19937& rng) {
  const DeviceId replicas[] = {id_of(0x31), id_of(0x32), id_of(0x33)};
  // The standard fixes the output of mt19937 but not that of its distributions, so the plain
  // remainder makes a seed give the same op set with any standard library. The shuffle in deliver
  // has no such guarantee.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::set<OpStamp> used;
  std::vector<SyncOpRef> ops;
  const int n = 4 + pick(22);
  for (int i = 0; i < n; ++i) {
    // Few seconds and counters, so stamps tie across replicas.
    const OpStamp stamp{static_cast<std::uint64_t>(pick(6)), static_cast<std::uint32_t>(pick(3)),
                        replicas[pick(3)]};
    // Two different changes under one stamp would have no greatest, so the second is skipped and
    // the set may hold fewer than n ops.
    if (!used.insert(stamp).second) continue;
    const std::uint8_t map = static_cast<std::uint8_t>(1 + pick(3));
    SyncChange c;
    switch (pick(6)) {
      case 0:
        c = removed(map);
        break;
      case 1:
        c = change::ItemFlag{id_of(map), static_cast<FlagKind>(pick(2)), pick(2) == 1};
        break;
      case 2:
        c = change::ItemFolder{id_of(map), folder::User{static_cast<std::uint32_t>(i)},
                               std::nullopt};
        break;
      case 3:
        c = change::DraftRecord{id_of(map), value_of(std::to_string(i))};
        break;
      case 4:
        c = path(pick(2) ? "app/x" : "app/y", std::to_string(i));
        break;
      default:
        c = change::RetentionRuleValue{static_cast<std::uint32_t>(pick(2)), std::nullopt};
        break;
    }
    ops.push_back(blank_op(stamp.replica, stamp.time, stamp.counter, std::move(c)));
  }
  return ops;
}

class SyncConvergence : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open();
  }
  void clear_tables() { ASSERT_TRUE(clear_sync_tables(*store_).has_value()); }

  // Delivers the set in a random order with some ops twice, flushing and reloading now and then.
  SyncState deliver(std::vector<SyncOpRef> ops, std::mt19937& rng, bool with_store) {
    // The length is taken before the list grows, so the appended copies are not themselves
    // considered for copying.
    const std::size_t n = ops.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (rng() % 4 == 0) ops.push_back(ops[i]);
    }
    std::shuffle(ops.begin(), ops.end(), rng);
    // Both deliveries of a seed use the same store, and rows left by the first would show up in
    // the second.
    if (with_store) clear_tables();
    SyncState s;
    s.replica = id_of(0x31);
    for (const auto& op : ops) {
      (void)sync_apply_op(s, op);
      if (with_store && rng() % 5 == 0) {
        EXPECT_TRUE(sync_state_flush(*store_, s).has_value());
        auto again = sync_state_load(*store_, s.replica);
        EXPECT_TRUE(again.has_value());
        // Delivery goes on from the reloaded state, so whatever a flush failed to write would be
        // missing from the final comparison.
        if (again) s = std::move(*again);
      }
    }
    if (with_store) {
      EXPECT_TRUE(sync_state_flush(*store_, s).has_value());
      // The stored rows are exactly the log.
      EXPECT_EQ(store::store_list_row_ids(*store_, kOpTable)->size(), s.ops.size());
      auto again = sync_state_load(*store_, s.replica);
      EXPECT_TRUE(again.has_value());
      if (again) s = std::move(*again);
    }
    return s;
  }

  void run_sets(std::uint32_t first, std::uint32_t count) {
    for (std::uint32_t seed = first; seed < first + count; ++seed) {
      std::mt19937 rng(seed);
      const std::vector<SyncOpRef> ops = random_op_set(rng);
      const Model m = model_of(ops);
      // Seeds divisible by 3 use the store in both deliveries, remainder 1 only in the second,
      // remainder 2 in neither. The generator runs on between the calls, so the second order is
      // drawn afresh.
      const SyncState a = deliver(ops, rng, seed % 3 == 0);
      const SyncState b = deliver(ops, rng, seed % 3 != 2);
      expect_matches(a, m, seed);
      expect_matches(b, m, seed);
      // Stops at the first failing seed, so that its messages are not buried under those of later
      // ones.
      if (::testing::Test::HasFailure()) return;
    }
  }
};

TEST_F(SyncConvergence, RandomSetsInRandomOrdersMatchTheModel) { run_sets(1, 400); }

// Its own suite name lets a test filter select or leave out the long run.
class SyncConvergenceSlow : public SyncConvergence {};

TEST_F(SyncConvergenceSlow, ThousandsOfSeededSets) { run_sets(10'000, 4'000); }

}  // namespace
}  // namespace vantrel::sync
