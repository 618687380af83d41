// Sealed-row inserts (1 KiB payloads, 1,000 per transaction) and point reads of the encrypted
// store, beside plain SQLite inserts and reads of the same payloads into a table with the same
// pragmas, in the same temporary directory (VANTREL_BENCH_DIR, default the system's). Small
// transactions (one 100-byte row each) from 1, 4 and 16 callers sharing the store behind one
// lock, each answered once its commit is durable (the group commit), beside the same callers on
// plain SQLite in WAL with synchronous=FULL; on disk and on tmpfs, each figure labelled.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_dir.hpp"
#include "vantrel/store/group_commit.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/store/transaction.hpp"

namespace {

using namespace vantrel;

constexpr int kRowsPerTxn = 1000;
constexpr std::size_t kPayload = 1024;

using bench::temp_dir;

// Maps a row number to the same id every time. The first eight bytes are the number times an odd
// constant, which scatters neighbouring rows across the key order; the last eight are the number
// itself, so two numbers never share an id. For n = 1 the id starts 15 7C 4A and its ninth byte is
// 01.
store::RowId row_id(std::uint64_t n) {
  store::RowId id{};
  // Spread like random ids, but reproducible so the read benchmarks can find them.
  std::uint64_t x = n * 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(x >> (8 * i));
  for (int i = 0; i < 8; ++i) id[8 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

// An encrypted store in a directory of its own, which the destructor deletes with everything in
// it. Passing a directory hands it over for deletion.
struct SealedStore {
  std::filesystem::path dir;
  store::Store store;
  store::ItemId item;
  // Rows inserted by `insert_batch` so far, and the number the next batch starts from; numbers 0
  // to rows - 1 can be read back through `row_id`.
  std::uint64_t rows = 0;
  explicit SealedStore(std::filesystem::path d = temp_dir()) : dir(std::move(d)) {
    crypto::Key32 master;
    master[0] = 1;
    store = std::move(*store::open_store(dir, master.view()));
    // Needs the open store, so it follows `open_store`; the rows inserted by the benchmarks all
    // belong to this one item.
    item = *store::store_create_item_txn(store);
  }
  // Closes the store before its files are removed from under it.
  ~SealedStore() {
    (void)store::close_store(store);
    std::filesystem::remove_all(dir);
  }
  // Inserts 1,000 rows in one transaction. The first failing insert leaves the callback with its
  // error, which then aborts the process. `rows` moves on only after success, so the second batch
  // uses numbers 1,000 to 1,999.
  void insert_batch(const std::vector<std::uint8_t>& payload) {
    auto r = store::store_transaction(store, [&](store::StoreTxn& txn) -> store::StoreResult<void> {
      for (int i = 0; i < kRowsPerTxn; ++i) {
        if (auto w = store::txn_insert_row(txn, "bench", row_id(rows + i), item, payload); !w)
          return w;
      }
      return {};
    });
    if (!r) std::abort();
    rows += kRowsPerTxn;
  }
};

struct PlainStore {
  std::filesystem::path dir;
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  std::uint64_t rows = 0;
  // Opens the connection without SQLite's own mutex, so callers on several threads must serialise
  // their use of it, as the small-transaction benchmark does with its lock.
  explicit PlainStore(std::filesystem::path d = temp_dir()) : dir(std::move(d)) {
    const std::string path = (dir / "plain.db").string();
    if (sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      std::abort();
    }
    // `auto_vacuum` has to be set before the first table exists, so it leads the batch. The
    // two-column primary key is a separate index beside the rowid table, so each insert writes to
    // both.
    exec(
        "PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = WAL; PRAGMA secure_delete = ON;"
        "PRAGMA synchronous = FULL; PRAGMA temp_store = MEMORY; PRAGMA trusted_schema = OFF;"
        "PRAGMA cell_size_check = ON;"
        "CREATE TABLE plain (tbl TEXT NOT NULL, id BLOB NOT NULL, payload BLOB NOT NULL,"
        "  PRIMARY KEY (tbl, id));");
    // Prepared after the table is created, since preparing resolves its name, and then reused so
    // that parsing SQL is not part of each row's cost.
    sqlite3_prepare_v3(db, "INSERT INTO plain (tbl, id, payload) VALUES (?1, ?2, ?3)", -1,
                       SQLITE_PREPARE_PERSISTENT, &insert, nullptr);
    sqlite3_prepare_v3(db, "SELECT payload FROM plain WHERE tbl = ?1 AND id = ?2", -1,
                       SQLITE_PREPARE_PERSISTENT, &select, nullptr);
  }
  // The statements go first: `sqlite3_close` refuses with SQLITE_BUSY while one is still open. The
  // files go last.
  ~PlainStore() {
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  void insert_batch(const std::vector<std::uint8_t>& payload) {
    exec("BEGIN IMMEDIATE");
    for (int i = 0; i < kRowsPerTxn; ++i) {
      const store::RowId id = row_id(rows + i);
      // SQLITE_STATIC makes SQLite keep the pointers without copying, so `id` and `payload` must
      // stay alive until the step is done. The id dies at the end of each pass, but the next pass
      // binds a new one before stepping again.
      sqlite3_bind_text(insert, 1, "bench", 5, SQLITE_STATIC);
      sqlite3_bind_blob(insert, 2, id.data(), 16, SQLITE_STATIC);
      sqlite3_bind_blob(insert, 3, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      // A stepped statement must be reset before it accepts new bindings.
      sqlite3_reset(insert);
    }
    exec("COMMIT");
    rows += kRowsPerTxn;
  }
};

std::vector<std::uint8_t> payload_bytes() { return std::vector<std::uint8_t>(kPayload, 0x5A); }

void BM_SealedInsert(benchmark::State& state) {
  SealedStore s;
  const auto payload = payload_bytes();
  for (auto _ : state) s.insert_batch(payload);
  state.SetItemsProcessed(state.iterations() * kRowsPerTxn);
}
// Measured in wall time, because waiting for the disk at each commit does not show up as CPU time.
BENCHMARK(BM_SealedInsert)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_PlainInsert(benchmark::State& state) {
  PlainStore s;
  const auto payload = payload_bytes();
  for (auto _ : state) s.insert_batch(payload);
  state.SetItemsProcessed(state.iterations() * kRowsPerTxn);
}
BENCHMARK(BM_PlainInsert)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// A whole number of batches, so the 20 loading calls insert exactly the row numbers 0 to 19,999
// that the reads draw from.
constexpr int kReadRows = 20 * kRowsPerTxn;

void BM_SealedPointRead(benchmark::State& state) {
  SealedStore s;
  const auto payload = payload_bytes();
  for (int i = 0; i < kReadRows / kRowsPerTxn; ++i) s.insert_batch(payload);
  // The fixed seed gives both read benchmarks the same sequence of rows.
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    auto row = store::store_get_row(s.store, "bench", row_id(rng() % kReadRows));
    // Tells a failed read from a missing row, but both abort: every number drawn was inserted
    // above.
    if (!row || !*row) std::abort();
    benchmark::DoNotOptimize((*row)->payload.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealedPointRead);

void BM_PlainPointRead(benchmark::State& state) {
  PlainStore s;
  const auto payload = payload_bytes();
  for (int i = 0; i < kReadRows / kRowsPerTxn; ++i) s.insert_batch(payload);
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    const store::RowId id = row_id(rng() % kReadRows);
    sqlite3_bind_text(s.select, 1, "bench", 5, SQLITE_STATIC);
    sqlite3_bind_blob(s.select, 2, id.data(), 16, SQLITE_STATIC);
    if (sqlite3_step(s.select) != SQLITE_ROW) std::abort();
    // A copy of the payload, as the caller of a store read gets one.
    std::vector<std::uint8_t> copy(
        static_cast<const std::uint8_t*>(sqlite3_column_blob(s.select, 0)),
        static_cast<const std::uint8_t*>(sqlite3_column_blob(s.select, 0)) +
            sqlite3_column_bytes(s.select, 0));
    benchmark::DoNotOptimize(copy.data());
    // Comes after the copy, since the column pointer is no longer valid once the statement is
    // reset. It also ends the read and readies the statement for the next bindings.
    sqlite3_reset(s.select);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainPointRead);

// ---- small transactions from concurrent callers ---------------------------------------------

constexpr int kSmallPerCaller = 64;  // transactions per caller per iteration

// Runs `commit(caller, n)` kSmallPerCaller times on each of `callers` threads.
template <class F>
void run_callers(int callers, F&& commit) {
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(callers));
  for (int c = 0; c < callers; ++c) {
    // The caller number is captured by value because the loop changes it; the rest may be
    // references, as all threads are joined before this function returns. `commit` runs on several
    // threads at once and must do its own locking.
    threads.emplace_back([&, c] {
      for (int n = 0; n < kSmallPerCaller; ++n) commit(c, n);
    });
  }
  for (auto& t : threads) t.join();
}

// Args: medium (0 disk, 1 tmpfs), callers; with a third argument 0, each commit syncs the log
// itself under the lock (no group commit), the store's own reference.
void BM_GroupCommitSmall(benchmark::State& state) {
  const bool tmpfs = state.range(0) != 0;
  const int callers = static_cast<int>(state.range(1));
  const bool grouped = state.range(2) != 0;
  SealedStore s(bench::temp_dir_on(tmpfs));
  std::mutex lock;
  const std::vector<std::uint8_t> payload(100, 0x33);
  // Changed only under `lock`, so each transaction gets its own row id; at the end it is the
  // number of commits.
  std::uint64_t next = 0;
  for (auto _ : state) {
    run_callers(callers, [&](int, int) {
      // Declared outside the locked block so they outlive it. Without grouping they keep these
      // initial values.
      std::shared_ptr<store::GroupCommit> group;
      std::uint64_t mark = 0;
      {
        const std::lock_guard held(lock);
        std::optional<store::DeferredSync> deferred;
        // Set up before the insert and, being declared after `held`, destroyed before the lock is
        // released.
        if (grouped) deferred.emplace(s.store);
        if (!store::store_insert_row(s.store, "small", row_id(next++), s.item, payload))
          std::abort();
        if (deferred) {
          // Taken while `deferred` still exists; the shared pointer then keeps the group alive for
          // the wait.
          group = deferred->group();
          mark = deferred->mark();
        }
      }
      // Waits with the lock released, so other callers can commit meanwhile and one sync can cover
      // several commits. With the wait inside the lock, callers would go one at a time and nothing
      // could be grouped.
      if (!store::wait_durable(group, mark)) std::abort();
    });
  }
  state.SetItemsProcessed(state.iterations() * callers * kSmallPerCaller);
  state.SetLabel(bench::medium_of(s.dir));
  const auto syncs = static_cast<double>(s.store.group_commit->syncs());
  // For example, 640 commits over 80 syncs give 8. With no syncs counted, the divisor is 1, which
  // avoids dividing by zero.
  state.counters["commits_per_sync"] = static_cast<double>(next) / (syncs > 0 ? syncs : 1);
}
BENCHMARK(BM_GroupCommitSmall)
    ->ArgsProduct({{0, 1}, {1, 4, 16}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->UseRealTime();

void BM_PlainFullSyncSmall(benchmark::State& state) {
  const bool tmpfs = state.range(0) != 0;
  const int callers = static_cast<int>(state.range(1));
  PlainStore s(bench::temp_dir_on(tmpfs));
  std::mutex lock;
  const std::vector<std::uint8_t> payload(100, 0x33);
  std::uint64_t next = 0;
  for (auto _ : state) {
    run_callers(callers, [&](int, int) {
      // Held through COMMIT, which syncs the log under synchronous=FULL, so callers queue for one
      // sync each.
      const std::lock_guard held(lock);
      const store::RowId id = row_id(next++);
      s.exec("BEGIN IMMEDIATE");
      sqlite3_bind_text(s.insert, 1, "small", 5, SQLITE_STATIC);
      sqlite3_bind_blob(s.insert, 2, id.data(), 16, SQLITE_STATIC);
      sqlite3_bind_blob(s.insert, 3, payload.data(), static_cast<int>(payload.size()),
                        SQLITE_STATIC);
      if (sqlite3_step(s.insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(s.insert);
      s.exec("COMMIT");
    });
  }
  state.SetItemsProcessed(state.iterations() * callers * kSmallPerCaller);
  state.SetLabel(bench::medium_of(s.dir));
}
BENCHMARK(BM_PlainFullSyncSmall)
    ->ArgsProduct({{0, 1}, {1, 4, 16}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
