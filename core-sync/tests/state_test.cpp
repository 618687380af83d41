/*
 * Runs the sync state against a real store: ops are applied in memory, queued as pending, written
 * by a flush and read back by a fresh load. The tests cover what a load refuses, when a flush
 * writes at all, what stays queued after a failed one, how the version vector is cut to 256
 * devices, and how deleted maps outlive their pruned tombstones. The fixture opens the store for
 * each test, and the load and flush helpers report errors themselves, so test bodies mostly
 * compare states and count rows.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>

#include "sync_fixture.hpp"
#include "vantrel/store/transaction.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::sync {
namespace {

using namespace testing;
using store::testing::StoreTest;

constexpr std::uint64_t kStateNow = 1'700'000'000;

// Compares the content that a reload must bring back. The pending queues, the dirty flag and the
// replica are left out, so tests that care about them check them separately.
void expect_same_state(const SyncState& a, const SyncState& b) {
  EXPECT_EQ(a.entries, b.entries);
  EXPECT_EQ(a.tombstones, b.tombstones);
  EXPECT_EQ(a.map_index, b.map_index);
  EXPECT_EQ(a.vector, b.vector);
  EXPECT_EQ(a.clock(), b.clock());
  EXPECT_EQ(a.last_prune, b.last_prune);
  EXPECT_EQ(a.pruned, b.pruned);
  // The loop below moves both iterators but tests only the first, so equal sizes are a
  // precondition. Ops are compared through their pointers, since a loaded state has its own
  // copies.
  ASSERT_EQ(a.ops.size(), b.ops.size());
  for (auto i = a.ops.begin(), j = b.ops.begin(); i != a.ops.end(); ++i, ++j) {
    EXPECT_EQ(i->first, j->first);
    EXPECT_EQ(*i->second.op, *j->second.op);
  }
}

std::size_t rows(store::Store& st, std::string_view table) {
  return store::store_list_row_ids(st, table)->size();
}

class SyncStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open();
  }
  SyncState load() {
    // ASSERT cannot be used in a function that returns a value, so a failed load is recorded and
    // an empty state is returned; the test carries on with that.
    auto s = sync_state_load(*store_, replica_);
    EXPECT_TRUE(s.has_value()) << (s ? "" : describe(s.error()));
    return s ? std::move(*s) : SyncState{};
  }
  void flush(SyncState& s) {
    auto r = sync_state_flush(*store_, s);
    ASSERT_TRUE(r.has_value()) << describe(r.error());
  }
  Bytes stored(const SyncOpRef& op) { return store::testing::to_bytes(*encode_sync_op(*op)); }
  void write_meta() {
    auto meta = encode_sync_meta(SyncMeta{});
    ASSERT_TRUE(sync_state_save(*store_, *meta, {}, {}, {}).has_value());
  }
  void insert(std::string_view table, const Id16& row, ByteView payload) {
    ASSERT_TRUE(store::store_insert_row(*store_, table, row, new_item(), payload).has_value());
  }
  DeviceId replica_ = id_of(0xD1);
  DeviceId other_ = id_of(0xD2);
};

TEST_F(SyncStoreTest, OpRowsWithoutMetaLoadEmpty) {
  insert(kOpTable, id_of(1), proto::as_bytes("not an op"));
  const SyncState s = load();
  EXPECT_TRUE(sync_state_is_empty(s));
  EXPECT_EQ(s.replica, replica_);
  EXPECT_FALSE(s.dirty);
}

TEST_F(SyncStoreTest, BadRowsFailTheWholeLoad) {
  const SyncOpRef op = blank_op(other_, 5, 0, flag(1));
  SyncOp stale = *op;
  // Changes the counter but keeps the op id made for counter 0. The row is stored under that same
  // id, so only the check of id against stamp can catch it.
  stale.body.counter = 9;
  struct Case {
    const char* name;
    std::string_view table;
    Id16 row;
    Bytes payload;
  };
  const Case cases[] = {
      {"row id is not the op id", kOpTable, id_of(0x44), stored(op)},
      {"op row that does not decode", kOpTable, op->op_id(), Bytes{0x00, 0x01}},
      {"op id that does not match its stamp", kOpTable, op->op_id(),
       store::testing::to_bytes(*encode_sync_op(stale))},
      {"meta row that does not decode", kMetaTable, kMetaRowId, Bytes{0x00, 0x00}},
      {"pruned row of another payload", kPrunedTable, id_of(3), Bytes{0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(clear_sync_tables(*store_).has_value());
    // Op rows are ignored while there is no meta row, so the bad op would go unnoticed without
    // this. The meta case inserts its own damaged row instead.
    if (c.table != kMetaTable) write_meta();
    insert(c.table, c.row, c.payload);
    auto s = sync_state_load(*store_, replica_);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), SyncError::corrupt());
  }
}

TEST_F(SyncStoreTest, FlushAndLoadGiveTheSameState) {
  SyncState s = load();
  s.replica = replica_;
  const SyncSigner signer = blank_signer();
  // Four ops are applied in all, but the remote flag on map 2 at kStateNow + 10 beats the local
  // one at kStateNow, so three remain.
  ASSERT_TRUE(sync_apply_local(s, path("app/a", "1"), kStateNow, signer).has_value());
  ASSERT_TRUE(sync_apply_local(s, flag(2), kStateNow, signer).has_value());
  (void)sync_apply_op(s, blank_op(other_, kStateNow + 9, 3, removed(7)));
  (void)sync_apply_op(s, blank_op(other_, kStateNow + 10, 0, flag(2, false)));
  flush(s);
  EXPECT_TRUE(s.pending_put.empty());
  EXPECT_FALSE(s.dirty);
  EXPECT_EQ(rows(*store_, kOpTable),
            3u);  // the replaced flag of this device never reached the store
  const SyncState again = load();
  expect_same_state(s, again);
  EXPECT_TRUE(again.pending_put.empty() && again.pending_delete.empty() && !again.dirty);
}

int count_begins(unsigned, void* ctx, void* stmt, void*) {
  // For SQLITE_TRACE_STMT the third argument is the prepared statement. Matching only the prefix
  // also counts forms such as BEGIN IMMEDIATE.
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (sql != nullptr && std::strncmp(sql, "BEGIN", 5) == 0) ++*static_cast<int*>(ctx);
  return 0;
}

TEST_F(SyncStoreTest, EmptyFlushOpensNoTransaction) {
  int begins = 0;
  sqlite3_trace_v2(store_->connection.handle(), SQLITE_TRACE_STMT, count_begins, &begins);
  SyncState s = load();
  flush(s);
  EXPECT_EQ(begins, 0);
  EXPECT_EQ(rows(*store_, kMetaTable), 0u);
  // With nothing queued, the dirty flag alone is enough for one transaction. The flush clears it,
  // so the next one opens none.
  s.dirty = true;
  flush(s);
  EXPECT_EQ(begins, 1);
  flush(s);
  EXPECT_EQ(begins, 1);
  // The callback holds a pointer to the local begins, so it has to be removed before this function
  // returns and the store is closed.
  sqlite3_trace_v2(store_->connection.handle(), 0, nullptr, nullptr);
}

TEST_F(SyncStoreTest, FailedFlushKeepsEverythingPending) {
  SyncState s = load();
  s.replica = replica_;
  ASSERT_TRUE(sync_apply_local(s, path("app/a", "1"), kStateNow, blank_signer()).has_value());
  (void)sync_apply_op(s, blank_op(other_, kStateNow, 0, removed(4)));
  ASSERT_TRUE(
      store::execute_statement(store_->connection,
                               "CREATE TEMP TRIGGER fail_sync BEFORE INSERT ON main.sealed_row "
                               "BEGIN SELECT RAISE(ABORT, 'injected sync failure'); END;")
          .has_value());
  // The copy is taken before the flush, to show that the failure neither empties nor alters the
  // queue. The later flush depends on that to write the same ops.
  const auto put = s.pending_put;
  auto r = sync_state_flush(*store_, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SyncError::Kind::Store);
  EXPECT_NE(r.error().store.text.find("injected sync failure"), std::string::npos);
  EXPECT_EQ(s.pending_put, put);
  EXPECT_TRUE(s.dirty);
  EXPECT_EQ(rows(*store_, kOpTable), 0u);

  ASSERT_TRUE(store::execute_statement(store_->connection, "DROP TRIGGER fail_sync;").has_value());
  flush(s);
  expect_same_state(s, load());
}

TEST_F(SyncStoreTest, ThreeHundredDevicesStoreTheNewest256) {
  SyncState s = load();
  VersionVector received;
  for (int i = 0; i < 300; ++i) {
    DeviceId d{};
    // High byte first, so the byte order of the ids is the numeric order of i even above 255.
    d[0] = static_cast<std::uint8_t>(i >> 8);
    d[1] = static_cast<std::uint8_t>(i);
    // Stamps fall as ids rise, except a run of equal stamps across the cut.
    const std::uint64_t t = i < 240 ? 10'000 - i : 500;
    received[d] = {t, static_cast<std::uint32_t>(i % 3)};
  }
  sync_vector_merge(s, received);
  const VectorList list = sync_vector_list(s.vector);
  ASSERT_EQ(list.size(), 256u);
  EXPECT_TRUE(std::is_sorted(
      list.begin(), list.end(),
      [](const VectorEntry& a, const VectorEntry& b) { return a.replica < b.replica; }));
  // All 240 distinct stamps, then of the run at time 500 its greatest counter (devices 242, 245,
  // ...), the first 16 in id order.
  std::vector<int> kept_of_run;
  for (const VectorEntry& e : list) {
    if (e.time == 500) kept_of_run.push_back(e.replica[0] << 8 | e.replica[1]);
  }
  std::vector<int> want;
  // Counter 2 belongs to 20 devices of the run, 242 to 299, but only 256 - 240 = 16 places are
  // free. The last one kept is 242 + 3 * 15 = 287; 290, 293, 296 and 299 drop out.
  for (int k = 0; k < 16; ++k) want.push_back(242 + 3 * k);
  EXPECT_EQ(kept_of_run, want);
  flush(s);
  const SyncState again = load();
  EXPECT_EQ(again.vector.size(), 256u);
  for (const VectorEntry& e : list)
    EXPECT_EQ(again.vector.at(e.replica), (ClockStamp{e.time, e.counter}));

  VersionVector few{{id_of(1), {1, 1}}, {id_of(2), {2, 2}}};
  EXPECT_EQ(sync_vector_list(few).size(), 2u);
}

TEST_F(SyncStoreTest, PruneEdgesAndPrunedMapsStayDeleted) {
  SyncState s = load();
  s.replica = replica_;
  const std::uint64_t deleted_at = kStateNow;
  (void)sync_apply_op(s, blank_op(other_, deleted_at, 0, removed(6)));
  (void)sync_apply_op(s, blank_op(other_, deleted_at + 100, 0, removed(8)));
  flush(s);
  ASSERT_EQ(rows(*store_, kOpTable), 2u);

  s.last_prune = 1'000;
  // A return of 0 means either not due or nothing old enough, so last_prune is what tells the two
  // apart: it moves only when the prune ran.
  EXPECT_EQ(sync_prune_if_due(s, 1'000 + kPruneInterval - 1), 0u);
  EXPECT_EQ(sync_prune_if_due(s, 900), 0u);  // a clock that went back counts as no time
  EXPECT_EQ(sync_prune_if_due(s, 1'000 + kPruneInterval), 0u);  // ran, nothing old enough
  EXPECT_EQ(s.last_prune, 1'000 + kPruneInterval);

  // A tombstone must be older than kTombstoneAge, so at exactly that age it stays. Map 8 was
  // deleted 100 later and survives both calls.
  EXPECT_EQ(sync_prune(s, deleted_at + kTombstoneAge), 0u);
  EXPECT_EQ(sync_prune(s, deleted_at + kTombstoneAge + 1), 1u);
  // The tombstone and its op are gone, but the map id lives on in the pruned set, which is what
  // keeps late ops from bringing the map back.
  EXPECT_TRUE(sync_map_deleted(s, id_of(6)));
  EXPECT_FALSE(s.tombstones.contains(id_of(6)));
  flush(s);
  EXPECT_EQ(rows(*store_, kOpTable), 1u);
  EXPECT_EQ(rows(*store_, kPrunedTable), 1u);

  // After a reload, the pruned map refuses ops of any age, local and remote alike.
  SyncState again = load();
  EXPECT_TRUE(sync_map_deleted(again, id_of(6)));
  EXPECT_EQ(sync_apply_op(again, blank_op(other_, deleted_at + kTombstoneAge * 2, 0, flag(6))).kind,
            ApplyOutcome::Kind::NoEffect);
  EXPECT_EQ(sync_apply_op(again, blank_op(other_, 3, 0, flag(6))).kind,
            ApplyOutcome::Kind::NoEffect);
  EXPECT_EQ(sync_apply_op(again, blank_op(other_, 4, 0, removed(6))).kind,
            ApplyOutcome::Kind::NoEffect);
  // The outer result is a success and the inner optional is empty: a local change to a deleted map
  // is no error, it just produces no op.
  EXPECT_FALSE(sync_apply_local(again, flag(6), kStateNow * 2, blank_signer())->has_value());
  EXPECT_FALSE(sync_apply_local(again, removed(6), kStateNow * 2, blank_signer())->has_value());
  EXPECT_TRUE(again.entries.empty());
  // Map 9 was never deleted, so the refusals above are tied to the pruned id and not to old
  // stamps.
  EXPECT_EQ(sync_apply_op(again, blank_op(other_, 5, 0, flag(9))).kind,
            ApplyOutcome::Kind::Applied);
}

TEST_F(SyncStoreTest, ReplacedOpLeavesWithItsItem) {
  SyncState s = load();
  const SyncOpRef first = blank_op(other_, 10, 0, path("app/secret", "old content"));
  (void)sync_apply_op(s, first);
  flush(s);
  auto row = store::store_get_row(*store_, kOpTable, first->op_id());
  ASSERT_TRUE(row.has_value() && row->has_value());
  // The item id is copied now because the row that holds it is deleted by the next flush.
  const store::ItemId item = (*row)->item;
  ASSERT_TRUE(store::item_key(*store_, item).has_value());

  (void)sync_apply_op(s, blank_op(other_, 11, 0, path("app/secret", "new content")));
  flush(s);
  EXPECT_FALSE(store::store_get_row(*store_, kOpTable, first->op_id())->has_value());
  EXPECT_FALSE(store::item_key(*store_, item).has_value());
  EXPECT_EQ(rows(*store_, kOpTable), 1u);
  // Reopening shows that the key is gone from the stored data too, and not just from the open
  // store object.
  close();
  open();
  EXPECT_FALSE(store::item_key(*store_, item).has_value());
  EXPECT_EQ(load().ops.size(), 1u);
}

}  // namespace
}  // namespace vantrel::sync
