// The offsite backup's per-message rules over a mailbox of 100,000 items (40 user folders, 60
// labels), each beside its reference:
//   - Selecting with ten rules (nine that miss, by folder, label and sender names, then one for
//     everything), to be at most 1.5x of the search filter's `item_passes` walk over the same
//     items with a label and a flag word.
//   - The local deletions over 100,000 copy records, to be at most 1.5x of one ordered walk of
//     the same records comparing their copy times alone.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_ids.hpp"
#include "vantrel/api/offsite/offsite_rules.hpp"
#include "vantrel/mail/mailbox/trees.hpp"
#include "vantrel/search/query.hpp"
#include "vantrel/search/scan_search.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::api::offsite;

constexpr std::uint32_t kItems = 100'000;
// A fixed clock in seconds: copy times are counted back from it and both deletion benchmarks
// measure age against it, so the day of the run changes nothing.
constexpr std::uint64_t kNow = 1'800'000'000;

using bench::random_id;

struct World {
  mail::Mailbox box;
  std::vector<proto::MailItem> items;
  std::vector<proto::OffsiteRule> rules;
  std::vector<std::pair<proto::Id16, proto::OffsiteItem>> copies;
  proto::Digest32 key{};
};

template <class Sel>
Sel named(std::initializer_list<std::string> names) {
  Sel s;
  for (const auto& n : names) (void)s.names.push(proto::BoundedString<256>::copy(n).value());
  return s;
}

// Built on the first call and kept for the whole run. Each benchmark calls it ahead of its timed
// loop, so the building is not measured.
World& world() {
  static World w = [] {
    World w;
    w.box = mail::new_mailbox({}, {});
    std::vector<proto::FolderRef> folders;
    std::vector<std::uint32_t> labels;
    for (int i = 0; i < 40; ++i)
      folders.push_back(
          mail::create_folder(w.box, "Folder " + std::to_string(i), std::nullopt).value());
    for (int i = 0; i < 60; ++i)
      labels.push_back(
          mail::create_label(w.box, "Label " + std::to_string(i), std::nullopt, std::nullopt)
              .value());
    // The seed is fixed, so the draws repeat from run to run. The items share one sequence:
    // adding, dropping or moving an rng() call changes the data after it.
    std::mt19937_64 rng(7);
    w.key.fill(3);
    for (std::uint32_t n = 0; n < kItems; ++n) {
      proto::MailItem item;
      item.id = random_id(rng);
      item.date = 1'700'000'000 + n;
      item.origin = rng() % 4 == 0 ? proto::MailOrigin::Sent : proto::MailOrigin::Received;
      const std::uint64_t f = rng() % 4;
      // About a quarter of the items go to one of the 40 user folders (f = 0), a quarter to the
      // archive (f = 1) and half to the inbox (f = 2 or 3).
      item.folder = f == 0 ? folders[rng() % folders.size()]
                           : proto::FolderRef::of(f == 1 ? proto::FolderRef::kArchive
                                                         : proto::FolderRef::kInbox);
      if (rng() % 3 == 0) item.labels.insert(labels[rng() % labels.size()]);
      item.sender = "someone.1234-5678-9012";
      item.read = rng() % 3 != 0;
      item.size = n % 7;
      proto::OffsiteItem copy;
      copy.target_digest = w.key;
      // Ages are whole days from 0 to 59, so about half the copies reach the 30-day limit. The
      // last value repeats item.size, which the deletion benchmark's revision callback also
      // returns, so copy and item agree.
      copy.state = proto::OffsiteStored{{}, {}, kNow - (rng() % 60) * 86'400, item.size};
      w.copies.emplace_back(item.id, copy);
      w.items.push_back(std::move(item));
    }
    // The ids are random, so insertion order is not id order; both deletion benchmarks get the
    // records sorted.
    std::sort(w.copies.begin(), w.copies.end(),
              [](const auto& a, const auto& b) { return mail::Id16Less{}(a.first, b.first); });
    // The first mailbox only served to make the folders and labels whose ids the items needed. Its
    // meta is copied out before the box is replaced, so the new one knows the same ids.
    proto::MailboxMeta meta = *w.box.meta;
    w.box = mail::new_mailbox(std::move(meta), w.items);
    // Three rounds of three rules give the nine misses: no folder, label or sender made above
    // bears these names, and no item is put in a spam folder.
    for (int i = 0; i < 3; ++i) {
      w.rules.push_back({named<proto::FolderSelection>({"Projects " + std::to_string(i), "Spam"}),
                         true, true, false});
      w.rules.push_back(
          {named<proto::LabelSelection>({"Ärger " + std::to_string(i)}), true, true, true});
      proto::SenderSelection s;
      (void)s.user_ids.push(proto::AddressText::copy("nobody." + std::to_string(i)).value());
      w.rules.push_back({std::move(s), true, true, true});
    }
    w.rules.push_back({proto::AllItems{}, true, true, false});
    return w;
  }();
  return w;
}

void BM_ItemPassesReference(benchmark::State& state) {
  const World& w = world();
  const search::ParsedQuery query = search::parse_query("tag:\"Label 7\" is:unread");
  // Parsed and resolved once, outside the loop, so only item_passes is timed. About 1 item in 540
  // (1/3 labelled x 1/60 x 1/3 unread), some 185 in all, is unread and carries this label.
  const search::ResolvedFilters filters = search::resolve_filters(query, *w.box.meta);
  const proto::SearchRequest request{};
  for (auto _ : state) {
    std::size_t passed = 0;
    for (const proto::MailItem& item : w.items)
      passed += search::item_passes(item, false, query, filters, request);
    benchmark::DoNotOptimize(passed);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kItems);
}
BENCHMARK(BM_ItemPassesReference)->Unit(benchmark::kMillisecond);

void BM_OffsiteRulesSelect(benchmark::State& state) {
  const World& w = world();
  for (auto _ : state) {
    std::size_t with = 0;
    for (const proto::MailItem& item : w.items)
      with += offsite_rules_select(w.rules, item, w.box) == Selection::WithAttachments;
    benchmark::DoNotOptimize(with);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kItems);
}
BENCHMARK(BM_OffsiteRulesSelect)->Unit(benchmark::kMillisecond);

// The same rules prepared once for the pass, as the offsite service asks them.
void BM_OffsiteSelectorPass(benchmark::State& state) {
  const World& w = world();
  for (auto _ : state) {
    // Made inside the timed loop, so each pass pays for the preparation once, spread over its
    // 100,000 items.
    const OffsiteSelector selector(w.rules, w.box);
    std::size_t with = 0;
    for (const proto::MailItem& item : w.items)
      with += selector.select(item) == Selection::WithAttachments;
    benchmark::DoNotOptimize(with);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kItems);
}
BENCHMARK(BM_OffsiteSelectorPass)->Unit(benchmark::kMillisecond);

void BM_CopyTimeWalkReference(benchmark::State& state) {
  const World& w = world();
  for (auto _ : state) {
    std::vector<proto::Id16> old;
    for (const auto& [id, copy] : w.copies) {
      const auto* stored = std::get_if<proto::OffsiteStored>(&copy.state);
      // The limit is inclusive: a copy 30 days old has stored_at 1,797,408,000, and adding
      // 2,592,000 gives exactly kNow, so it is taken; one of 29 days is not.
      if (stored && stored->stored_at + 30 * 86'400 <= kNow) old.push_back(id);
    }
    benchmark::DoNotOptimize(old);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kItems);
}
BENCHMARK(BM_CopyTimeWalkReference)->Unit(benchmark::kMillisecond);

void BM_OffsiteLocalDeletions(benchmark::State& state) {
  const World& w = world();
  // The key equals each copy's target_digest, and the 30 days and kNow are those of the reference
  // walk, so both apply the same age limit to the same records.
  const DeletionInput input{nullptr, "me@example.org", w.key, 30, kNow};
  const RevisionOf revision = [](const proto::MailItem& item) { return item.size; };
  for (auto _ : state) {
    auto out = offsite_local_deletions(w.copies, w.box, input, revision);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kItems);
}
BENCHMARK(BM_OffsiteLocalDeletions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
