// The mailbox's derived indexes at the size of a busy account: 100,000 items in 30,000
// conversations, 40 user folders and 60 labels, each benchmark beside its reference.
//   - Building the conversation index and the list views, beside one pass that copies every
//     item's four link fields into a hash map.
//   - One arriving item with both indexes built (to be at most 1/500 of the full build).
//   - Marking 10,000 items read (views kept), beside copying the same items out of their shards
//     and back.
//   - One page of 50 conversations, beside copying 50 entries out of a vector.
//   - A retention run of 20 enabled rules (to be within 2x of one walk evaluating the same 20
//     rules' field comparisons inline).
//   - The spam score of a 512-token message (to be within 1.5x of 512 lookups in the model's
//     token map).
#include <benchmark/benchmark.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "bench_ids.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/mailbox/list_views.hpp"
#include "vantrel/mail/mailbox/retention_rules.hpp"
#include "vantrel/mail/mailbox/spam.hpp"
#include "vantrel/mail/mailbox/thread_index.hpp"
#include "vantrel/mail/mailbox/trees.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::mail;

// Item n below 30,000 opens conversation n; the other 70,000 are dealt out at random, so a
// conversation holds 3.3 items on average.
constexpr std::uint32_t kItems = 100'000;
constexpr std::uint32_t kConversations = 30'000;
// Must not exceed kItems, because the benchmarks below take ids.begin() + kMarked.
constexpr std::uint32_t kMarked = 10'000;

using bench::random_id;

// The fixture that the mailbox benchmarks share. ids[n] is the id of the n-th generated item, so
// ids are in date order; folders and labels hold what the items and the retention rules pick from.
struct World {
  Mailbox box;
  std::vector<Id16> ids;
  std::vector<proto::FolderRef> folders;
  std::vector<std::uint32_t> labels;
};

// Built once, on the first call, and handed out by mutable reference. A benchmark that changes the
// mailbox must work on its own copy of box, or the ones that run after it measure a different
// mailbox.
World& world() {
  static World w = [] {
    World w;
    w.box = new_mailbox({}, {});
    for (int i = 0; i < 40; ++i) {
      w.folders.push_back(
          create_folder(w.box, "Folder " + std::to_string(i), std::nullopt).value());
    }
    for (int i = 0; i < 60; ++i) {
      w.labels.push_back(
          create_label(w.box, "Label " + std::to_string(i), std::nullopt, std::nullopt).value());
    }
    // A fixed seed, with plain remainders instead of standard distributions, gives the same
    // mailbox on every run and every standard library.
    std::mt19937_64 rng(7);
    // For each conversation, the ids of its items so far, oldest first.
    std::vector<std::vector<Id16>> conv(kConversations);
    std::vector<proto::MailItem> items;
    items.reserve(kItems);
    for (std::uint32_t n = 0; n < kItems; ++n) {
      const std::uint32_t c =
          n < kConversations ? n : static_cast<std::uint32_t>(rng() % kConversations);
      proto::MailItem item;
      item.id = random_id(rng);
      item.message_id = random_id(rng);
      // A reply points at the newest earlier item and lists at most the five oldest as references.
      // The eighth item of a conversation answers the seventh and references the first to fifth;
      // the third answers the second and references both.
      if (!conv[c].empty()) {
        item.in_reply_to = conv[c].back();
        item.references.assign(conv[c].begin(),
                               conv[c].begin() + std::min<std::size_t>(conv[c].size(), 5));
      }
      // Added only after the links are set, so an item never refers to itself.
      conv[c].push_back(item.id);
      // Dates rise by one second per item, from 1,700,000,000 to 1,700,099,999, and the arrivals
      // and retention figures further down are chosen against that range.
      item.date = 1'700'000'000 + n;
      item.read = rng() % 3 != 0;
      // A quarter of the items go to one of the user folders (f is 0), a quarter to the archive (f
      // is 1) and half to the inbox (f is 2 or 3).
      const std::uint64_t f = rng() % 4;
      item.folder = f == 0 ? w.folders[rng() % w.folders.size()]
                           : proto::FolderRef::of(f == 1 ? proto::FolderRef::kArchive
                                                         : proto::FolderRef::kInbox);
      if (rng() % 3 == 0) item.labels.insert(w.labels[rng() % w.labels.size()]);
      item.sender = "someone.1234-5678-9012";
      item.size = 4096;
      // The id has to be taken before the item is moved away on the next line.
      w.ids.push_back(item.id);
      items.push_back(std::move(item));
    }
    // The folders and labels were created in the first, empty box. Its metadata is copied out and
    // given to the new box, so that the references stored in the items belong to the mailbox that
    // holds them.
    proto::MailboxMeta meta = *w.box.meta;
    w.box = new_mailbox(std::move(meta), std::move(items));
    (void)list_views(w.box);
    // The list views were asked for just above, so copies of this box start with both indexes in
    // place. BM_ListPage50 and BM_Copy50Entries dereference box.views without a check and depend
    // on that.
    return w;
  }();
  return w;
}

// The link fields of one item apart from its own id, which is the map key.
struct LinkCopy {
  Id16 message_id;
  std::optional<Id16> in_reply_to;
  std::vector<Id16> references;
};

void BM_CopyLinkFields(benchmark::State& state) {
  const Mailbox& box = world().box;
  for (auto _ : state) {
    std::unordered_map<Id16, LinkCopy, Id16Hash, Id16Eq> links;
    // Reserving up front keeps rehashing out of the reference figure.
    links.reserve(box.count);
    for (const proto::MailItem& item : mailbox_items_iter(box)) {
      links.emplace(item.id, LinkCopy{item.message_id, item.in_reply_to, item.references});
    }
    benchmark::DoNotOptimize(links);
  }
}
BENCHMARK(BM_CopyLinkFields)->Unit(benchmark::kMillisecond);

void BM_BuildThreadsAndViews(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh copy for each iteration; dropping its two indexes makes list_views build them again,
    // while the world keeps its own for the later benchmarks.
    Mailbox box = world().box;
    box.threads.reset();
    box.views.reset();
    benchmark::DoNotOptimize(list_views(box));
  }
}
BENCHMARK(BM_BuildThreadsAndViews)->Unit(benchmark::kMillisecond);

void BM_ArrivingItem(benchmark::State& state) {
  World& w = world();
  Mailbox box = w.box;
  std::mt19937_64 rng(11);
  // Asking for each shard once for writing separates the copy from the world before timing starts.
  // Otherwise the first arrivals would also pay for copying the shards they land in.
  for (std::size_t s = 0; s < kMailboxShards; ++s)
    (void)shard_for_write(box, static_cast<std::uint8_t>(s));
  // Item 0 is fed in again as it stands, so the mailbox content stays the same.
  update_thread_index(box, w.ids[0], mailbox_find(box, w.ids[0]));  // cells made private
  for (auto _ : state) {
    proto::MailItem item;
    item.id = random_id(rng);
    item.message_id = random_id(rng);
    // The parent is one of the original items, so each arrival joins an existing conversation
    // instead of opening a new one.
    item.in_reply_to = w.ids[rng() % w.ids.size()];
    // Later than every generated date, so the arrival is newer than all the original items of its
    // conversation.
    item.date = 1'800'000'000;
    put_item(box, std::move(item));
  }
  // A put that threw an index away instead of updating it would look fast, so a missing index is
  // reported as an error.
  if (!box.threads || !box.views) state.SkipWithError("indexes dropped");
}
BENCHMARK(BM_ArrivingItem)->Unit(benchmark::kMicrosecond);

void BM_MarkRead10k(benchmark::State& state) {
  World& w = world();
  Mailbox box = w.box;
  // The first 10,000 items each opened a conversation of their own, so marking them touches 10,000
  // different conversations.
  const std::vector<Id16> ids(w.ids.begin(), w.ids.begin() + kMarked);
  // Once untimed: the shards and cells this copy shares with the world become its own.
  (void)apply_item_action(box, ids, ItemAction::set(ItemAction::Kind::SetRead, false));
  // The untimed call left all of these items unread, so the first timed pass sets them read and
  // each later pass flips them back. With a constant value, passes after the first would have
  // nothing to change.
  bool on = true;
  for (auto _ : state) {
    auto r = apply_item_action(box, ids, ItemAction::set(ItemAction::Kind::SetRead, on));
    benchmark::DoNotOptimize(r);
    on = !on;
  }
  if (!box.views) state.SkipWithError("views dropped");
}
BENCHMARK(BM_MarkRead10k)->Unit(benchmark::kMillisecond);

void BM_CopyItemsOutAndBack(benchmark::State& state) {
  World& w = world();
  Mailbox box = w.box;
  const std::vector<Id16> ids(w.ids.begin(), w.ids.begin() + kMarked);
  for (const Id16& id : ids) (void)shard_for_write(box, id[0]);  // untimed, as above
  for (auto _ : state) {
    for (const Id16& id : ids) {
      // A full copy, including the item's strings, references and labels, which is the cost the
      // marking is held against.
      proto::MailItem copy = *mailbox_find(box, id);
      copy.read = !copy.read;
      shard_for_write(box, id[0]).at(id) = std::move(copy);
    }
  }
}
BENCHMARK(BM_CopyItemsOutAndBack)->Unit(benchmark::kMillisecond);

void BM_ListPage50(benchmark::State& state) {
  // Only read here, so the world's own views are used without a copy.
  const ListViews& views = *world().box.views;
  const ListKey inbox = folder_list_key(proto::FolderRef::of(proto::FolderRef::kInbox));
  for (auto _ : state) benchmark::DoNotOptimize(list_page(views, inbox, 1000, 50));
}
BENCHMARK(BM_ListPage50)->Unit(benchmark::kMicrosecond);

void BM_Copy50Entries(benchmark::State& state) {
  const ListViews& views = *world().box.views;
  for (auto _ : state) {
    // The same offset and length as the page above; entries must hold at least 1,050 elements.
    std::vector<ConversationEntry> out(views.entries.begin() + 1000, views.entries.begin() + 1050);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Copy50Entries)->Unit(benchmark::kMicrosecond);

// ---- retention rules --------------------------------------------------------------------------

constexpr std::uint64_t kRetentionNow = 1'700'000'000 + kItems + 86'400;
// With the clock at 1,700,186,400, the oldest item, dated 1,700,000,000, is 186,400 seconds old,
// far below the 31,536,000 seconds set here.
constexpr std::uint64_t kRetentionAge = 365 * 86'400;  // no item is this old: nothing is removed

// 20 rules over folders, labels, senders and the whole mailbox.
std::vector<proto::RetentionRule> twenty_rules() {
  World& w = world();
  std::vector<proto::RetentionRule> rules;
  for (int i = 0; i < 20; ++i) {
    proto::RetentionRule r;
    // One second more for each rule, so no two of the rules have the same age limit.
    r.older_than = kRetentionAge + static_cast<std::uint64_t>(i);
    switch (i % 4) {
      // Folder rules fall on i = 0, 4, 8, 12 and 16, label rules on 1, 5, 9, 13 and 17. The index
      // is used directly, so the world needs at least 17 folders and 18 labels.
      case 0:
        r.scope = proto::ScopeFolder{w.folders[static_cast<std::size_t>(i)]};
        break;
      case 1:
        r.scope = proto::ScopeLabel{w.labels[static_cast<std::size_t>(i)]};
        break;
      case 2:
        // Every generated item has this sender, so these five rules, like the five for the whole
        // mailbox, have all 100,000 items in scope.
        r.scope = proto::ScopeContact{"someone.1234-5678-9012"};
        break;
      default:
        r.scope = proto::ScopeMailbox{};
        break;
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

void BM_RunRetention20Rules(benchmark::State& state) {
  Mailbox box = world().box;
  for (const auto& rule : twenty_rules()) {
    const auto id = add_rule(box.retention, rule).value().first;
    // Switched on directly in the record, in this benchmark's copy of the box, so that all 20
    // rules take part in the run.
    box.retention.record.rules.at(id).enabled = true;
  }
  for (auto _ : state) {
    RetentionRun run = run_retention(box.retention, box, kRetentionNow);
    benchmark::DoNotOptimize(run);
  }
  // Had a run removed items, the later iterations would have walked a smaller mailbox.
  if (box.count != kItems) state.SkipWithError("items removed");
}
BENCHMARK(BM_RunRetention20Rules)->Unit(benchmark::kMillisecond);

// The reference: one walk, each item against the 20 rules' exemption, scope and age fields.
void BM_InlineRuleWalk20(benchmark::State& state) {
  // The rules flattened out of their variant, so that the timed walk compares plain fields.
  struct Plain {
    int kind;  // 0 folder, 1 label, 2 sender, 3 mailbox
    proto::FolderRef folder;
    std::uint32_t label;
    std::string sender;
    std::uint64_t older_than;
  };
  std::vector<Plain> plain;
  for (const auto& r : twenty_rules()) {
    // Starts as a whole-mailbox rule. A variant holds one alternative at a time, so at most one of
    // the three tests below replaces it.
    Plain p{3, {}, 0, {}, r.older_than};
    if (const auto* f = std::get_if<proto::ScopeFolder>(&r.scope))
      p = {0, f->folder, 0, {}, r.older_than};
    if (const auto* l = std::get_if<proto::ScopeLabel>(&r.scope))
      p = {1, {}, l->label, {}, r.older_than};
    if (const auto* c = std::get_if<proto::ScopeContact>(&r.scope)) {
      p = {2, {}, 0, c->address, r.older_than};
    }
    plain.push_back(std::move(p));
  }
  const Mailbox& box = world().box;
  for (auto _ : state) {
    std::uint64_t matched = 0;
    for (const proto::MailItem& item : mailbox_items_iter(box)) {
      for (const Plain& p : plain) {
        // Tested once per rule and not once per item, to do the work of 20 separately evaluated
        // rules.
        if (item.starred || item.pinned || item.kept) continue;
        bool in = true;
        if (p.kind == 0) in = item.folder == p.folder;
        if (p.kind == 1) in = item.labels.contains(p.label);
        if (p.kind == 2) in = item.sender && *item.sender == p.sender;
        // The first comparison guards the unsigned subtraction: for an item dated after the clock
        // it would wrap round to a huge age and match.
        if (in && kRetentionNow >= item.date && kRetentionNow - item.date >= p.older_than) {
          ++matched;
        }
      }
    }
    benchmark::DoNotOptimize(matched);
  }
}
BENCHMARK(BM_InlineRuleWalk20)->Unit(benchmark::kMillisecond);

// ---- spam score ---------------------------------------------------------------------------------

struct SpamWorld {
  SpamModel model;
  std::vector<std::uint32_t> tokens;  // 512, ascending, half of them known
};

// Built once from a fixed seed, so the score and the bare lookups work on the same model and
// tokens.
const SpamWorld& spam_world() {
  static const SpamWorld w = [] {
    SpamWorld w;
    std::mt19937_64 rng(5);
    w.model.spam_total = 400;
    w.model.not_spam_total = 900;
    std::vector<std::uint32_t> known;
    for (int i = 0; i < 100'000; ++i) {
      // The low 32 bits of the draw. If a token comes up twice, the later counts replace the
      // earlier ones, so the map can end slightly below 100,000 entries.
      const auto t = static_cast<std::uint32_t>(rng());
      w.model.token_counts[t] = {static_cast<std::uint32_t>(rng() % 50),
                                 static_cast<std::uint32_t>(rng() % 80)};
      if (known.size() < 256) known.push_back(t);
    }
    // Fresh draws for the unknown half. With about 100,000 of 4.29 billion values taken, one of
    // them is in the model with a chance of about 1 in 43,000.
    for (int i = 0; i < 256; ++i) known.push_back(static_cast<std::uint32_t>(rng()));
    w.tokens = make_spam_sample(false, 0, "", known).tokens;
    return w;
  }();
  return w;
}

void BM_SpamScore512(benchmark::State& state) {
  const SpamWorld& w = spam_world();
  for (auto _ : state) benchmark::DoNotOptimize(spam_score(w.model, w.tokens));
}
BENCHMARK(BM_SpamScore512)->Unit(benchmark::kMicrosecond);

void BM_SpamLookups512(benchmark::State& state) {
  const SpamWorld& w = spam_world();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint32_t t : w.tokens) {
      const auto it = w.model.token_counts.find(t);
      // Unknown tokens are looked up but add nothing, so misses are part of the reference too.
      if (it != w.model.token_counts.end()) sum += it->second.spam + it->second.not_spam;
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_SpamLookups512)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
