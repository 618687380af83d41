// The arrival path's spam filter:
//   - `spam_features` of a 64 KiB body of Latin, Cyrillic, Greek and Japanese words with links
//     and phrases, beside the floor of one pass over the same text classifying each code point
//     with ICU's `u_isalnum` and hashing the text with FNV-1a (the features do that pass twice
//     more: the lower-casing and the word splitting).
//   - `build_spam_model` of 5,000 samples of 512 features each, beside the floor of inserting the
//     same hashes into one `std::unordered_map` of counts.

#include <benchmark/benchmark.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "vantrel/api/session/spam_filter.hpp"
#include "vantrel/mail/mailbox/spam.hpp"

namespace vantrel {
namespace {

constexpr std::size_t kBodyBytes = 64 * 1024;
constexpr std::size_t kSamples = 5'000;
constexpr std::size_t kFeatures = 512;

std::string mixed_body() {
  const char* words[] = {
      "Invoice", "привет", "καλημέρα",           "日本語テキスト", "don't",      "$100",
      "winner",  "Zürich", "http://a.example/x", "www.b.example",  "click here", "Östersund",
      "мир",     "report"};
  std::string body;
  std::size_t i = 0;
  while (body.size() < kBodyBytes) {
    body += words[i % std::size(words)];
    body += (i % 7 == 6) ? ".\n" : " ";
    ++i;
  }
  // Cut between characters: the last byte that starts one ends the text.
  std::size_t end = kBodyBytes;
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  body.resize(end);
  return body;
}

void BM_SpamFeatures64KiB(benchmark::State& state) {
  const std::string body = mixed_body();
  for (auto _ : state) {
    auto f = api::spam_features("ada.abcd-efgh-jkmn", "WIN FREE MONEY NOW!!!", body);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SpamFeatures64KiB)->Unit(benchmark::kMicrosecond);

void BM_SpamFeaturesFloor64KiB(benchmark::State& state) {
  const std::string body = mixed_body();
  const auto* s = reinterpret_cast<const std::uint8_t*>(body.data());
  const auto n = static_cast<std::int32_t>(body.size());
  for (auto _ : state) {
    std::size_t alnum = 0;
    std::int32_t i = 0;
    while (i < n) {
      UChar32 c = 0;
      U8_NEXT(s, i, n, c);
      alnum += (c >= 0 && u_isalnum(c)) ? 1 : 0;
    }
    const std::uint32_t hash = mail::fnv1a32({s, body.size()});
    benchmark::DoNotOptimize(alnum);
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SpamFeaturesFloor64KiB)->Unit(benchmark::kMicrosecond);

api::records::SpamRecords samples() {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> feature(0, 200'000);
  std::vector<std::string> senders;
  for (int i = 0; i < 50; ++i) senders.push_back(std::string("sender-") += std::to_string(i));
  api::records::SpamRecords out;
  out.reserve(kSamples);
  for (std::size_t i = 0; i < kSamples; ++i) {
    std::vector<std::uint32_t> tokens;
    tokens.reserve(kFeatures);
    for (std::size_t j = 0; j < kFeatures; ++j) tokens.push_back(feature(rng));
    store::RowId row{};
    row[0] = static_cast<std::uint8_t>(i);
    row[1] = static_cast<std::uint8_t>(i >> 8);
    out.emplace_back(
        row, mail::make_spam_sample(i % 3 == 0, i, senders[i % senders.size()], std::move(tokens)));
  }
  return out;
}

void BM_BuildSpamModel5000(benchmark::State& state) {
  const auto all = samples();
  for (auto _ : state) {
    auto model = api::build_spam_model(all);
    benchmark::DoNotOptimize(model);
  }
}
BENCHMARK(BM_BuildSpamModel5000)->Unit(benchmark::kMillisecond);

void BM_BuildSpamModelFloor5000(benchmark::State& state) {
  const auto all = samples();
  for (auto _ : state) {
    std::unordered_map<std::uint32_t, std::uint32_t> counts;
    for (const auto& [row, sample] : all) {
      for (std::uint32_t t : sample.tokens) ++counts[t];
    }
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK(BM_BuildSpamModelFloor5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
