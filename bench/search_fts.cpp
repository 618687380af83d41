// The full-text index beside SQLite FTS5 on the same generated mail, one run:
//   - the messages (VANTREL_BENCH_SEARCH_MESSAGES, default 100,000; fixed seed): subjects of 3–12
//     words, bodies of 50–400 words from a Zipf vocabulary of 50,000 words (one in eight with an
//     accent), 1–5 recipients, one message in five with attachments;
//   - indexing: `index_add_documents` with a commit every 1,000 through the encrypted directory
//     over an account store, beside the same documents with the same analyzers and commits in an
//     ordinary directory (the engine's own limit), and FTS5 (`unicode61 remove_diacritics 2`, the
//     date an UNINDEXED column, an on-disk file in the same folder, 1,000 rows a transaction);
//   - queries, the 201 newest: 500 pairs of words among the 200 most frequent, and 500 pairs of a
//     frequent and a rare word, each beside FTS5's bm25-ranked query of the same words and its
//     unranked newest-first one (`ORDER BY date DESC`). p50 and p95 in microseconds;
//   - the heap while indexing: the most bytes alive at once among those allocated during each
//     directory's pass (the index opened, every message added and committed), counted by the
//     allocation probe on every thread, the engine's own buffers included (its allocation
//     functions and SQLite's are routed through the probe below), and the same for FTS5's fill.
// Every case runs once (its figures are counters); the folder is removed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_dir.hpp"
#include "bench_search_corpus.hpp"
#include "index/analyzers.hpp"
#include "index/index_chunks.hpp"
#include "index/search_index.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/mail/store/store_lock.hpp"
#include "vantrel/search/search_index.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/testing/alloc_probe.hpp"

// The engine's arrays take their memory from these functions of its own (a plain malloc in the
// library): defined here they take the probe's, so its buffers count with everything else.
namespace Lucene {
void* AllocMemory(size_t size) { return vantrel::testing::allocate_block(size); }
void* ReallocMemory(void* memory, size_t size) {
  return vantrel::testing::reallocate_block(memory, size);
}
void FreeMemory(void* memory) { vantrel::testing::release_block(memory); }
}  // namespace Lucene

namespace {

// SQLite's allocations (the account store's and FTS5's) through the probe too, set before main,
// so before SQLite is first used.
const bool sqlite_through_probe = [] {
  static const sqlite3_mem_methods methods{
      [](int n) { return vantrel::testing::allocate_block(static_cast<std::size_t>(n)); },
      [](void* p) { vantrel::testing::release_block(p); },
      [](void* p, int n) {
        return vantrel::testing::reallocate_block(p, static_cast<std::size_t>(n));
      },
      [](void* p) { return static_cast<int>(vantrel::testing::block_size(p)); },
      [](int n) { return (n + 7) & ~7; },
      [](void*) { return SQLITE_OK; },
      [](void*) {},
      nullptr};
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
}();

using namespace vantrel;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kCommitEvery = 1'000;
constexpr std::size_t kLimit = 201;

const bench::SearchCorpus& corpus() {
  static const bench::SearchCorpus c =
      bench::make_search_corpus(bench::search_message_count(100'000));
  return c;
}

struct World {
  std::filesystem::path dir = bench::temp_dir();
  std::optional<search::SearchIndex> encrypted;
  std::optional<search::SearchIndex> plain;
  sqlite3* fts = nullptr;
  ~World() {
    encrypted.reset();
    plain.reset();
    if (fts != nullptr) sqlite3_close(fts);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

World& world() {
  static World w;
  return w;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every message added, a commit after each 1,000 and after the last; documents per second.
double index_all(search::SearchIndex& index) {
  const auto& messages = corpus().messages;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!search::index_add_documents(index, messages[i])) std::abort();
    if ((i + 1) % kCommitEvery == 0 && !search::index_commit(index)) std::abort();
  }
  if (!search::index_commit(index)) std::abort();
  return double(messages.size()) / seconds_since(start);
}

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    fprintf(stderr, "sqlite: %s\n", error);
    std::abort();
  }
}

double fill_fts(sqlite3* db) {
  exec(db,
       "CREATE VIRTUAL TABLE m USING fts5(id UNINDEXED, date UNINDEXED, subject, body, sender, "
       "recipients, attachment, tokenize = 'unicode61 remove_diacritics 2')");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO m VALUES (?, ?, ?, ?, ?, ?, ?)", -1, &insert, nullptr);
  const auto& messages = corpus().messages;
  const auto start = Clock::now();
  exec(db, "BEGIN");
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    std::string to;
    for (const auto& [name, address] : m.recipients) to += name + " " + address + " ";
    std::string attachments;
    for (const auto& a : m.attachment_names) attachments += a + " ";
    const std::string sender = m.sender_name + " " + m.sender_address;
    sqlite3_bind_blob(insert, 1, m.message_id.data(), 16, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(m.date));
    sqlite3_bind_text(insert, 3, m.subject.data(), int(m.subject.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, m.body.data(), int(m.body.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, sender.data(), int(sender.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 6, to.data(), int(to.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 7, attachments.data(), int(attachments.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
    if ((i + 1) % kCommitEvery == 0) {
      exec(db, "COMMIT");
      exec(db, "BEGIN");
    }
  }
  exec(db, "COMMIT");
  sqlite3_finalize(insert);
  return double(messages.size()) / seconds_since(start);
}

constexpr double kMiB = 1024.0 * 1024.0;

void BM_Indexing(benchmark::State& state) {
  if (!sqlite_through_probe) {
    state.SkipWithError("SQLite was in use before its allocations could be routed");
    return;
  }
  World& w = world();
  for (auto _ : state) {
    const auto& c = corpus();
    benchmark::DoNotOptimize(c.messages.size());
    std::array<std::uint8_t, 32> fill{};
    fill.fill(0x31);
    const crypto::Key32 key = crypto::Key32::take(fill);
    auto s = store::open_store(w.dir / "store", key.view());
    if (!s) std::abort();
    const auto limits = search::search_limits();
    double encrypted = 0;
    double encrypted_peak = 0;
    {
      testing::AllocProbe heap(testing::AllocProbe::AllThreads{}, static_cast<std::size_t>(-1));
      heap.reset_peak();
      auto enc = search::open_search_index(std::make_shared<mail::StoreLock>(std::move(*s)),
                                           limits.memory_budget, limits.cache_capacity);
      if (!enc) std::abort();
      w.encrypted.emplace(std::move(*enc));
      encrypted = index_all(*w.encrypted);
      encrypted_peak = double(heap.peak_bytes()) / kMiB;
    }
    std::filesystem::create_directories(w.dir / "plain");
    double ordinary = 0;
    double ordinary_peak = 0;
    {
      testing::AllocProbe heap(testing::AllocProbe::AllThreads{}, static_cast<std::size_t>(-1));
      heap.reset_peak();
      auto plain = search::index::open_index_in(
          Lucene::FSDirectory::open(search::index::to_engine_text((w.dir / "plain").string())),
          limits.memory_budget, limits.cache_capacity);
      if (!plain) std::abort();
      w.plain.emplace(std::move(*plain));
      ordinary = index_all(*w.plain);
      ordinary_peak = double(heap.peak_bytes()) / kMiB;
    }
    double fts = 0;
    double fts_peak = 0;
    {
      testing::AllocProbe heap(testing::AllocProbe::AllThreads{}, static_cast<std::size_t>(-1));
      heap.reset_peak();
      if (sqlite3_open((w.dir / "fts.db").c_str(), &w.fts) != SQLITE_OK) std::abort();
      fts = fill_fts(w.fts);
      fts_peak = double(heap.peak_bytes()) / kMiB;
    }
    const double budget =
        double(limits.memory_budget + limits.cache_capacity * search::kIndexChunkSize);
    state.counters["encrypted_docs_per_s"] = encrypted;
    state.counters["ordinary_dir_docs_per_s"] = ordinary;
    state.counters["ratio_to_ordinary"] = encrypted / ordinary;
    state.counters["fts5_rows_per_s"] = fts;
    state.counters["heap_peak_mib"] = encrypted_peak;
    state.counters["heap_peak_to_budget"] = encrypted_peak * kMiB / budget;
    state.counters["ordinary_dir_heap_peak_mib"] = ordinary_peak;
    state.counters["fts5_heap_peak_mib"] = fts_peak;
  }
  state.SetLabel(std::to_string(corpus().messages.size()) + " messages, " +
                 bench::medium_of(w.dir));
}
BENCHMARK(BM_Indexing)->Iterations(1)->Unit(benchmark::kSecond);

std::vector<double> fts_times(const std::vector<std::pair<std::string, std::string>>& queries,
                              const char* sql) {
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(world().fts, sql, -1, &q, nullptr) != SQLITE_OK) std::abort();
  std::vector<double> us;
  for (const auto& [a, b] : queries) {
    const std::string match = "\"" + a + "\" \"" + b + "\"";
    const auto start = Clock::now();
    sqlite3_bind_text(q, 1, match.data(), int(match.size()), SQLITE_TRANSIENT);
    int rows = 0;
    while (sqlite3_step(q) == SQLITE_ROW) ++rows;
    sqlite3_reset(q);
    benchmark::DoNotOptimize(rows);
    us.push_back(seconds_since(start) * 1e6);
  }
  sqlite3_finalize(q);
  return us;
}

void queries(benchmark::State& state, bool rare) {
  World& w = world();
  if (!w.encrypted || w.fts == nullptr) {
    state.SkipWithError("indexing did not run");
    return;
  }
  const auto asked = bench::search_pairs(corpus(), rare);
  for (auto _ : state) {
    // One warm-up pass of each, as a session's reader is warm after its first searches.
    for (std::size_t i = 0; i < 50; ++i) {
      (void)search::run_search_query(*w.encrypted, asked[i].first + " " + asked[i].second, {},
                                     kLimit);
    }
    std::vector<double> ours;
    for (const auto& [a, b] : asked) {
      const auto start = Clock::now();
      auto ids = search::run_search_query(*w.encrypted, a + " " + b, {}, kLimit);
      if (!ids) std::abort();
      benchmark::DoNotOptimize(ids->size());
      ours.push_back(seconds_since(start) * 1e6);
    }
    const auto ranked =
        fts_times(asked, "SELECT id FROM m WHERE m MATCH ?1 ORDER BY bm25(m) LIMIT 201");
    const auto newest =
        fts_times(asked, "SELECT id FROM m WHERE m MATCH ?1 ORDER BY date DESC LIMIT 201");
    const auto o = bench::query_figures(ours);
    const auto r = bench::query_figures(ranked);
    const auto n = bench::query_figures(newest);
    state.counters["index_p50_us"] = o.p50;
    state.counters["index_p95_us"] = o.p95;
    state.counters["fts5_bm25_p50_us"] = r.p50;
    state.counters["fts5_bm25_p95_us"] = r.p95;
    state.counters["fts5_newest_p50_us"] = n.p50;
    state.counters["fts5_newest_p95_us"] = n.p95;
    state.counters["p50_ratio_to_bm25"] = o.p50 / r.p50;
    state.counters["p95_ratio_to_bm25"] = o.p95 / r.p95;
  }
}

void BM_QueryTwoFrequentWords(benchmark::State& state) { queries(state, false); }
BENCHMARK(BM_QueryTwoFrequentWords)->Iterations(1)->Unit(benchmark::kSecond);

void BM_QueryFrequentAndRareWord(benchmark::State& state) { queries(state, true); }
BENCHMARK(BM_QueryFrequentAndRareWord)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
