// The account's own records on a running session, store on the temporary directory (tmpfs:
// TMPDIR=/dev/shm): a reconciliation pass over 1,000 unchanged drafts beside 2,000 synced-draft
// encodings of the same drafts, and pushing 100 changed drafts beside recording the same 100
// entries in one bare store job.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_main.hpp"
#include "vantrel/api/own_state/own_records.hpp"
#include "vantrel/api/own_state/reconcile.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/sync/local_ops.hpp"
#include "vantrel/testing/session_world.hpp"

namespace vantrel {
namespace {

// Both the reconciliation and the encoding benchmark work on this count and report items per
// draft, so their rates can be read side by side. id_of keeps 16 bits of the number, so a count
// above 65,536 would give two drafts the same id.
constexpr int kUnchangedDrafts = 1000;
constexpr int kPushedDrafts = 100;

// Unlike assert, this still acts in a build with NDEBUG, and it ends the whole process rather than
// the one benchmark.
void check(bool ok) {
  if (!ok) std::abort();
}

// Built on the first call and shared by the sessions of every benchmark here; the callback in main
// stops it.
testing::SessionWorld& world() {
  static testing::SessionWorld w;
  return w;
}

// The accounts sit behind unique_ptr in a static vector, so an account keeps its address when a
// later call grows the vector, and it lives on after this function returns.
api::SessionHandle start_session(const std::string& name) {
  static std::vector<std::unique_ptr<api::Account>> accounts;
  accounts.push_back(std::make_unique<api::Account>(world().unlock(name)));
  auto c = world().config(true);
  // Both periods are a day, far longer than a run, so the repeats of this periodic work do not
  // land in the timed loops.
  c.dispatch_period = std::chrono::hours(24);
  c.snooze_wake_period = std::chrono::hours(24);
  auto started = world().start(*accounts.back(), std::move(c));
  check(started.has_value());
  api::SessionHandle s = *started;
  // The sync log as an account with several devices has it, with this device's signer.
  auto keys = std::make_shared<const crypto::DeviceKeySet>(s->identity->device_secrets);
  const auto& listed = accounts.back()->own_device.device_list.devices;
  std::vector<proto::DeviceListEntry> devices(listed.begin(), listed.end());
  auto job = mail::install_device_list_job(keys, devices, s->contact_records, nullptr);
  // The session is handed out only after the device list job has succeeded; a failure aborts here
  // instead of giving timings for a session without it.
  check(world().run(mail::engine_job(api::session_engine(*s), std::move(job))).has_value());
  return s;
}

// The number goes big-endian into the last two bytes: 1000 is 0x03E8, so id[14] is 0x03 and id[15]
// is 0xE8. The same number gives the same id each time, which lets a later put replace an earlier
// draft.
proto::Id16 id_of(int n) {
  proto::Id16 id{};
  id[0] = 0xB0;
  id[14] = static_cast<std::uint8_t>(n >> 8);
  id[15] = static_cast<std::uint8_t>(n);
  return id;
}

// A typical short draft: two recipients, a subject and a paragraph of text.
api::records::LoadedDraft draft(int n, std::uint64_t saved_at) {
  api::records::LoadedDraft d;
  d.draft.to = {"ada.0123-4567-89ab", "bob.cdef-0123-4567"};
  d.draft.subject = "Quarterly figures " + std::to_string(n);
  d.draft.html = "<p>Here are the figures we talked about, with the notes from the call.</p>";
  d.draft.text = "Here are the figures we talked about, with the notes from the call.";
  d.draft.saved_at = saved_at;
  return d;
}

// The coroutine lambda captures nothing and takes its values as parameters, because parameters are
// copied into the coroutine frame while captures would stay in the closure object.
void put_drafts(const api::SessionHandle& s, int count, std::uint64_t saved_at) {
  world().run([](api::SessionHandle s, int count, std::uint64_t at) -> rt::awaitable<void> {
    // The lock is held over the whole loop, so another holder of it sees either none or all of the
    // batch.
    auto guard = co_await s->loaded_state.lock();
    for (int i = 0; i < count; ++i) guard->drafts.insert_or_assign(id_of(i), draft(i, at));
  }(s, count, saved_at));
}

std::vector<proto::Id16> ids(int count) {
  std::vector<proto::Id16> out;
  for (int i = 0; i < count; ++i) out.push_back(id_of(i));
  return out;
}

// The drafts go into the loaded state before the push, which is given nothing but their ids. This
// happens once, so when the library calls the benchmark function again it finds the same drafts
// already pushed.
api::SessionHandle reconcile_session() {
  static api::SessionHandle s = [] {
    auto s = start_session("own-state-bench-sync");
    put_drafts(s, kUnchangedDrafts, 100);
    world().run(api::own_state::push_draft_to_devices(s, ids(kUnchangedDrafts)));
    return s;
  }();
  return s;
}

void BM_SyncOwnStateUnchangedDrafts(benchmark::State& state) {
  auto s = reconcile_session();
  for (auto _ : state) {
    auto r = world().run(api::own_state::sync_own_state(s));
    // A pass that counts even one draft as changed aborts, since the timing would no longer be
    // that of an unchanged state.
    check(r.has_value() && r->drafts == 0);
  }
  state.SetItemsProcessed(state.iterations() * kUnchangedDrafts);
}
BENCHMARK(BM_SyncOwnStateUnchangedDrafts)->Unit(benchmark::kMillisecond);

void BM_EncodeSyncedDraftsTwice(benchmark::State& state) {
  std::vector<api::records::LoadedDraft> drafts;
  for (int i = 0; i < kUnchangedDrafts; ++i) drafts.push_back(draft(i, 100));
  for (auto _ : state) {
    for (const auto& d : drafts) {
      for (int twice = 0; twice < 2; ++twice) {
        auto bytes = api::own_state::encode_loaded_draft(d);
        benchmark::DoNotOptimize(bytes);
      }
    }
  }
  // Each draft counts once although it is encoded twice: 2,000 encodings are 1,000 items.
  state.SetItemsProcessed(state.iterations() * kUnchangedDrafts);
}
BENCHMARK(BM_EncodeSyncedDraftsTwice)->Unit(benchmark::kMillisecond);

void BM_PushChangedDrafts(benchmark::State& state) {
  static api::SessionHandle s = start_session("own-state-bench-push");
  static std::uint64_t at = 1;  // the session outlives a run: every iteration changes the drafts
  for (auto _ : state) {
    state.PauseTiming();
    // The new stamp makes each draft differ from the one pushed before; the first iteration uses
    // 2, the next 3. Filling the loaded state is not timed.
    put_drafts(s, kPushedDrafts, ++at);
    state.ResumeTiming();
    world().run(api::own_state::push_draft_to_devices(s, ids(kPushedDrafts)));
  }
  state.SetItemsProcessed(state.iterations() * kPushedDrafts);
}
BENCHMARK(BM_PushChangedDrafts)->Unit(benchmark::kMillisecond);

void BM_RecordDraftBatchBare(benchmark::State& state) {
  static api::SessionHandle s = start_session("own-state-bench-batch");
  static std::uint64_t at = 1;  // the session outlives a run: every iteration changes the drafts
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<mail::DraftEntry> entries;
    ++at;
    for (int i = 0; i < kPushedDrafts; ++i) {
      // Encoding happens while the timer is paused, so the loop times the store job alone.
      entries.emplace_back(id_of(i), api::own_state::encode_loaded_draft(draft(i, at)).value());
    }
    state.ResumeTiming();
    auto r = world().run(mail::engine_job(
        api::session_engine(*s),
        [entries = std::move(entries)](
            mail::MailState& m, store::Store& st,
            const mail::StoreJobEnv& env) -> std::expected<std::size_t, mail::DeliveryError> {
          auto n = mail::record_draft_batch(m, st, entries, env.now);
          if (!n) return std::unexpected(mail::DeliveryError::task_failed());
          return *n;
        }));
    // The job returns how many entries it recorded, and anything short of the full 100 aborts.
    check(r.has_value() && *r == kPushedDrafts);
  }
  state.SetItemsProcessed(state.iterations() * kPushedDrafts);
}
BENCHMARK(BM_RecordDraftBatchBare)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  return vantrel::bench::run_then(argc, argv, [] { vantrel::world().stop_running(); });
}
