// The send path of a running session, store on the temporary directory (tmpfs:
// TMPDIR=/dev/shm), one contact of one device on the in-memory transport, the contact not
// running (the messages stay queued): `session_send` of 100 due 1 KiB drafts beside 100 direct
// `enqueue_outgoing_message` calls with the same messages, and `store_attachment_job` of 64 MiB
// beside sealing the same content into "attachment_chunk" rows without the job.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_main.hpp"
#include "vantrel/api/compose/compose_ops.hpp"
#include "vantrel/api/compose/session_compose.hpp"
#include "vantrel/api/session/send_jobs.hpp"
#include "vantrel/api/session/session_send.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/crypto/sealing/attachment_stream.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/store/chunks.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/testing/session_contacts.hpp"
#include "vantrel/testing/session_world.hpp"

namespace vantrel {
namespace {

// Four benchmarks in two pairs, each pair timing a full path and then its bare core on the same
// running session and store. The first call to `sender()` builds the world, the accounts and the
// session, and later calls reuse them. Drafts, messages and attachment content are prepared with
// the timer paused, so only the work under test counts. Queued messages stay in the store from
// round to round, while each stored attachment is deleted after its round. A failed step aborts
// the process, so no figure comes from incomplete work.
constexpr std::size_t kDrafts = 100;
constexpr std::size_t kBodyBytes = 1024;
constexpr std::size_t kAttachBytes = 64u << 20;

void check(bool ok) {
  if (!ok) std::abort();
}

// Built on first use and shared by the benchmarks and `main`, which stops through it whatever
// still runs.
testing::SessionWorld& world() {
  static testing::SessionWorld w;
  return w;
}

// Shared by pointer with the session's config, so advancing it here moves the session's time too.
// It stands still unless `schedule_drafts` advances it.
std::shared_ptr<proto::ManualClock>& clock() {
  static auto c = std::make_shared<proto::ManualClock>(1'900'000'000'000);
  return c;
}

struct Sender {
  api::SessionHandle session;
  std::string own;
  std::string contact;
};

// "ada" running with the clock above and no dispatch of its own, "bob" her contact, stopped.
const Sender& sender() {
  // The initializer installs both accounts, so it has to run before bob's unlock below.
  static api::Account ada_account = [] {
    world().install_own("send-bench-ada", "ada");
    world().install_own("send-bench-bob", "bob");
    return world().unlock("send-bench-ada");
  }();
  static api::Account bob_account = world().unlock("send-bench-bob");
  static const Sender s = [] {
    auto c = world().config(true);
    c.clock = clock();
    // A day between dispatches leaves the due drafts for the explicit `session_send` call; a
    // dispatch in between would take some of them and break the count of 100.
    c.dispatch_period = std::chrono::hours(24);
    c.snooze_wake_period = std::chrono::hours(24);
    auto ada = world().start(ada_account, std::move(c));
    auto bob = world().start(bob_account, world().config(true));
    check(ada.has_value() && bob.has_value());
    // Both sessions must be running here, and bob's address is read from his session below, so he
    // is stopped only after that.
    check(world().run(testing::make_contacts(*ada, *bob)));
    Sender out{*ada, testing::session_address_text(**ada), testing::session_address_text(**bob)};
    world().stop(*bob);
    return out;
  }();
  return s;
}

// The tags take 7 bytes, 3 for the opening and 4 for the closing one, so 1017 letters bring the
// body to exactly 1024.
std::string body_html() { return "<p>" + std::string(kBodyBytes - 7, 'x') + "</p>"; }

// The drafts scheduled through the compose path, then the clock past their undo window.
void schedule_drafts(const Sender& s) {
  for (std::size_t i = 0; i < kDrafts; ++i) {
    ipc::DraftInput input;
    input.to = {s.contact};
    input.subject = "Report " + std::to_string(i);
    input.html = body_html();
    std::function<api::compose::ComposeResult<ipc::SendScheduled>(api::compose::ComposeStore&,
                                                                  std::uint64_t)>
        op = [input](api::compose::ComposeStore& st, std::uint64_t now) {
          return api::compose::build_outgoing_message(
              st, input, ipc::SendRequest{api::compose::kMinUndoSecs, std::nullopt}, now);
        };
    check(
        world().run(api::compose::session_compose<ipc::SendScheduled>(s.session, op)).has_value());
  }
  // The clock doesn't move inside the loop, so one step of a second more than the undo window
  // makes all 100 drafts due together.
  clock()->advance_millis((api::compose::kMinUndoSecs + 1) * 1000);
}

void BM_SessionSend100Drafts(benchmark::State& state) {
  const Sender& s = sender();
  for (auto _ : state) {
    state.PauseTiming();
    schedule_drafts(s);
    state.ResumeTiming();
    auto sent = world().run(api::session_send(s.session));
    // Exactly 100 must go out: a draft not yet due, or one left from an earlier round, would show
    // up here as a wrong count.
    check(sent && sent->size() == kDrafts);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDrafts));
}
// Real time also counts work done on threads other than the benchmark's own. Five rounds send 500
// messages.
BENCHMARK(BM_SessionSend100Drafts)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

proto::MailParty party(const std::string& address) {
  proto::MailParty p;
  // The address must fit the bound of 47, as the copy's result is dereferenced directly.
  p.user_id = *proto::BoundedString<47>::copy(address);
  return p;
}

// The same messages as the drafts give, handed to the send entry one after another.
void BM_DirectEnqueue100(benchmark::State& state) {
  const Sender& s = sender();
  const auto engine = api::session_engine(*s.session);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<crypto::OutgoingMessage> messages;
    for (std::size_t i = 0; i < kDrafts; ++i) {
      crypto::OutgoingMessage m;
      m.content.from = party(s.own);
      m.content.to = *proto::MailPartyList::from({party(s.contact)});
      m.content.subject = *proto::MailSubject::copy("Report " + std::to_string(i));
      m.content.html_body = *proto::MailBody::copy(body_html());
      // The clock gives milliseconds and the message takes seconds: 1'900'000'000'000 becomes
      // 1'900'000'000.
      m.content.time = clock()->now_unix_millis() / 1000;
      messages.push_back(std::move(m));
    }
    state.ResumeTiming();
    // Engine, messages and address are parameters rather than captures: the coroutine's frame
    // holds its parameters itself, so nothing hangs on the lifetime of the lambda object.
    auto queued = world().run([](mail::EngineHandle engine, std::vector<crypto::OutgoingMessage> ms,
                                 std::string own) -> rt::awaitable<std::size_t> {
      std::size_t n = 0;
      for (auto& m : ms) {
        auto q =
            co_await mail::enqueue_outgoing_message(engine, std::move(m), {}, std::nullopt, own);
        if (q) ++n;
      }
      co_return n;
    }(engine, std::move(messages), s.own));
    check(queued == kDrafts);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDrafts));
}
BENCHMARK(BM_DirectEnqueue100)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

crypto::SecretBytes attachment_content() {
  crypto::SecretBytes content(kAttachBytes);
  for (std::size_t i = 0; i < content.size(); ++i) {
    // The low byte of i * 131 repeats every 256 bytes and i >> 11 changes every 2048, so
    // neighbouring 2 KiB blocks differ. Byte 1 is 131; byte 2049 is 131 ^ 1 = 130. The whole
    // pattern repeats after 512 KiB.
    content[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 11));
  }
  return content;
}

// Deletes the item again, so that every round writes into the same store size.
void drop_item(const mail::EngineHandle& engine, const store::ItemId& item) {
  auto r = world().run(mail::engine_job(
      engine,
      [item](mail::MailState&, store::Store& st,
             const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
        const store::ItemId ids[] = {item};
        if (!store::delete_items(st, ids)) return false;
        return true;
      }));
  // Two layers: the job may fail to run, or run and report false because the delete failed.
  check(r && *r);
}

void BM_StoreAttachmentJob64MiB(benchmark::State& state) {
  const auto engine = api::session_engine(*sender().session);
  for (auto _ : state) {
    state.PauseTiming();
    // Made anew each round, because the job takes the content by move.
    auto content = attachment_content();
    state.ResumeTiming();
    auto stored = world().run(mail::engine_job(
        engine, api::store_attachment_job(std::move(content), "figures.bin",
                                          "application/octet-stream", crypto::AttachmentBudget{})));
    // The outer result is the engine job's, the inner one the attachment's own; both must hold
    // before the item is read.
    check(stored && stored->has_value());
    state.PauseTiming();
    drop_item(engine, (*stored)->item);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAttachBytes));
}
BENCHMARK(BM_StoreAttachmentJob64MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The sealing and the chunk rows alone, in one store job of the same engine.
class RowSink final : public crypto::ChunkSink {
 public:
  RowSink(store::Store& store, const store::ItemId& item) : store_(store), item_(item) {}
  std::expected<void, int> put(const crypto::SealedChunk& chunk) override {
    // Uses the digest the chunk carries and hashes the sealed bytes only when there is none, so
    // the hash isn't computed twice.
    const proto::Digest32 digest =
        chunk.digest != nullptr ? *chunk.digest : crypto::blake3_hash(chunk.sealed);
    if (!mail::store_attachment_chunk(store_, item_, chunk.index, digest, chunk.sealed)) {
      return std::unexpected(1);
    }
    return {};
  }

 private:
  // A reference, so a sink must not outlive the store job that lent it the store.
  store::Store& store_;
  store::ItemId item_;
};

void BM_SealIntoChunkRows64MiB(benchmark::State& state) {
  const auto engine = api::session_engine(*sender().session);
  for (auto _ : state) {
    state.PauseTiming();
    // Shared so that the lambda captures a pointer instead of 64 MiB, and the bytes live as long
    // as the job that reads them.
    auto content = std::make_shared<crypto::SecretBytes>(attachment_content());
    state.ResumeTiming();
    auto item = world().run(mail::engine_job(
        engine,
        [content](mail::MailState&, store::Store& st,
                  const mail::StoreJobEnv&) -> std::expected<store::ItemId, mail::DeliveryError> {
          // The item comes first, since each chunk row is stored under its id.
          auto item = store::store_create_item_txn(st);
          if (!item) return std::unexpected(mail::DeliveryError::storage(std::move(item.error())));
          RowSink sink(st, *item);
          crypto::SpanSource source(std::span<std::uint8_t>(content->data(), content->size()),
                                    true);
          crypto::AttachmentBudget budget;
          auto sealed = crypto::seal_attachment_file(sink, source, "figures.bin",
                                                     "application/octet-stream", budget);
          if (!sealed) std::abort();
          return *item;
        }));
    check(item.has_value());
    state.PauseTiming();
    drop_item(engine, *item);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAttachBytes));
}
BENCHMARK(BM_SealIntoChunkRows64MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  // The benchmarks leave ada's session running, so it is stopped here.
  return vantrel::bench::run_then(argc, argv, [] { vantrel::world().stop_running(); });
}
