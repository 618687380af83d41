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
#include <random>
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
using proto::Id16;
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
       "CREATE VIRTUAL TABLE m USING fts5(id UNINDEXED, date UNINDEXED, folder UNINDEXED, "
       "label UNINDEXED, subject, body, sender, recipients, attachment, "
       "tokenize = 'unicode61 remove_diacritics 2')");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO m VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", -1, &insert, nullptr);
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
    sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(m.folder_code));
    sqlite3_bind_int64(insert, 4, bench::search_labelled(i) ? 1 : 0);
    sqlite3_bind_text(insert, 5, m.subject.data(), int(m.subject.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 6, m.body.data(), int(m.body.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 7, sender.data(), int(sender.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 8, to.data(), int(to.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 9, attachments.data(), int(attachments.size()), SQLITE_TRANSIENT);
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

// One query of a shape: what the index is asked, and FTS5's MATCH text and the values bound after
// it in the shape's statement.
struct Asked {
  std::string text;
  search::IndexQuery query;
  std::string match;
  std::vector<sqlite3_int64> binds;
};

// A query shape: the queries, and the statement's conditions after its MATCH.
struct Shape {
  std::vector<Asked> asked;
  std::string where;
};

std::string quoted(const std::string& word) { return "\"" + word + "\""; }

std::vector<Asked> word_pairs(bool rare) {
  std::vector<Asked> out;
  for (const auto& [a, b] : bench::search_pairs(corpus(), rare)) {
    out.push_back({a + " " + b, {}, quoted(a) + " " + quoted(b), {}});
  }
  return out;
}

// One word of a rank in [lo, hi) of the frequency order.
std::string ranked_word(std::mt19937_64& rng, std::size_t lo, std::size_t hi) {
  const auto& c = corpus();
  return c.words[c.by_frequency[lo + rng() % (hi - lo)]];
}

// The ids the mailbox would hand the index as candidates for a folder or the label.
const std::vector<Id16>& ids_where(bool label) {
  static const auto pick = [](bool by_label) {
    std::vector<Id16> ids;
    const auto& messages = corpus().messages;
    for (std::size_t n = 0; n < messages.size(); ++n) {
      if (by_label ? bench::search_labelled(n) : messages[n].folder_code == 4)
        ids.push_back(messages[n].message_id);
    }
    return ids;
  };
  static const std::vector<Id16> in_folder = pick(false);
  static const std::vector<Id16> labelled = pick(true);
  return label ? labelled : in_folder;
}

std::string sender_match(std::size_t who) {
  return "sender : \"sender" + std::to_string(who) + " one example\"";
}

Shape shape(std::string_view name) {
  std::mt19937_64 rng(std::hash<std::string_view>{}(name));
  Shape s;
  if (name == "two_frequent") return {word_pairs(false), ""};
  if (name == "frequent_and_rare") return {word_pairs(true), ""};
  const auto& messages = corpus().messages;
  for (std::size_t i = 0; i < bench::kSearchQueries; ++i) {
    if (name == "rare") {
      const auto w = ranked_word(rng, 5'000, 20'000);
      s.asked.push_back({w, {}, quoted(w), {}});
    } else if (name == "phrase") {
      // Two neighbouring words of a message's body, as a person quotes what they remember.
      const auto& body = messages[rng() % messages.size()].body;
      std::vector<std::string> words;
      std::size_t at = 0;
      while (at < body.size()) {
        auto next = body.find_first_of(". ", at);
        if (next == std::string::npos) next = body.size();
        if (next > at) words.push_back(body.substr(at, next - at));
        at = next + 1;
      }
      const auto k = rng() % (words.size() - 1);
      const std::string phrase = words[k] + " " + words[k + 1];
      s.asked.push_back({"\"" + phrase + "\"", {}, "\"" + phrase + "\"", {}});
    } else if (name == "word_in_folder" || name == "word_with_label") {
      const auto w = ranked_word(rng, 100, 2'000);
      s.asked.push_back({w, {}, quoted(w), {}});
      s.where = name == "word_in_folder" ? " AND folder = ?2" : " AND label = ?2";
      s.asked.back().binds = {name == "word_in_folder" ? 4 : 1};
    } else if (name == "sender" || name == "word_with_sender") {
      const std::size_t who = rng() % 500;
      Asked a;
      a.query.from = "sender" + std::to_string(who) + "@one.example";
      a.match = sender_match(who);
      if (name == "word_with_sender") {
        const auto w = ranked_word(rng, 0, 200);
        a.text = w;
        a.match += " " + quoted(w);
      }
      s.asked.push_back(std::move(a));
    } else if (name == "date_range") {
      // A tenth of the corpus's time span, anywhere in it, with a frequent word.
      const auto w = ranked_word(rng, 0, 200);
      const std::uint64_t first = messages.front().date;
      const std::uint64_t span = messages.back().date - first;
      const std::uint64_t from = first + rng() % (span - span / 10);
      Asked a{w, {}, quoted(w), {}};
      a.query.date_from = from;
      a.query.date_to = from + span / 10;
      a.binds = {static_cast<sqlite3_int64>(*a.query.date_from),
                 static_cast<sqlite3_int64>(*a.query.date_to)};
      s.where = " AND date >= ?2 AND date < ?3";
      s.asked.push_back(std::move(a));
    }
  }
  return s;
}

// The index's query of a shape, its candidates given as the mailbox gives them.
search::IndexQuery index_query(std::string_view name, const Asked& a) {
  auto q = a.query;
  if (name == "word_in_folder") q.candidates = ids_where(false);
  if (name == "word_with_label") q.candidates = ids_where(true);
  return q;
}

std::vector<double> fts_times(const Shape& s, const char* order) {
  const std::string sql = "SELECT id FROM m WHERE m MATCH ?1" + s.where + order + " LIMIT 201";
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(world().fts, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) std::abort();
  std::vector<double> us;
  for (const auto& a : s.asked) {
    const auto start = Clock::now();
    sqlite3_bind_text(q, 1, a.match.data(), int(a.match.size()), SQLITE_TRANSIENT);
    for (std::size_t b = 0; b < a.binds.size(); ++b) sqlite3_bind_int64(q, int(b + 2), a.binds[b]);
    int rows = 0;
    while (sqlite3_step(q) == SQLITE_ROW) ++rows;
    sqlite3_reset(q);
    benchmark::DoNotOptimize(rows);
    us.push_back(seconds_since(start) * 1e6);
  }
  sqlite3_finalize(q);
  return us;
}

void queries(benchmark::State& state, std::string_view name) {
  World& w = world();
  if (!w.encrypted || w.fts == nullptr) {
    state.SkipWithError("indexing did not run");
    return;
  }
  const Shape s = shape(name);
  for (auto _ : state) {
    // One warm-up pass of each, as a session's reader is warm after its first searches.
    for (std::size_t i = 0; i < 50; ++i) {
      (void)search::run_search_query(*w.encrypted, s.asked[i].text, index_query(name, s.asked[i]),
                                     kLimit);
    }
    std::vector<double> ours;
    std::size_t hits = 0;
    for (const auto& a : s.asked) {
      // The candidates are made outside the time: the mailbox's walk is bench-search-command's.
      const auto q = index_query(name, a);
      const auto start = Clock::now();
      auto ids = search::run_search_query(*w.encrypted, a.text, q, kLimit);
      if (!ids) std::abort();
      benchmark::DoNotOptimize(ids->size());
      ours.push_back(seconds_since(start) * 1e6);
      hits += ids->size();
    }
    const auto ranked = fts_times(s, " ORDER BY bm25(m)");
    const auto newest = fts_times(s, " ORDER BY date DESC");
    const auto o = bench::query_figures(ours);
    const auto r = bench::query_figures(ranked);
    const auto n = bench::query_figures(newest);
    state.counters["hits_mean"] = double(hits) / double(s.asked.size());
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

#define VANTREL_QUERY_SHAPE(shape_name)                                                \
  void BM_Query_##shape_name(benchmark::State& state) { queries(state, #shape_name); } \
  BENCHMARK(BM_Query_##shape_name)->Iterations(1)->Unit(benchmark::kSecond)

VANTREL_QUERY_SHAPE(rare);
VANTREL_QUERY_SHAPE(two_frequent);
VANTREL_QUERY_SHAPE(frequent_and_rare);
VANTREL_QUERY_SHAPE(phrase);
VANTREL_QUERY_SHAPE(word_in_folder);
VANTREL_QUERY_SHAPE(word_with_label);
VANTREL_QUERY_SHAPE(sender);
VANTREL_QUERY_SHAPE(word_with_sender);
VANTREL_QUERY_SHAPE(date_range);

}  // namespace

BENCHMARK_MAIN();
