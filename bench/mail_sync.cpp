// The sync recorder at the size of a busy account: 100,000 items in the mailbox, each with its
// meta in a current sync log (filled without signatures; the store holds only what the
// benchmark records), each benchmark beside its reference.
//   - Recording one changed item (one ItemFlag, signed and saved), beside one bare
//     sync_apply_local of the same flag and one sync_state_flush (to be within 1.3x).
//   - A full rescan of 10,000 unchanged items (nothing signed), beside 10,000 sync_state_get
//     lookups of their meta keys (to be within 2x).
//   - Applying one batch of 280 item ops of another own device (one sync frame's worth), beside
//     sync_merge_remote of the same ops into a copy of the same log alone (to be within 1.5x;
//     the signature checks dominate both), and rebuilding the 280 affected items from the merged
//     log (to be within 0.2x of that merge).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <vector>

#include "bench_dir.hpp"
#include "bench_ids.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/sync/apply.hpp"
#include "vantrel/mail/sync/recorder.hpp"
#include "vantrel/mail/sync/sync_context.hpp"
#include "vantrel/mail/sync/synced_items.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/sync/sync_op.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::mail;
namespace change = sync::change;

constexpr std::uint32_t kItems = 100'000;
constexpr std::uint32_t kRescanned = 10'000;
constexpr std::uint64_t kNow = 1'700'000'000;

using bench::random_id;

struct World {
  std::optional<store::Store> store;
  MailState mail;
  Mailbox rescanned;  // the first 10,000 items, over the same log
  std::vector<Id16> ids;
  std::uint64_t now = kNow;
};

World& world() {
  static World w = [] {
    World w;
    const auto dir = bench::temp_dir();
    std::array<std::uint8_t, 32> key{7};
    const auto master = crypto::Key32::take(key);
    auto s = store::open_store(dir, master.view());
    if (!s) std::abort();
    w.store.emplace(std::move(*s));
    auto keys = crypto::generate_device_key_set(kNow);
    if (!keys) std::abort();
    auto opened =
        open_sync_state(*w.store, std::make_shared<const crypto::DeviceKeySet>(*keys), {}, nullptr);
    if (!opened) std::abort();
    std::mt19937_64 rng(11);
    std::vector<proto::MailItem> items;
    items.reserve(kItems);
    for (std::uint32_t n = 0; n < kItems; ++n) {
      proto::MailItem item;
      item.id = random_id(rng);
      item.message_id = random_id(rng);
      item.date = kNow - n;
      item.sender = "someone.1234-5678-9012";
      item.size = 4000 + n % 1000;
      w.ids.push_back(item.id);
      items.push_back(item);
      // The item's meta as an own device recorded it earlier.
      change::ItemMeta meta;
      meta.item_id = item.id;
      meta.message_id = item.message_id;
      meta.date = item.date;
      meta.sender = *sync::SyncText::copy(*item.sender);
      meta.size = item.size;
      auto op = std::make_shared<sync::SyncOp>();
      op->body = sync::sync_op_new(opened->context->own, kNow - kItems + n, 0, std::move(meta));
      sync::sync_apply_op(opened->state, op);
    }
    opened->state.pending_put.clear();
    opened->state.dirty = false;
    w.rescanned =
        new_mailbox({}, std::vector<proto::MailItem>(items.begin(), items.begin() + kRescanned));
    auto state = open_mail_state(*w.store);
    if (!state) std::abort();
    w.mail = std::move(*state);
    w.mail.mailbox = new_mailbox({}, std::move(items));
    attach_sync(w.mail, std::move(*opened));
    // The opening's full rescan, once, outside the timings: it finds nothing.
    if (!record_sync_changes(*w.mail.sync_context, *w.store, w.mail, kNow)) std::abort();
    return w;
  }();
  return w;
}

void BM_RecordOneChangedItem(benchmark::State& st) {
  World& w = world();
  std::size_t n = 0;
  for (auto _ : st) {
    const Id16& id = w.ids[n++ % w.ids.size()];
    MailShard& shard = shard_for_write(w.mail.mailbox, id[0]);
    proto::MailItem& item = shard.at(id);
    item.read = !item.read;
    w.mail.mailbox.journal.changed.insert(id);
    if (!record_sync_changes(*w.mail.sync_context, *w.store, w.mail, ++w.now)) {
      st.SkipWithError("record_sync_changes");
      break;
    }
  }
}
BENCHMARK(BM_RecordOneChangedItem)->Unit(benchmark::kMicrosecond);

void BM_BareApplyLocalAndFlush(benchmark::State& st) {
  World& w = world();
  std::size_t n = 0;
  for (auto _ : st) {
    // Items outside the rescanned ones: the flag set here is not the item's own.
    const std::size_t span = kItems - kRescanned;
    const Id16& id = w.ids[kRescanned + n % span];
    const bool value = (n++ / span) % 2 == 0;
    auto op =
        sync::sync_apply_local(*w.mail.sync, change::ItemFlag{id, sync::FlagKind::Starred, value},
                               ++w.now, w.mail.sync_context->signer);
    if (!op || !sync::sync_state_flush(*w.store, *w.mail.sync)) {
      st.SkipWithError("apply");
      break;
    }
  }
}
BENCHMARK(BM_BareApplyLocalAndFlush)->Unit(benchmark::kMicrosecond);

void BM_FullRescanUnchanged(benchmark::State& st) {
  World& w = world();
  for (auto _ : st) {
    w.mail.sync_context->full_resync = true;
    auto r = record_sync_changes(*w.mail.sync_context, *w.store, *w.mail.sync, w.rescanned,
                                 w.mail.outbox, w.now);
    if (!r) {
      st.SkipWithError("rescan");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations() * kRescanned);
}
BENCHMARK(BM_FullRescanUnchanged)->Unit(benchmark::kMillisecond);

void BM_MetaLookups(benchmark::State& st) {
  World& w = world();
  for (auto _ : st) {
    std::size_t found = 0;
    for (std::uint32_t i = 0; i < kRescanned; ++i) {
      found += sync::sync_state_get(*w.mail.sync, sync::key::ItemMeta{w.ids[i]}) != nullptr;
    }
    benchmark::DoNotOptimize(found);
  }
  st.SetItemsProcessed(st.iterations() * kRescanned);
}
BENCHMARK(BM_MetaLookups)->Unit(benchmark::kMillisecond);

// One frame of another own device: 280 flag ops on as many items of a mailbox of 10,000, each
// item's meta in the log.
constexpr std::uint32_t kApplyItems = 10'000;
constexpr std::uint32_t kBatch = 280;

struct ApplyWorld {
  std::optional<store::Store> store;
  MailState mail;  // the state every iteration starts from
  sync::SyncState log;
  Mailbox mailbox;
  std::vector<sync::SyncOpRef> batch;
  std::vector<Id16> touched;
  proto::HybridPublicKey peer_key;
  proto::DeviceId peer{};
};

ApplyWorld& apply_world() {
  static ApplyWorld w = [] {
    ApplyWorld w;
    const auto dir = bench::temp_dir();
    std::array<std::uint8_t, 32> key{9};
    const auto master = crypto::Key32::take(key);
    auto s = store::open_store(dir, master.view());
    if (!s) std::abort();
    w.store.emplace(std::move(*s));
    auto own = crypto::generate_device_key_set(kNow);
    auto other = crypto::generate_device_key_set(kNow);
    if (!own || !other) std::abort();
    auto opened =
        open_sync_state(*w.store, std::make_shared<const crypto::DeviceKeySet>(*own), {}, nullptr);
    if (!opened) std::abort();
    w.peer = crypto::device_id(*other);
    w.peer_key = other->identity.public_key();
    opened->context->device_map.insert_or_assign(w.peer, w.peer_key);
    std::mt19937_64 rng(13);
    std::vector<proto::MailItem> items;
    for (std::uint32_t n = 0; n < kApplyItems; ++n) {
      proto::MailItem item;
      item.id = random_id(rng);
      item.message_id = item.id;
      item.date = kNow - n;
      item.size = 4000;
      items.push_back(item);
      change::ItemMeta meta;
      meta.item_id = item.id;
      meta.message_id = item.id;
      meta.date = item.date;
      meta.size = item.size;
      auto op = std::make_shared<sync::SyncOp>();
      op->body =
          sync::sync_op_new(opened->context->own, kNow - kApplyItems + n, 0, std::move(meta));
      sync::sync_apply_op(opened->state, op);
      if (n % (kApplyItems / kBatch) == 0 && w.touched.size() < kBatch)
        w.touched.push_back(item.id);
    }
    opened->state.pending_put.clear();
    opened->state.dirty = false;
    for (std::uint32_t i = 0; i < kBatch; ++i) {
      auto op = sync::sign_sync_op(
          sync::sync_op_new(w.peer, kNow + 1, i,
                            change::ItemFlag{w.touched[i], sync::FlagKind::Starred, true}),
          other->identity);
      if (!op) std::abort();
      w.batch.push_back(std::make_shared<const sync::SyncOp>(std::move(*op)));
    }
    auto state = open_mail_state(*w.store);
    if (!state) std::abort();
    w.mail = std::move(*state);
    w.mail.mailbox = new_mailbox({}, std::move(items));
    w.log = opened->state;
    w.mailbox = w.mail.mailbox;
    attach_sync(w.mail, std::move(*opened));
    w.mail.recorder = {};
    return w;
  }();
  return w;
}

void BM_ApplyBatchOf280ItemOps(benchmark::State& st) {
  ApplyWorld& w = apply_world();
  for (auto _ : st) {
    st.PauseTiming();
    w.mail.sync = w.log;
    w.mail.mailbox = w.mailbox;
    st.ResumeTiming();
    auto r = apply_synced_ops(*w.mail.sync_context, *w.store, w.mail, w.batch, kNow + 2);
    if (!r || r->accepted_count != kBatch || r->changed_ids.size() != kBatch) {
      st.SkipWithError("apply");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations() * kBatch);
}
BENCHMARK(BM_ApplyBatchOf280ItemOps)->Unit(benchmark::kMillisecond);

void BM_MergeRemoteOf280ItemOps(benchmark::State& st) {
  ApplyWorld& w = apply_world();
  for (auto _ : st) {
    st.PauseTiming();
    sync::SyncState copy = w.log;
    st.ResumeTiming();
    for (const sync::SyncOpRef& op : w.batch) {
      if (!sync::sync_merge_remote(copy, op, &w.peer_key, kNow + 2)) {
        st.SkipWithError("merge");
        break;
      }
    }
  }
  st.SetItemsProcessed(st.iterations() * kBatch);
}
BENCHMARK(BM_MergeRemoteOf280ItemOps)->Unit(benchmark::kMillisecond);

void BM_Rebuild280AffectedItems(benchmark::State& st) {
  ApplyWorld& w = apply_world();
  sync::SyncState merged = w.log;
  for (const sync::SyncOpRef& op : w.batch) {
    if (!sync::sync_admit_op(merged, op, kNow + 2)) std::abort();
  }
  for (auto _ : st) {
    st.PauseTiming();
    Mailbox mailbox = w.mailbox;
    st.ResumeTiming();
    std::size_t rebuilt = 0;
    for (const Id16& id : w.touched) rebuilt += apply_synced_item_state(mailbox, merged, id);
    if (rebuilt != kBatch) {
      st.SkipWithError("rebuild");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations() * kBatch);
}
BENCHMARK(BM_Rebuild280AffectedItems)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
