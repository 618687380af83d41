// The mail handle's attachment scan beside the content scan alone: a 3 MiB text attachment
// scanned with the built-in pack through `attachment_scan_word` (the scan, its cache entry and
// the view's facts) beside `scan_file` of the same bytes; and a view's later read of the kept
// verdict (`attachment_scan_word` on a cache hit) beside that scan.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "vantrel/api/mail/attachment_scan.hpp"
#include "vantrel/scan/rules/rule_state.hpp"
#include "vantrel/scan/rules/scan.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes& content() {
  static const Bytes bytes = [] {
    Bytes b(3u << 20);
    std::mt19937_64 rng(7);
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz ,.\n";
    for (auto& c : b) c = static_cast<std::uint8_t>(kLetters[rng() % (sizeof kLetters - 1)]);
    return b;
  }();
  return bytes;
}

vantrel::proto::Id16 message_id(std::uint64_t n) {
  vantrel::proto::Id16 id{};
  for (int i = 0; i < 8; ++i) id[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

void BM_ScanFileAlone(benchmark::State& state) {
  auto rules = vantrel::scan::rules::new_rule_state(nullptr);
  const auto pack = rules->current();
  for (auto _ : state) {
    auto v = vantrel::scan::rules::scan_file(pack->rules, content(), "report.txt", {});
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content().size()));
}
BENCHMARK(BM_ScanFileAlone)->Unit(benchmark::kMillisecond);

// A new (message, index) each time: every iteration scans and caches.
void BM_AttachmentScanFirstView(benchmark::State& state) {
  auto rules = vantrel::scan::rules::new_rule_state(nullptr);
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto f = vantrel::api::attachment_scan_word(rules.get(), message_id(++n), 0, content(),
                                                "report.txt");
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content().size()));
}
BENCHMARK(BM_AttachmentScanFirstView)->Unit(benchmark::kMillisecond);

// The same attachment again: the kept verdict.
void BM_AttachmentScanKeptVerdict(benchmark::State& state) {
  auto rules = vantrel::scan::rules::new_rule_state(nullptr);
  const auto id = message_id(1);
  (void)vantrel::api::attachment_scan_word(rules.get(), id, 0, content(), "report.txt");
  for (auto _ : state) {
    auto f = vantrel::api::attachment_scan_word(rules.get(), id, 0, content(), "report.txt");
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_AttachmentScanKeptVerdict)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
