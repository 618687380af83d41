// The scanning mail search over a large mailbox held in memory, each benchmark beside its
// reference:
//   - Filters only ("is:unread tag:..."), 100,000 items in 60 labels: the whole search, parse and
//     label resolution included, beside one walk over the same shards that tests the same two
//     fields inline (to be within 1.5x of it).
//   - Two words, 20,000 messages of about 600 bytes: beside a loop that builds each message's
//     text, lower-cases it through ICU and looks for both words (to be within 1.2x of it).
//   - Parsing a query of 16 filter words, 16 flag words and free words (no reference: reported
//     as its time).
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_ids.hpp"
#include "vantrel/scan/links/confusables.hpp"
#include "vantrel/search/query.hpp"
#include "vantrel/search/scan_search.hpp"
#include "vantrel/testing/memory_mail_source.hpp"

namespace {

using namespace vantrel;

constexpr std::uint32_t kFilterItems = 100'000;
constexpr std::uint32_t kWordItems = 20'000;
constexpr std::uint32_t kLabels = 60;

using MemorySource = vantrel::testing::MemoryMailSource;

using bench::random_id;

constexpr const char* kWords[] = {"meeting", "Budget",   "invoice",  "holiday", "Straße",
                                  "project", "deadline", "report",   "lunch",   "Übersicht",
                                  "review",  "draft",    "contract", "team",    "schedule"};

std::string sentence(std::mt19937_64& rng, std::size_t bytes) {
  std::string s;
  while (s.size() < bytes) {
    if (!s.empty()) s.push_back(' ');
    s += kWords[rng() % std::size(kWords)];
  }
  return s;
}

MemorySource build(std::uint32_t items, bool with_contents) {
  std::mt19937_64 rng(items);
  MemorySource source;
  proto::MailboxMeta meta;
  for (std::uint32_t l = 1; l <= kLabels; ++l) {
    meta.labels[l] = {"Label " + std::to_string(l), std::nullopt, std::nullopt};
  }
  std::vector<proto::MailItem> list;
  list.reserve(items);
  for (std::uint32_t i = 0; i < items; ++i) {
    proto::MailItem it;
    it.id = random_id(rng);
    it.message_id = it.id;
    it.date = 1'700'000'000 + rng() % 50'000'000;
    it.read = rng() % 4 != 0;
    it.starred = rng() % 20 == 0;
    it.labels = {static_cast<std::uint32_t>(1 + rng() % kLabels)};
    it.sender = "sender" + std::to_string(rng() % 500) + "@example.org";
    if (with_contents) {
      proto::MessageContent c;
      c.subject = *proto::MailSubject::copy(sentence(rng, 40));
      c.text_body = *proto::MailBody::copy(sentence(rng, 500));
      c.from.display_name = *decltype(c.from.display_name)::copy("Sender Name");
      c.from.user_id = *decltype(c.from.user_id)::copy(*it.sender);
      // One message in fifty holds both searched words.
      if (rng() % 50 == 0)
        c.text_body = *proto::MailBody::copy("quarterly zebra " + sentence(rng, 480));
      source.contents.emplace(it.id, std::make_shared<const proto::MessageContent>(std::move(c)));
    }
    list.push_back(std::move(it));
  }
  source.box = mail::new_mailbox(std::move(meta), std::move(list));
  return source;
}

const MemorySource& filter_world() {
  static const MemorySource s = build(kFilterItems, false);
  return s;
}
const MemorySource& word_world() {
  static const MemorySource s = build(kWordItems, true);
  return s;
}

// The whole scanning search of `query` over `source`, items per second.
void scan_benchmark(benchmark::State& state, const MemorySource& source, std::string query,
                    std::uint32_t items) {
  proto::SearchRequest r;
  r.query = std::move(query);
  std::size_t hits = 0;
  for (auto _ : state) {
    auto ids = search::scan_search(source, r, 201);
    hits = ids.size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * items);
}

void BM_ScanFilters(benchmark::State& state) {
  scan_benchmark(state, filter_world(), "is:unread tag:\"label 7\"", kFilterItems);
}
BENCHMARK(BM_ScanFilters)->Unit(benchmark::kMillisecond);

void BM_ScanFiltersReference(benchmark::State& state) {
  const auto& source = filter_world();
  for (auto _ : state) {
    std::vector<const proto::MailItem*> matches;
    for (const auto& shard : source.box.shards) {
      if (!shard) continue;
      for (const auto& [id, item] : *shard) {
        if (!item.read && item.labels.contains(7) && !item.snoozed_until) matches.push_back(&item);
      }
    }
    benchmark::DoNotOptimize(matches);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFilterItems);
}
BENCHMARK(BM_ScanFiltersReference)->Unit(benchmark::kMillisecond);

void BM_ScanWords(benchmark::State& state) {
  scan_benchmark(state, word_world(), "Quarterly ZEBRA", kWordItems);
}
BENCHMARK(BM_ScanWords)->Unit(benchmark::kMillisecond);

void BM_ScanWordsReference(benchmark::State& state) {
  const auto& source = word_world();
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& [id, content] : source.contents) {
      const proto::MessageContent& c = *content;
      std::string text;
      text.append(c.subject.view()).push_back('\n');
      text.append(c.text_body.view()).push_back('\n');
      text.append(c.from.display_name.view()).push_back('\n');
      text.append(c.from.user_id.view()).push_back('\n');
      const std::string lower = scan::links::unicode_lower(text);
      if (lower.find("quarterly") != std::string::npos && lower.find("zebra") != std::string::npos)
        ++found;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kWordItems);
}
BENCHMARK(BM_ScanWordsReference)->Unit(benchmark::kMillisecond);

void BM_ParseQuery(benchmark::State& state) {
  std::string query;
  for (int i = 0; i < 16; ++i) query += "tag:\"Work " + std::to_string(i) + "\" ";
  for (int i = 0; i < 16; ++i) query += i % 2 ? "is:unread " : "-IS:Starred ";
  query += "\"quoted phrase\" Grüße plain words";
  for (auto _ : state) {
    auto parsed = search::parse_query(query);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseQuery);

}  // namespace

BENCHMARK_MAIN();
