// The arrival path on a running session (store on the temporary directory; tmpfs:
// TMPDIR=/dev/shm): 1,000 received messages of a sender never reported, each through
// `handle_arrival` with 20 enabled rules of which one matches and adds a label, beside the floor
// of 1,000 bare AddLabel store jobs over the same messages, each followed by `engine_apply`.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_ids.hpp"
#include "bench_main.hpp"
#include "bench_session.hpp"
#include "vantrel/api/session/mail_state_jobs.hpp"
#include "vantrel/mail/delivery/blocking_jobs.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel {
namespace {

// Runs 1,000 messages through arrival handling and, as the floor, through one label job each, on a
// session that both benchmarks share. arrivals() builds that session on its first call and keeps
// it, so whatever one benchmark does to the mailbox is there for the next. BM_HandleArrival1000
// has to come first: it checks that message 0 carries no label, and BM_BareAddLabel1000 labels
// every message. The work goes through world().run as jobs or coroutines on the session's engine,
// and main hands over the callback that stops the world.
constexpr std::size_t kArrivals = 1'000;
constexpr std::size_t kRules = 20;

using bench::check;
using bench::world;

// ids holds the messages in creation order, so an index's parity tells the subject: odd ones are
// invoices. label is what the bare benchmark adds.
struct Arrivals {
  api::SessionHandle session;
  std::vector<proto::Id16> ids;
  std::string label;
};

proto::Id16 item_id(std::uint32_t n) { return bench::numbered_id(0xB7, n); }

// A running session holding 1,000 received messages with their content, a label and 20 rules.
const Arrivals& arrivals() {
  // Built once, by whichever benchmark asks first. Both ask before their timed loop, so the setup
  // stays out of the figures.
  static const Arrivals a = [] {
    auto account = world().unlock("arrivals-bench");
    Arrivals out{bench::start_session(account, false), {}, {}};
    const auto engine = api::session_engine(*out.session);
    out.label = bench::create_bills_label(out.session);
    for (std::uint32_t n = 0; n < kArrivals; ++n) {
      const proto::Id16 id = item_id(n);
      out.ids.push_back(id);
      auto put = world().run(mail::mailbox_call(engine, [id, n](mail::Mailbox& m) {
        proto::MailItem it;
        it.id = id;
        it.message_id = id;
        // Dates are distinct and rise with the index, from 1,000 to 1,999.
        it.date = 1'000 + n;
        it.origin = proto::MailOrigin::Received;
        it.sender = "peer.abcd-efgh-jkmn";
        mail::put_item(m, it);
      }));
      check(put.has_value());
      auto stored = world().run(mail::engine_job(
          engine,
          [id, n](mail::MailState& state, store::Store& store,
                  const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
            proto::MessageRecord record;
            record.message_id = id;
            record.content.message_id = id;
            // Odd messages get an invoice subject and even ones "Lunch": n = 1 gives "Your invoice
            // 1", n = 0 gives "Lunch". Half of the 1,000 are thus there for the matching rule.
            record.content.subject =
                *proto::MailSubject::copy(n % 2 ? "Your invoice " + std::to_string(n) : "Lunch");
            record.content.text_body = *proto::MailBody::copy(
                "Dear team, the figures for the quarter are attached. Regards, Peer.");
            auto r = mail::store_message_content(state.mailbox, store, std::move(record));
            // Two layers can fail: the job itself, and the store call inside it, which is folded
            // into this bool. The check below wants both.
            return r.has_value() && *r;
          }));
      check(stored && *stored);
    }
    bench::save_invoice_rules(out.session, kRules);
    return out;
  }();
  return a;
}

void BM_HandleArrival1000(benchmark::State& state) {
  const Arrivals& a = arrivals();
  for (auto _ : state) {
    // The coroutine takes the session and ids as by-value parameters, not captures. Parameters are
    // copied into the coroutine frame, while captures would live only as long as the lambda
    // object.
    auto quiet = world().run(
        [](api::SessionHandle s, std::vector<proto::Id16> ids) -> rt::awaitable<std::size_t> {
          std::size_t n = 0;
          // Each arrival is awaited before the next begins, so the time is that of 1,000 arrivals
          // in sequence.
          for (const auto& id : ids) n += (co_await api::handle_arrival(s, id)).flag;
          co_return n;
        }(a.session, a.ids));
    benchmark::DoNotOptimize(quiet);
    state.PauseTiming();
    // The matching rule labelled the invoices (the odd ones) and left the others alone.
    auto labelled =
        world().run(mail::mailbox_call(api::session_engine(*a.session), [&a](mail::Mailbox& m) {
          // One message of each parity stands for the rest.
          const proto::MailItem* odd = mail::mailbox_find(m, a.ids[1]);
          const proto::MailItem* even = mail::mailbox_find(m, a.ids[0]);
          return odd != nullptr && even != nullptr && !odd->labels.empty() && even->labels.empty();
        }));
    check(labelled.has_value() && *labelled);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kArrivals));
}
// Wall time includes what the calling thread spends waiting for the session, which its CPU time
// would miss.
BENCHMARK(BM_HandleArrival1000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_BareAddLabel1000(benchmark::State& state) {
  const Arrivals& a = arrivals();
  for (auto _ : state) {
    auto done = world().run([](mail::EngineHandle engine, std::vector<proto::Id16> ids,
                               std::string label) -> rt::awaitable<std::size_t> {
      std::size_t n = 0;
      for (const auto& id : ids) {
        ipc::Target target;
        target.messages = {proto::id16_to_hex(id)};
        // The target names a single message, so each id costs a store job of its own instead of
        // sharing a batch.
        auto job = api::apply_filter_actions(std::move(target), {ipc::action::AddLabel{label}});
        auto r = co_await mail::engine_job(engine, std::move(job));
        // A failed job is left out of the count, as is a failed apply, so the check after the run
        // catches either.
        if (!r) continue;
        auto applied = co_await mail::engine_apply(engine, std::move(r->changes.removed),
                                                   mail::kRemovedByChange);
        n += applied.has_value() ? 1 : 0;
      }
      co_return n;
    }(api::session_engine(*a.session), a.ids, a.label));
    check(done == kArrivals);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kArrivals));
}
BENCHMARK(BM_BareAddLabel1000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  return vantrel::bench::run_then(argc, argv, [] { vantrel::bench::world().stop_running(); });
}
