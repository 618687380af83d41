// Own devices in step over QUIC on 127.0.0.1. The sync half: one sync run that brings 100,000
// small ops (path values of 16 bytes, signed by A1) from A1 to A2, whose log is empty: every
// batch sealed with the devices' ratchet session, sent, opened, each op's signature checked,
// merged and flushed to A2's store batch by batch. Beside it, in the same run, the sync log's own
// message and merge functions on the same ops in memory: the batches cut, encoded and decoded,
// each op merged (its signature checked) into an empty state. Real time is reported; the stores
// are in TMPDIR.

#include "vantrel/runtime/asio.hpp"

#include <benchmark/benchmark.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/mail/delivery/device_sync.hpp"
#include "vantrel/mail/delivery/own_exchange.hpp"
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
      const std::string name = "k" + std::to_string(i);
      const std::string value = "value-" + std::to_string(i % 10'000'000);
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

}  // namespace

BENCHMARK_MAIN();
