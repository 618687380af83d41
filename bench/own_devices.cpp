// Own devices in step over QUIC on 127.0.0.1. The sync half: one sync run that brings 100,000
// small ops (path values of 16 bytes, signed by A1) from A1 to A2, whose log is empty: every
// batch sealed with the devices' ratchet session, sent, opened, each op's signature checked,
// merged and flushed to A2's store batch by batch. Beside it, in the same run, the sync log's own
// message and merge functions on the same ops in memory: the batches cut, encoded and decoded,
// each op merged (its signature checked) into an empty state. The fetch half: one 64 MiB
// attachment fetched from an own device (A2 lists the item A1 holds and fetches it with its
// attachment, A1's own-device exchange serving it) beside the same attachment pulled inbound in
// the same run (B1 queues it to A, A1's inbound exchange pulls and stores it, queued to
// delivered). Real time is reported (with the process's CPU time for the fetch half); the
// stores are in TMPDIR.

#include "vantrel/runtime/asio.hpp"

#include <benchmark/benchmark.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_delivery.hpp"
#include "vantrel/mail/delivery/device_sync.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/fetch.hpp"
#include "vantrel/mail/delivery/inbound.hpp"
#include "vantrel/mail/delivery/own_exchange.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/sync/sync_msg.hpp"
#include "vantrel/testing/delivery_world.hpp"

namespace {

using namespace vantrel;
using vantrel::testing::DeliveryWorld;
using vantrel::testing::Dev;

constexpr int kOps = 100'000;

// A1 with 100,000 flushed ops, A2 with an empty log; both answer own devices' streams.
struct SyncWorld {
  DeliveryWorld w{options()};
  static vantrel::testing::WorldOptions options() {
    vantrel::testing::WorldOptions o;
    o.inbound_exchange = true;
    o.exchange_timeout = mail::Duration::seconds(120);
    o.workers = 4;
    return o;
  }
  SyncWorld() {
    for (Dev d : {Dev::A1, Dev::A2}) {
      mail::install_own_exchange(*w.engine(d));
      empty_log(d);
    }
    auto& e = *w.engine(Dev::A1);
    const sync::SyncSigner signer = sync::signer_of(w.keys(Dev::A1)->identity);
    auto state = e.mail_state->lock_blocking();
    auto st = e.store->lock_blocking();
    const std::uint64_t now = mail::engine_now(e);
    for (int i = 0; i < kOps; ++i) {
      std::string name = "k";
      name.append(std::to_string(i));
      std::string value = "value-";
      value.append(std::to_string(i));
      auto set =
          sync::sync_set_named(*state->sync, "app/", name, proto::as_bytes(value), now, signer);
      if (!set || !*set) std::abort();
    }
    if (!sync::sync_state_flush(*st, *state->sync)) std::abort();
    ops = sync::sync_ops_missing(*state->sync, {});
  }
  // An empty log for `d` (its stored op rows are replaced as the run writes them again).
  void empty_log(Dev d) {
    auto& e = *w.engine(d);
    auto state = e.mail_state->lock_blocking();
    sync::SyncState fresh;
    fresh.replica = e.own_device;
    state->sync = std::move(fresh);
  }
  std::vector<sync::SyncOpRef> ops;
};

SyncWorld& sync_world() {
  static SyncWorld* world = new SyncWorld();  // kept to the end: its runtime outlives main
  return *world;
}

void BM_SyncRunA1ToA2(benchmark::State& state) {
  SyncWorld& s = sync_world();
  for (auto _ : state) {
    state.PauseTiming();
    s.empty_log(Dev::A2);
    state.ResumeTiming();
    auto outcome =
        s.w.run(mail::own_sync_pass(s.w.engine(Dev::A2), s.w.id(Dev::A1), s.w.reach(Dev::A1)));
    if (!outcome) {
      state.SkipWithError(std::string(mail::delivery_error_name(outcome.error())).c_str());
      return;
    }
    if (outcome->received != static_cast<std::uint64_t>(kOps) || !outcome->all_accepted) {
      state.SkipWithError("the run did not take every op");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_SyncRunA1ToA2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_SyncMessagesInMemory(benchmark::State& state) {
  SyncWorld& s = sync_world();
  const proto::HybridPublicKey key = s.w.keys(Dev::A1)->identity.public_key();
  for (auto _ : state) {
    sync::SyncState target;
    target.replica = s.w.id(Dev::A2);
    auto batches = sync::sync_msg_chunks(s.ops);
    if (!batches) std::abort();
    std::size_t merged = 0;
    for (const sync::SyncMsg& m : *batches) {
      auto bytes = sync::sync_msg_encode(m);
      if (!bytes) std::abort();
      auto decoded = sync::sync_msg_decode(proto::ByteView(bytes->data(), bytes->size()));
      if (!decoded) std::abort();
      for (const sync::SyncOpRef& op : std::get<sync::msg::Ops>(*decoded).ops) {
        if (!sync::sync_merge_remote(target, op, &key, mail::engine_now(*s.w.engine(Dev::A2))))
          std::abort();
        ++merged;
      }
    }
    if (merged != static_cast<std::size_t>(kOps)) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_SyncMessagesInMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---- the fetch half ----

constexpr std::uint64_t kAttachment = 64ull * 1024 * 1024;

vantrel::testing::WorldOptions fetch_world_options() {
  vantrel::testing::WorldOptions o;
  o.inbound_exchange = true;
  o.exchange_timeout = mail::Duration::seconds(60);
  o.workers = 4;
  return o;
}

// A message of `from` to the other account carrying the attachment, queued on `from`.
mail::Id16 queue_with(DeliveryWorld& w, Dev from, Dev to, const proto::AttachmentRef& ref,
                      const mail::Id16& item) {
  crypto::OutgoingMessage m;
  m.content.from = bench::party(w.address(from));
  m.content.to = *proto::MailPartyList::from({bench::party(w.address(to))});
  m.content.text_body = *proto::MailBody::copy(std::string(100, 'm'));
  m.content.attachments = *proto::AttachmentRefList::from({ref});
  auto id = w.run(mail::enqueue_outgoing_message(w.engine(from), std::move(m), {item}, std::nullopt,
                                                 w.address(from)));
  if (!id) std::abort();
  return *id;
}

void BM_InboundPull64MiB(benchmark::State& state) {
  DeliveryWorld w(fetch_world_options());
  install_send_pass(*w.engine(Dev::B1));
  // B1 knows where A1 listens only, so each pass delivers to A1 alone.
  w.learn(Dev::B1, Dev::A1);
  {
    auto& e = *w.engine(Dev::B1);
    const std::lock_guard lock(e.rate_mutex);
    e.rate.window.limit = std::numeric_limits<std::uint32_t>::max();
  }
  auto events = mail::subscribe(*w.engine(Dev::B1));
  std::uint8_t key = 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto [ref, item] = bench::stored_attachment(*w.engine(Dev::B1), kAttachment, key++);
    state.ResumeTiming();
    const mail::Id16 id = queue_with(w, Dev::B1, Dev::A1, ref, item);
    if (!bench::await_delivered(w, events, {id})) state.SkipWithError("not delivered");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAttachment));
}
BENCHMARK(BM_InboundPull64MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);

// A2 lists the item A1 holds, as it would once the item's entry came by sync.
void list_on(DeliveryWorld& w, Dev at, Dev from, const mail::Id16& id) {
  proto::MailItem item;
  {
    auto state = w.engine(from)->mail_state->lock_blocking();
    item = *mail::mailbox_find(state->mailbox, id);
  }
  auto state = w.engine(at)->mail_state->lock_blocking();
  auto guard = w.engine(at)->store->lock_blocking();
  auto ref = mail::mail_store_transaction(
      *guard, [&](store::StoreTxn& txn) -> mail::MailResult<mail::MailStoreRef> {
        mail::MailStoreRef r;
        auto own = store::txn_create_item(txn);
        if (!own) return std::unexpected(mail::MailStoreError(own.error()));
        r.item = *own;
        if (auto written = mail::insert_mail_item_row(txn, item, r); !written) {
          return std::unexpected(written.error());
        }
        return r;
      });
  if (!ref) std::abort();
  mail::mailbox_index_message(state->mailbox, item, *ref);
}

void BM_OwnFetch64MiB(benchmark::State& state) {
  DeliveryWorld w(fetch_world_options());
  mail::install_own_exchange(*w.engine(Dev::A1));
  w.learn(Dev::A2, Dev::A1);
  std::uint8_t key = 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto [ref, item] = bench::stored_attachment(*w.engine(Dev::A1), kAttachment, key++);
    const mail::Id16 id = queue_with(w, Dev::A1, Dev::B1, ref, item);
    list_on(w, Dev::A2, Dev::A1, id);
    state.ResumeTiming();
    auto fetched = w.run(mail::fetch_and_sync(w.engine(Dev::A2), w.id(Dev::A1), id,
                                              mail::FetchScope::with_attachments()));
    if (!fetched || !fetched->completed || fetched->parts_stored != 1) {
      state.SkipWithError("not fetched");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAttachment));
}
BENCHMARK(BM_OwnFetch64MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
