// The filter screen's run on a running session (store on the temporary directory; tmpfs:
// TMPDIR=/dev/shm): `run_filters` with 20 enabled rules over an Inbox of 100,000 received
// messages (one rule matches every hundredth message and labels it), beside the floor of
// `filter_rules_apply` over the same 100,000 messages already in memory. The difference is each
// message's content read from the store (in batches, one store job each), the actions of the
// matched ones and their index job.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_ids.hpp"
#include "bench_main.hpp"
#include "bench_session.hpp"
#include "vantrel/mail/delivery/blocking_jobs.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mailbox.hpp"

namespace vantrel {
namespace {

constexpr std::uint32_t kMessages = 100'000;
constexpr std::size_t kRules = 20;

using bench::check;
using bench::world;

proto::Id16 item_id(std::uint32_t n) { return bench::numbered_id(0xC3, n); }

std::string subject_of(std::uint32_t n) {
  return n % 100 == 0 ? "Your invoice " + std::to_string(n) : "Notes " + std::to_string(n);
}
constexpr const char* kBody = "Dear team, the figures for the quarter are attached. Regards, Peer.";
constexpr const char* kSender = "peer.abcd-efgh-jkmn";

struct Inbox {
  api::SessionHandle session;
  std::vector<api::FilterMessage> messages;  // the same messages, as the rules read them
  std::vector<proto::FilterRule> rules;
};

const Inbox& inbox() {
  static const Inbox a = [] {
    auto account = world().unlock("filters-bench");
    Inbox out{bench::start_session(account, false), {}, {}};
    const auto engine = api::session_engine(*out.session);
    bench::create_bills_label(out.session);
    auto put = world().run(mail::mailbox_call(engine, [](mail::Mailbox& m) {
      for (std::uint32_t n = 0; n < kMessages; ++n) {
        proto::MailItem it;
        it.id = item_id(n);
        it.message_id = it.id;
        it.date = 1'000 + n;
        it.origin = proto::MailOrigin::Received;
        it.sender = kSender;
        mail::put_item(m, it);
      }
    }));
    check(put.has_value());
    auto stored = world().run(mail::engine_job(
        engine,
        [](mail::MailState& state, store::Store& store,
           const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
          for (std::uint32_t n = 0; n < kMessages; ++n) {
            proto::MessageRecord record;
            record.message_id = item_id(n);
            record.content.message_id = record.message_id;
            record.content.subject = *proto::MailSubject::copy(subject_of(n));
            record.content.text_body = *proto::MailBody::copy(kBody);
            auto r = mail::store_message_content(state.mailbox, store, std::move(record));
            if (!r || !*r) return false;
          }
          return true;
        }));
    check(stored && *stored);
    for (std::uint32_t n = 0; n < kMessages; ++n) {
      api::FilterMessage m;
      m.sender_address = kSender;
      m.subject = subject_of(n);
      m.body = kBody;
      out.messages.push_back(std::move(m));
    }
    out.rules = bench::save_invoice_rules(out.session, kRules).rules;
    return out;
  }();
  return a;
}

// The run as the filter screen starts it (its default batches), and with batches of one message,
// one store job each, for comparison.
void BM_RunFilters100k(benchmark::State& state) {
  const Inbox& a = inbox();
  api::FilterRunOptions options;
  if (state.range(0) > 0) options.batch_messages = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto matched = world().run(api::run_filters(a.session, options));
    check(matched.has_value() && *matched == kMessages / 100);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
}
BENCHMARK(BM_RunFilters100k)
    ->ArgName("batch")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_FilterRulesApply100k(benchmark::State& state) {
  const Inbox& a = inbox();
  for (auto _ : state) {
    std::uint32_t matched = 0;
    for (const auto& m : a.messages) matched += api::filter_rules_apply(a.rules, m).matched > 0;
    check(matched == kMessages / 100);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
}
BENCHMARK(BM_FilterRulesApply100k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  return vantrel::bench::run_then(argc, argv, [] { vantrel::bench::world().stop_running(); });
}
