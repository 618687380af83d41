// The compose frame on a running session, store on the temporary directory (tmpfs:
// TMPDIR=/dev/shm): saving a 10 KiB draft beside its two bare store jobs (the mailbox commit
// of the draft item and the draft row write), and attaching 100 MiB beside writing the same
// bytes as the draft's sealed blobs with the store's draft writer alone.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_main.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/api/session/send_jobs.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/testing/session_world.hpp"

namespace vantrel {
namespace {

// Times draft saves and attachments on one shared session, each through the compose operations and
// again as bare store jobs on the same engine. The compose side goes through compose_run, which
// hands an operation to the session and waits for its result; the bare side runs engine jobs that
// record the draft item, commit the mailbox and write the draft row. World, account and session
// are statics made on first use and shared by all four benchmarks, so the compose ones delete
// their draft when done and the bare ones use fixed ids of their own.
constexpr std::size_t kDraftHtml = 10 * 1024;
constexpr std::size_t kAttachBytes = 100u << 20;

// Aborts in every build type, unlike assert, so calls with side effects may stand inside its
// argument.
void check(bool ok) {
  if (!ok) std::abort();
}

testing::SessionWorld& world() {
  static testing::SessionWorld w;
  return w;
}

// The account must be declared before the session that is started from it. Statics are destroyed
// in reverse order, so the session handle goes first, then the account, and last the world, which
// was completed while the account was being unlocked.
api::SessionHandle session() {
  static api::Account account = world().unlock("compose-bench");
  static api::SessionHandle s = [] {
    auto c = world().config(true);
    // A day between runs keeps the session's own periodic work out of the measurements.
    c.dispatch_period = std::chrono::hours(24);
    c.snooze_wake_period = std::chrono::hours(24);
    auto started = world().start(account, std::move(c));
    check(started.has_value());
    return *started;
  }();
  return s;
}

// T has to be named by the caller, because it can't be deduced from a lambda. The operation is
// held in a std::function, so whatever it captures must be copyable, even when it is only moved.
template <class T>
api::KindResult<T> compose_run(
    std::function<api::compose::ComposeResult<T>(api::compose::ComposeStore&, std::uint64_t)> op) {
  return world().run(api::compose::session_compose<T>(session(), std::move(op)));
}

// Without an id the save makes a new draft and returns its id; with one it saves that draft again.
// The HTML is 10,240 letters plus 7 characters of tags.
ipc::DraftInput draft_input(std::optional<std::string> id) {
  ipc::DraftInput in;
  in.id = std::move(id);
  in.subject = "Quarterly numbers";
  in.html = "<p>" + std::string(kDraftHtml, 'x') + "</p>";
  return in;
}

void BM_ComposeSaveDraft(benchmark::State& state) {
  // The first save, outside the timing, supplies the id, so that the loop measures saving an
  // existing draft again and doesn't add a draft per pass.
  auto first = compose_run<ipc::DraftSaved>([](auto& s, std::uint64_t now) {
    return api::compose::save_draft(s, draft_input(std::nullopt), now);
  });
  check(first.has_value());
  const std::string id = first->id;
  for (auto _ : state) {
    auto r = compose_run<ipc::DraftSaved>([id](auto& s, std::uint64_t now) {
      return api::compose::save_draft(s, draft_input(id), now);
    });
    check(r.has_value());
  }
  check(compose_run<void>([id](auto& s, std::uint64_t) {
          return api::compose::delete_draft(s, id);
        }).has_value());
}
BENCHMARK(BM_ComposeSaveDraft)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same save as the two store jobs alone: the draft item's mailbox commit and its row.
void BM_BareDraftJobs(benchmark::State& state) {
  // session() returns its handle by value, but the static inside it keeps the session alive after
  // this temporary is gone.
  const mail::EngineHandle& engine = api::session_engine(*session());
  proto::Id16 id{};
  id[0] = 0xBE;
  api::LoadedDraft d;
  d.draft.subject = "Quarterly numbers";
  d.draft.html = "<p>" + std::string(kDraftHtml, 'x') + "</p>";
  std::uint64_t t = 1'800'000'000;
  for (auto _ : state) {
    // The time moves on by one second per pass, from 1'800'000'001, and the draft item and the
    // row's saved_at share it.
    ++t;
    auto committed = world().run(mail::engine_job(
        engine,
        [id, t](mail::MailState& ms, store::Store& st,
                const mail::StoreJobEnv&) -> api::JobResult<mail::MailboxCommitResult> {
          mail::record_draft(ms.mailbox, id, id, t, std::nullopt);
          auto r = mail::mailbox_commit(ms.mailbox, st, t);
          // The commit's error is wrapped because the job reports delivery errors, not mail
          // errors.
          if (!r) return std::unexpected(mail::DeliveryError::mail(std::move(r.error())));
          return std::move(*r);
        }));
    check(committed.has_value());
    d.draft.saved_at = t;
    // The draft is copied into the change, as the next pass needs it again; that copy of about 10
    // KiB is timed.
    std::vector<api::records::DraftChange> changes{api::records::DraftChange{id, {}, d}};
    auto saved = world().run(mail::engine_job(engine, api::drafts_save_job(std::move(changes))));
    check(saved.has_value());
  }
}
BENCHMARK(BM_BareDraftJobs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ComposeAttach100MiB(benchmark::State& state) {
  auto first = compose_run<ipc::DraftSaved>([](auto& s, std::uint64_t now) {
    return api::compose::save_draft(s, draft_input(std::nullopt), now);
  });
  check(first.has_value());
  const std::string id = first->id;
  for (auto _ : state) {
    // The file's bytes arrive with the command; building them is no part of the attach, as the
    // reference below builds its bytes outside its timing too.
    state.PauseTiming();
    std::vector<std::uint8_t> content(kAttachBytes, 0x42);
    state.ResumeTiming();
    // The lambda is mutable so that its buffer can be moved on; in a const one, std::move would
    // fall back to copying 100 MiB inside the timing.
    auto r = compose_run<ipc::DraftAttachmentView>(
        [id, c = std::move(content)](auto& s, std::uint64_t) mutable {
          return api::compose::attachment_from_bytes(s, id, "data.bin", "application/octet-stream",
                                                     std::move(c), false);
        });
    check(r.has_value());
    // Removing the attachment untimed lets each pass start from a draft without any; otherwise the
    // second pass would work on one already holding 100 MiB.
    state.PauseTiming();
    check(compose_run<void>([id, n = r->id](auto& s, std::uint64_t) {
            return api::compose::remove_attachment(s, id, n);
          }).has_value());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAttachBytes));
  check(compose_run<void>([id](auto& s, std::uint64_t) {
          return api::compose::delete_draft(s, id);
        }).has_value());
}
// Three fixed passes move 300 MiB in all, instead of letting the library choose the count.
BENCHMARK(BM_ComposeAttach100MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same bytes as one attachment of a draft row, written by the draft writer alone.
void BM_DraftBlobWrite100MiB(benchmark::State& state) {
  const mail::EngineHandle& engine = api::session_engine(*session());
  proto::Id16 id{};
  id[0] = 0xBF;
  const std::uint64_t t = 1'800'000'000;
  // The draft item is committed once before the loop, so the passes time the row and its blob
  // without a mailbox commit.
  check(world()
            .run(mail::engine_job(
                engine,
                [id, t](mail::MailState& ms, store::Store& st,
                        const mail::StoreJobEnv&) -> api::JobResult<mail::MailboxCommitResult> {
                  mail::record_draft(ms.mailbox, id, id, t, std::nullopt);
                  auto r = mail::mailbox_commit(ms.mailbox, st, t);
                  if (!r) return std::unexpected(mail::DeliveryError::mail(std::move(r.error())));
                  return std::move(*r);
                }))
            .has_value());
  for (auto _ : state) {
    state.PauseTiming();
    // Rebuilt for each pass because the draft is moved into the change below. The same metadata
    // goes into the draft's list and beside the bytes, and its size must equal the length of the
    // content.
    api::LoadedDraft d;
    d.draft.subject = "blob";
    proto::DraftAttachment meta{0, "data.bin", "application/octet-stream", false, kAttachBytes, {}};
    d.draft.attachments.push_back(meta);
    d.attachments.push_back(
        {meta, crypto::to_secret_bytes(std::vector<std::uint8_t>(kAttachBytes, 0x42))});
    std::vector<api::records::DraftChange> changes{api::records::DraftChange{id, {}, std::move(d)}};
    state.ResumeTiming();
    auto saved = world().run(mail::engine_job(engine, api::drafts_save_job(std::move(changes))));
    check(saved.has_value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAttachBytes));
}
BENCHMARK(BM_DraftBlobWrite100MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  // The statics outlive main, so the world's sessions are stopped here and not left to static
  // destruction.
  return vantrel::bench::run_then(argc, argv, [] { vantrel::world().stop_running(); });
}
