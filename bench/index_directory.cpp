// The encrypted index directory under Lucene++, each figure beside Lucene's own unencrypted
// FSDirectory in a folder of the same medium (tmpfs unless VANTREL_BENCH_DIR says otherwise):
//   - Indexing 2,000 messages of about 600 bytes and committing them (every file sealed chunk by
//     chunk, its record in the store, the commit files as store rows).
//   - One term query over 20,000 committed messages through an open reader (the reads come from
//     the chunk cache once warm).
//   - Small reads of 1 KiB at random places of one 8 MiB file, through the chunk cache (256
//     chunks, all hits once warm) and with the cache off (every read decrypts its chunk).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_dir.hpp"
#include "index/encrypted_directory.hpp"
#include "vantrel/store/store.hpp"

namespace {

using namespace vantrel;
using namespace Lucene;

constexpr int kIndexDocs = 2'000;
constexpr int kSearchDocs = 20'000;

std::wstring message_text(std::mt19937& rng) {
  static const std::vector<std::wstring> words = {
      L"meeting", L"invoice", L"harbour", L"report",  L"quarterly", L"schedule", L"travel",
      L"budget",  L"review",  L"project", L"release", L"customer",  L"contract", L"holiday",
      L"weekend", L"summary", L"draft",   L"update",  L"question",  L"answer"};
  std::wstring text;
  while (text.size() < 600) {
    text += words[rng() % words.size()];
    text += L' ';
    text += L"w" + std::to_wstring(rng() % 50'000);
    text += L' ';
  }
  return text;
}

// An account store and the encrypted directory over it, or a plain Lucene folder.
struct BenchIndex {
  explicit BenchIndex(bool encrypted) : dir(bench::temp_dir()) {
    if (!encrypted) {
      directory = FSDirectory::open(StringUtils::toUnicode(dir.string()));
      return;
    }
    std::array<std::uint8_t, 32> k{};
    k.fill(3);
    auto s = store::open_store(dir, crypto::Key32::take(k).view());
    if (!s) std::abort();
    store_lock = std::make_shared<mail::StoreLock>(std::move(*s));
    auto d = search::open_encrypted_directory(store_lock, 256);
    if (!d) std::abort();
    directory = *d;
  }
  ~BenchIndex() {
    directory.reset();
    store_lock.reset();
    std::filesystem::remove_all(dir);
  }

  void add(int docs, std::uint32_t seed) {
    IndexWriterPtr w = newLucene<IndexWriter>(
        directory, newLucene<StandardAnalyzer>(LuceneVersion::LUCENE_CURRENT), true,
        IndexWriter::MaxFieldLengthLIMITED);
    std::mt19937 rng(seed);
    for (int n = 0; n < docs; ++n) {
      DocumentPtr doc = newLucene<Document>();
      doc->add(
          newLucene<Field>(L"body", message_text(rng), Field::STORE_NO, Field::INDEX_ANALYZED));
      w->addDocument(doc);
    }
    w->commit();
    w->close();
  }

  std::filesystem::path dir;
  std::shared_ptr<mail::StoreLock> store_lock;
  DirectoryPtr directory;
};

void BM_IndexMessages(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto index = std::make_unique<BenchIndex>(encrypted);
    state.ResumeTiming();
    index->add(kIndexDocs, 1);
    state.PauseTiming();
    index.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kIndexDocs);
  state.SetLabel(encrypted ? "encrypted" : "fs (reference)");
}
BENCHMARK(BM_IndexMessages)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TermQuery(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  BenchIndex index(encrypted);
  index.add(kSearchDocs, 2);
  IndexSearcherPtr searcher = newLucene<IndexSearcher>(IndexReader::open(index.directory, true));
  std::mt19937 rng(3);
  std::int64_t hits = 0;
  for (auto _ : state) {
    const std::wstring word = L"w" + std::to_wstring(rng() % 50'000);
    hits += searcher->search(newLucene<TermQuery>(newLucene<Term>(L"body", word)), 20)->totalHits;
  }
  benchmark::DoNotOptimize(hits);
  searcher->close();
  state.SetLabel(encrypted ? "encrypted" : "fs (reference)");
}
BENCHMARK(BM_TermQuery)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_SmallReads(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  const auto dir = bench::temp_dir();
  std::array<std::uint8_t, 32> k{};
  k.fill(4);
  auto s = store::open_store(dir, crypto::Key32::take(k).view());
  if (!s) std::abort();
  auto store_lock = std::make_shared<mail::StoreLock>(std::move(*s));
  auto tables = search::load_index_directory(store_lock, capacity);
  if (!tables) std::abort();
  constexpr std::size_t kFile = 8 << 20;
  {
    auto w = search::create_index_file(*tables, "_0.frq");
    if (!w) std::abort();
    std::vector<std::uint8_t> bytes(kFile, 7);
    if (!(*w)->write(bytes) || !(*w)->finish()) std::abort();
  }
  auto handle = search::open_index_file(*tables, "_0.frq");
  if (!handle) std::abort();
  std::mt19937_64 rng(5);
  std::vector<std::uint8_t> out(1024);
  for (auto _ : state) {
    const std::uint64_t at = rng() % (kFile - out.size());
    if (!(*handle)->read(at, at + out.size(), out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
  state.SetLabel(capacity == 0 ? "cache off" : "cache of 256 chunks");
  handle->reset();
  tables->reset();
  store_lock.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SmallReads)->Arg(256)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
