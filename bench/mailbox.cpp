// The mailbox's derived indexes at the size of a busy account: 100,000 items in 30,000
// conversations, 40 user folders and 60 labels, each benchmark beside its reference.
//   - Building the conversation index and the list views, beside one pass that copies every
//     item's four link fields into a hash map.
//   - One arriving item with both indexes built (to be at most 1/500 of the full build).
//   - Marking 10,000 items read (views kept), beside copying the same items out of their shards
//     and back.
//   - One page of 50 conversations, beside copying 50 entries out of a vector.
#include <benchmark/benchmark.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/mailbox/list_views.hpp"
#include "vantrel/mail/mailbox/thread_index.hpp"
#include "vantrel/mail/mailbox/trees.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::mail;

constexpr std::uint32_t kItems = 100'000;
constexpr std::uint32_t kConversations = 30'000;
constexpr std::uint32_t kMarked = 10'000;

Id16 random_id(std::mt19937_64& rng) {
  Id16 id{};
  for (int i = 0; i < 16; i += 8) {
    const std::uint64_t v = rng();
    for (int b = 0; b < 8; ++b) id[i + b] = static_cast<std::uint8_t>(v >> (8 * b));
  }
  return id;
}

struct World {
  Mailbox box;
  std::vector<Id16> ids;
  std::vector<proto::FolderRef> folders;
  std::vector<std::uint32_t> labels;
};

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
    std::mt19937_64 rng(7);
    std::vector<std::vector<Id16>> conv(kConversations);
    std::vector<proto::MailItem> items;
    items.reserve(kItems);
    for (std::uint32_t n = 0; n < kItems; ++n) {
      const std::uint32_t c =
          n < kConversations ? n : static_cast<std::uint32_t>(rng() % kConversations);
      proto::MailItem item;
      item.id = random_id(rng);
      item.message_id = random_id(rng);
      if (!conv[c].empty()) {
        item.in_reply_to = conv[c].back();
        item.references.assign(conv[c].begin(),
                               conv[c].begin() + std::min<std::size_t>(conv[c].size(), 5));
      }
      conv[c].push_back(item.id);
      item.date = 1'700'000'000 + n;
      item.read = rng() % 3 != 0;
      const std::uint64_t f = rng() % 4;
      item.folder = f == 0 ? w.folders[rng() % w.folders.size()]
                           : proto::FolderRef::of(f == 1 ? proto::FolderRef::kArchive
                                                         : proto::FolderRef::kInbox);
      if (rng() % 3 == 0) item.labels.insert(w.labels[rng() % w.labels.size()]);
      item.sender = "someone.1234-5678-9012";
      item.size = 4096;
      w.ids.push_back(item.id);
      items.push_back(std::move(item));
    }
    proto::MailboxMeta meta = *w.box.meta;
    w.box = new_mailbox(std::move(meta), std::move(items));
    (void)list_views(w.box);
    return w;
  }();
  return w;
}

struct LinkCopy {
  Id16 message_id;
  std::optional<Id16> in_reply_to;
  std::vector<Id16> references;
};

void BM_CopyLinkFields(benchmark::State& state) {
  const Mailbox& box = world().box;
  for (auto _ : state) {
    std::unordered_map<Id16, LinkCopy, Id16Hash, Id16Eq> links;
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
  for (std::size_t s = 0; s < kMailboxShards; ++s)
    (void)shard_for_write(box, static_cast<std::uint8_t>(s));
  update_thread_index(box, w.ids[0], mailbox_find(box, w.ids[0]));  // cells made private
  for (auto _ : state) {
    proto::MailItem item;
    item.id = random_id(rng);
    item.message_id = random_id(rng);
    item.in_reply_to = w.ids[rng() % w.ids.size()];
    item.date = 1'800'000'000;
    put_item(box, std::move(item));
  }
  if (!box.threads || !box.views) state.SkipWithError("indexes dropped");
}
BENCHMARK(BM_ArrivingItem)->Unit(benchmark::kMicrosecond);

void BM_MarkRead10k(benchmark::State& state) {
  World& w = world();
  Mailbox box = w.box;
  const std::vector<Id16> ids(w.ids.begin(), w.ids.begin() + kMarked);
  // Once untimed: the shards and cells this copy shares with the world become its own.
  (void)apply_item_action(box, ids, ItemAction::set(ItemAction::Kind::SetRead, false));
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
      proto::MailItem copy = *mailbox_find(box, id);
      copy.read = !copy.read;
      shard_for_write(box, id[0]).at(id) = std::move(copy);
    }
  }
}
BENCHMARK(BM_CopyItemsOutAndBack)->Unit(benchmark::kMillisecond);

void BM_ListPage50(benchmark::State& state) {
  const ListViews& views = *world().box.views;
  const ListKey inbox = folder_list_key(proto::FolderRef::of(proto::FolderRef::kInbox));
  for (auto _ : state) benchmark::DoNotOptimize(list_page(views, inbox, 1000, 50));
}
BENCHMARK(BM_ListPage50)->Unit(benchmark::kMicrosecond);

void BM_Copy50Entries(benchmark::State& state) {
  const ListViews& views = *world().box.views;
  for (auto _ : state) {
    std::vector<ConversationEntry> out(views.entries.begin() + 1000, views.entries.begin() + 1050);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Copy50Entries)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
