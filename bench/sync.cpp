// The sync log at the size of a busy account: 100,000 ops applied and flushed in one
// transaction, beside inserting their stored forms through the store (an item each) and into
// plain SQLite with the store's pragmas; loading them beside reading their rows; and merging one
// received op beside the one signature check it costs. Stores live in VANTREL_BENCH_DIR (default
// the system's temporary directory). Peak RSS is reported as a counter (MiB).
//
// The bulk ops carry random signature bytes: applying, storing and loading never check a
// signature, and a real one costs the same bytes. The merge benchmark signs and checks for real.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_dir.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/store/transaction.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/sync/sync_state.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::sync;

// Times a bulk path and a single-op path through the sync code, each next to a cheaper yardstick.
// One fixed set of ops is built on first use and shared by the bulk benchmarks, whose encoded
// forms also feed the two insert yardsticks. TempStore gives each store a directory of its own and
// removes it afterwards, and FilledStore puts the flushed ops in one for the read benchmarks. The
// merge and signature benchmarks use SignedOps instead. Setup done before a loop or under
// PauseTiming stays off the clock, and a failed step aborts the run rather than yielding a figure
// for less work.
constexpr int kOps = 100'000;

using bench::temp_dir;

// Linux gives ru_maxrss in KiB, so 204,800 becomes 200 MiB. It is the high-water mark of the whole
// process and never falls, so a benchmark's counter also includes the peaks of those run before
// it.
double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// 100,000 ops of three devices: path values with 64-byte values, each its own key.
const std::vector<SyncOpRef>& bulk_ops() {
  // Built once, by whichever benchmark asks first. The callers ask before their timed loop, so the
  // cost of building lands in no measurement.
  static const std::vector<SyncOpRef> ops = [] {
    std::vector<SyncOpRef> out;
    out.reserve(kOps);
    // The fixed seed gives the same signature bytes on every run.
    std::mt19937_64 rng(5);
    for (int i = 0; i < kOps; ++i) {
      DeviceId replica{};
      replica.fill(static_cast<std::uint8_t>(1 + i % 3));
      const Bytes value(64, static_cast<std::uint8_t>(i));
      // Seven consecutive ops share a second and the third argument tells them apart, so no two
      // ops have the same pair. Op 15 gets 1'700'000'002 and 1, from a replica filled with byte 1
      // (15 % 3 is 0).
      SyncOp op{sync_op_new(replica, 1'700'000'000 + static_cast<std::uint64_t>(i / 7),
                            static_cast<std::uint32_t>(i % 7),
                            change::PathValue{*SyncText::copy("app/key/" + std::to_string(i)),
                                              *SyncValue::copy(value)}),
                {}};
      // Each draw is 64 bits wide; the cast keeps the low eight.
      for (auto& b : op.signature.bytes) b = static_cast<std::uint8_t>(rng());
      // The ops are const and held by shared pointer, so the same objects can go into a new state
      // on each iteration.
      out.push_back(std::make_shared<const SyncOp>(std::move(op)));
    }
    return out;
  }();
  return ops;
}

// The stored form of every bulk op, as the flush writes it.
std::vector<crypto::SecretBytes> stored_forms() {
  std::vector<crypto::SecretBytes> forms;
  forms.reserve(kOps);
  // The order is that of bulk_ops(): forms[i] belongs to op i, and both insert benchmarks rely on
  // this when they pair an id with its payload.
  for (const auto& op : bulk_ops()) forms.push_back(*encode_sync_op(*op));
  return forms;
}

struct TempStore {
  std::filesystem::path dir = temp_dir();
  store::Store store;
  TempStore() {
    crypto::Key32 master;
    master[0] = 1;
    store = std::move(*store::open_store(dir, master.view()));
  }
  // The store is closed before its directory is removed, so that no file is deleted while the
  // store still has it open.
  ~TempStore() {
    (void)store::close_store(store);
    std::filesystem::remove_all(dir);
  }
};

void BM_SyncApply(benchmark::State& state) {
  const auto& ops = bulk_ops();
  for (auto _ : state) {
    SyncState s;
    for (const auto& op : ops) benchmark::DoNotOptimize(sync_apply_op(s, op));
    // Emptying the state frees 100,000 entries, which is not part of applying, so it happens with
    // the clock stopped.
    state.PauseTiming();
    s = SyncState{};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOps);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
// One iteration is already 100,000 ops, so three are enough and the library need not search for a
// count.
BENCHMARK(BM_SyncApply)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SyncApplyAndFlush(benchmark::State& state) {
  const auto& ops = bulk_ops();
  for (auto _ : state) {
    state.PauseTiming();
    TempStore t;
    state.ResumeTiming();
    SyncState s;
    for (const auto& op : ops) benchmark::DoNotOptimize(sync_apply_op(s, op));
    if (!sync_state_flush(t.store, s)) std::abort();
    state.PauseTiming();
    s = SyncState{};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOps);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
// Wall time, because a flush also waits for the disk, and CPU time would leave that waiting out.
BENCHMARK(BM_SyncApplyAndFlush)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same stored forms through the store: one transaction, an item and a row each.
void BM_StoreInsertStoredForms(benchmark::State& state) {
  // Encoded before the loop, so only the inserting is timed, whereas the flush benchmark also pays
  // for its encoding.
  const std::vector<crypto::SecretBytes> forms = stored_forms();
  for (auto _ : state) {
    state.PauseTiming();
    TempStore t;
    state.ResumeTiming();
    // An error from either call ends the lambda early and comes back in r, which aborts the run
    // below.
    auto r =
        store::store_transaction(t.store, [&](store::StoreTxn& txn) -> store::StoreResult<void> {
          for (std::size_t i = 0; i < forms.size(); ++i) {
            auto item = store::txn_create_item(txn);
            if (!item) return std::unexpected(item.error());
            if (auto w =
                    store::txn_insert_row(txn, kOpTable, bulk_ops()[i]->op_id(), *item, forms[i]);
                !w)
              return w;
          }
          return {};
        });
    if (!r) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_StoreInsertStoredForms)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PlainSqliteInsertStoredForms(benchmark::State& state) {
  const std::vector<crypto::SecretBytes> forms = stored_forms();
  for (auto _ : state) {
    state.PauseTiming();
    const std::filesystem::path dir = temp_dir();
    sqlite3* db = nullptr;
    // NOMUTEX drops the connection's own lock, which suits a connection used by this one thread.
    if (sqlite3_open_v2((dir / "plain.db").c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      std::abort();
    }
    // auto_vacuum has to come before CREATE TABLE, since SQLite lets it be switched on freely only
    // while the database has no tables.
    sqlite3_exec(
        db,
        "PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = WAL; PRAGMA secure_delete = ON;"
        "PRAGMA synchronous = FULL; PRAGMA temp_store = MEMORY; PRAGMA trusted_schema = OFF;"
        "PRAGMA cell_size_check = ON;"
        "CREATE TABLE plain (tbl TEXT NOT NULL, id BLOB NOT NULL, payload BLOB NOT NULL,"
        "  PRIMARY KEY (tbl, id));",
        nullptr, nullptr, nullptr);
    // Prepared once per database and off the clock; the loop only binds, steps and resets it.
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v3(db, "INSERT INTO plain (tbl, id, payload) VALUES (?1, ?2, ?3)", -1,
                       SQLITE_PREPARE_PERSISTENT, &insert, nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (std::size_t i = 0; i < forms.size(); ++i) {
      // The 7 is the length of the text in bytes, without its terminator.
      sqlite3_bind_text(insert, 1, "sync_op", 7, SQLITE_STATIC);
      sqlite3_bind_blob(insert, 2, bulk_ops()[i]->op_id().data(), 16, SQLITE_STATIC);
      // SQLITE_STATIC makes SQLite read the payload in place instead of copying it, so forms must
      // stay unchanged until the statement has stepped.
      sqlite3_bind_blob(insert, 3, forms[i].data(), static_cast<int>(forms[i].size()),
                        SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      // A statement that has finished must be reset before it takes new bindings for the next row.
      sqlite3_reset(insert);
    }
    // With WAL and synchronous = FULL the commit waits for the log to reach the disk, so it
    // belongs inside the timed part.
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    state.PauseTiming();
    // Finalized first, because sqlite3_close refuses to close a connection that still has a
    // statement.
    sqlite3_finalize(insert);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_PlainSqliteInsertStoredForms)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

struct FilledStore {
  TempStore t;
  FilledStore() {
    SyncState s;
    for (const auto& op : bulk_ops()) (void)sync_apply_op(s, op);
    // Filling goes through the real flush, so the rows read back later have the form the load
    // expects.
    if (!sync_state_flush(t.store, s)) std::abort();
  }
};

void BM_SyncLoad(benchmark::State& state) {
  FilledStore f;
  for (auto _ : state) {
    auto s = sync_state_load(f.t.store, DeviceId{});
    // Every op has its own key, so all 100,000 must come back; a shorter load would look faster
    // than it is.
    if (!s || s->ops.size() != static_cast<std::size_t>(kOps)) std::abort();
    state.PauseTiming();
    s = SyncState{};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOps);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_SyncLoad)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Reading the same rows as the load does, without decoding them.
void BM_StoreReadRows(benchmark::State& state) {
  FilledStore f;
  for (auto _ : state) {
    // One listing followed by a separate lookup for each id, 100,001 store calls per iteration.
    auto ids = store::store_list_row_ids(f.t.store, kOpTable);
    if (!ids) std::abort();
    std::size_t bytes = 0;
    for (const auto& id : *ids) {
      auto row = store::store_get_row(f.t.store, kOpTable, id);
      // The outer test catches a failed read, the inner one a row that is not there.
      if (!row || !*row) std::abort();
      bytes += (*row)->payload.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_StoreReadRows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Signed ops of one device, each merged into a state that has not seen it.
struct SignedOps {
  crypto::IdentityKey key = vantrel::testing::fixed_identity(0x44);
  std::vector<SyncOpRef> ops;
  SignedOps() {
    // The ops name the device that belongs to the signing key, so op, device and key agree when
    // they are merged.
    const DeviceId replica = crypto::device_id_of_key(key.public_key());
    for (int i = 0; i < 256; ++i) {
      const Bytes value(64, static_cast<std::uint8_t>(i));
      auto op =
          sign_sync_op(sync_op_new(replica, 1'700'000'000, static_cast<std::uint32_t>(i),
                                   change::PathValue{*SyncText::copy("app/" + std::to_string(i)),
                                                     *SyncValue::copy(value)}),
                       key);
      ops.push_back(std::make_shared<const SyncOp>(std::move(*op)));
    }
  }
};

void BM_SyncMergeRemote(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count, and signing 256 ops each time would be wasted.
  static const SignedOps s;
  SyncState st;
  std::size_t i = 0;
  for (auto _ : state) {
    // After 256 merges every op has been seen. A fresh state lets iteration 257 merge op 0 as new
    // again, so the state holds between 0 and 255 earlier ops when timed.
    if (i == s.ops.size()) {
      state.PauseTiming();
      st = SyncState{};
      i = 0;
      state.ResumeTiming();
    }
    auto r = sync_merge_remote(st, s.ops[i++], &s.key.public_key(), 1'700'000'000);
    if (!r) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncMergeRemote)->Unit(benchmark::kMicrosecond);

void BM_VerifyHybridSignature(benchmark::State& state) {
  static const SignedOps s;
  std::vector<crypto::SecretBytes> msgs;
  // The signed bytes are made ahead of the loop, which leaves the signature check alone on the
  // clock.
  for (const auto& op : s.ops) msgs.push_back(*sync_op_signed_bytes(*op));
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % s.ops.size();
    if (!crypto::verify_hybrid_signature(s.key.public_key(), msgs[k], s.ops[k]->signature))
      std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyHybridSignature)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
