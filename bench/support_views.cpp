// Support tickets: folding 1,000 tickets of 20 items each into their views, beside the floor of
// that work, sorting the same 20,000 items by time alone; and the extraction of the support items
// from a mailbox of 20,000 stored messages, 2,000 of them ending in a ticket part's armour, beside
// the floor of that job, the same walk over the mailbox reading the same 20,000 plain bodies out
// of the store. Both jobs run as store jobs of a running session (store on the temporary
// directory; tmpfs: TMPDIR=/dev/shm).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_ids.hpp"
#include "bench_main.hpp"
#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/support/support_store.hpp"
#include "vantrel/api/support/ticket_views.hpp"
#include "vantrel/mail/delivery/blocking_jobs.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/testing/session_world.hpp"

namespace {

using namespace vantrel;

// 1,000 tickets of 20 items make 20,000. Ticket numbers are stored in two bytes and item numbers
// in one, so larger values must stay below 65,536 and 256.
constexpr std::size_t kTickets = 1000;
constexpr std::size_t kItemsPerTicket = 20;
const std::string kDesk = "help.aaaa-bbbb-cccc";
const std::string kUser = "uma.dddd-eeee-ffff";

// Each ticket: the user's opening, then support and user taking turns (messages, a waiting and a
// resolved status, a rating), the times shuffled between tickets.
const std::vector<api::support::SupportItem>& items() {
  // Built on first use and shared, so the fold and its floor work on the same items in the same
  // order.
  static const std::vector<api::support::SupportItem> all = [] {
    std::vector<api::support::SupportItem> out;
    out.reserve(kTickets * kItemsPerTicket);
    std::mt19937_64 random(157);
    for (std::size_t t = 0; t < kTickets; ++t) {
      // Openings fall within a span of 1,000,000 seconds, while one ticket's items cover only 19 *
      // 60 = 1,140, so many tickets overlap in time.
      const std::uint64_t opened = 1'800'000'000 + random() % 1'000'000;
      for (std::size_t i = 0; i < kItemsPerTicket; ++i) {
        api::support::SupportItem item;
        // Even positions come from the user. The steps chosen below depend on this: the opening
        // (0) and the rating (18) are the user's, the two status changes (7 and 17) are the
        // desk's.
        const bool user = i % 2 == 0;
        item.from = user ? kUser : kDesk;
        item.from_name = user ? "Uma" : "Help desk";
        item.outgoing = user;
        item.read = i % 3 != 0;
        item.at = opened + i * 60;
        // Ticket number, high byte first, then the position: ticket 999, item 5 starts 3, 231, 5.
        // That makes all 20,000 message ids distinct, while the ticket id below leaves the
        // position out so that a ticket's 20 items share it.
        item.message_id[0] = static_cast<std::uint8_t>(t >> 8);
        item.message_id[1] = static_cast<std::uint8_t>(t);
        item.message_id[2] = static_cast<std::uint8_t>(i);
        item.part.ticket[0] = static_cast<std::uint8_t>(t >> 8);
        item.part.ticket[1] = static_cast<std::uint8_t>(t);
        item.text = "Line " + std::to_string(i);
        if (i == 0) {
          item.part.step = proto::OpenStep{"Ticket " + std::to_string(t), proto::Severity::Normal,
                                           proto::Category::Delivery, std::nullopt};
        } else if (i == 7) {
          item.part.step = proto::StatusStep{proto::TicketStatus::WaitingOnUser};
        } else if (i == 17) {
          item.part.step = proto::StatusStep{proto::TicketStatus::Resolved};
        } else if (i == 18) {
          item.part.step = proto::RatingStep{4, "thanks"};
        } else {
          item.part.step = proto::MessageStep{};
        }
        out.push_back(std::move(item));
      }
    }
    // Mixes the items of all tickets, so neither the grouping nor the time order can be taken from
    // the input.
    std::shuffle(out.begin(), out.end(), random);
    return out;
  }();
  return all;
}

void BM_BuildTicketViews(benchmark::State& state) {
  const auto& all = items();
  for (auto _ : state) {
    auto views = api::support::build_ticket_views({kDesk, false}, all);
    // Every ticket has to come out as exactly one view; a count other than 1,000 means the fold
    // lost or split some.
    if (views.size() != kTickets) state.SkipWithError("tickets lost");
    benchmark::DoNotOptimize(views);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_BuildTicketViews);

void BM_SortByTimeFloor(benchmark::State& state) {
  const auto& all = items();
  for (auto _ : state) {
    // The copy belongs to the timed work: sorting the shared items in place would hand every later
    // iteration sorted input.
    std::vector<api::support::SupportItem> copy = all;
    std::sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_SortByTimeFloor);

// ---- the extraction job ----

constexpr std::uint32_t kStored = 20'000;
// Has to agree with the `n % 10` tests below, which pick the armoured messages and their sender;
// the extraction's expected count is derived from it.
constexpr std::uint32_t kArmoured = 2'000;  // every tenth message
constexpr const char* kPeer = "peer.abcd-efgh-jkmn";

void check(bool ok) {
  if (!ok) std::abort();
}

// One world for the whole process, created on first use and shared by the mailbox setup, both job
// benchmarks and `main`.
vantrel::testing::SessionWorld& world() {
  static vantrel::testing::SessionWorld w;
  return w;
}

// The same number gives the same id in both setup jobs, which is how a stored content finds its
// mailbox item.
proto::Id16 stored_id(std::uint32_t n) { return bench::numbered_id(0xC5, n); }

// A plain body of about 600 bytes; every tenth message ends in the armour of a part of one of 200
// tickets from the support account: the ticket's opening (with diagnostics of 20 log lines) for
// the first 200, a message part for the rest.
std::string stored_body(std::uint32_t n) {
  std::string body;
  for (int i = 0; i < 8; ++i)
    body += "The figures for the quarter are attached; please look them over, " +
            std::to_string(n) + ".\n";
  if (n % 10 != 0) return body;
  proto::TicketPart part;
  // The 2,000 armoured messages go round the 200 tickets ten times. Message 2,010 is armoured
  // message 201 and so belongs to ticket 1, which message 10 opened.
  const std::uint32_t ticket = n / 10 % 200;
  part.ticket[0] = static_cast<std::uint8_t>(ticket >> 8);
  part.ticket[1] = static_cast<std::uint8_t>(ticket);
  // Keeps the id of ticket 0 from being all zero.
  part.ticket[15] = 0x5A;
  // True for messages below 2,000, the first round, so every ticket gets its one opening before
  // its nine message parts. The mailbox dates rise with the number, so openings are also the
  // oldest.
  if (n / 10 < 200) {
    proto::Diagnostics d{"1.4.0", "linux", "6.1", "x86_64", "en-GB", "acme"};
    d.add_setting("theme", "dark");
    d.add_setting("auto_lock_minutes", "5");
    for (int i = 0; i < 20; ++i)
      d.add_log(std::to_string(i) + " sync_finished target=vantrel::delivery code=ok");
    part.step = proto::OpenStep{"Ticket " + std::to_string(ticket), proto::Severity::Normal,
                                proto::Category::Delivery, std::move(d)};
  } else {
    part.step = proto::MessageStep{};
  }
  return *proto::render_support_armour(body, part);
}

// Keeps the session handle beside the engine handle for as long as the benchmarks use the mailbox.
struct StoredMailbox {
  api::SessionHandle session;
  mail::EngineHandle engine;
};

const StoredMailbox& stored_mailbox() {
  // Set up once, before either timed loop. `world()` is first completed inside this initialiser or
  // earlier, so at exit these handles are destroyed before the world they came from.
  static const StoredMailbox a = [] {
    auto account = world().unlock("support-bench");
    auto started = world().start(account, world().config(true));
    check(started.has_value());
    StoredMailbox out{*started, api::session_engine(**started)};
    // The first of two jobs: it puts the 20,000 mailbox items in place, and the second then stores
    // the content under the same ids.
    auto put = world().run(mail::mailbox_call(out.engine, [](mail::Mailbox& m) {
      for (std::uint32_t n = 0; n < kStored; ++n) {
        proto::MailItem it;
        it.id = stored_id(n);
        it.message_id = it.id;
        it.date = 1'800'000'000 + n;
        it.origin = proto::MailOrigin::Received;
        // The armoured messages must come from the desk, the account the extraction is asked
        // about. The content record below repeats the same choice.
        it.sender = n % 10 == 0 ? kDesk : kPeer;
        mail::put_item(m, it);
      }
    }));
    check(put.has_value());
    auto stored = world().run(mail::engine_job(
        out.engine,
        [](mail::MailState& state, store::Store& store,
           const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
          for (std::uint32_t n = 0; n < kStored; ++n) {
            proto::MessageRecord record;
            record.message_id = stored_id(n);
            record.content.message_id = record.message_id;
            const std::string from = n % 10 == 0 ? kDesk : kPeer;
            record.content.from.user_id = *proto::BoundedString<47>::copy(from);
            record.content.from.display_name = *proto::BoundedString<64>::copy("Sender");
            record.content.subject = *proto::MailSubject::copy("Message " + std::to_string(n));
            record.content.text_body = *proto::MailBody::copy(stored_body(n));
            auto r = mail::store_message_content(state.mailbox, store, std::move(record));
            // An error and a false result both end the job with false, which the check after it
            // turns into an abort.
            if (!r || !*r) return false;
          }
          return true;
        }));
    // Tests that the job ran, then that it stored every message.
    check(stored && *stored);
    return out;
  }();
  return a;
}

void BM_ExtractSupportItems20k(benchmark::State& state) {
  const StoredMailbox& a = stored_mailbox();
  for (auto _ : state) {
    auto found = world().run(mail::engine_job(
        a.engine,
        [](mail::MailState& s, store::Store& store,
           const mail::StoreJobEnv&) -> std::expected<std::size_t, mail::DeliveryError> {
          const auto out = api::support::extract_support_items(s.mailbox, store, kUser, kDesk);
          // Returns only the count, so the found items are freed inside the job and that cost is
          // part of the measured time.
          return out.items.size() + out.to_file.size();
        }));
    // The two lists together must hold 4,000 entries for the 2,000 armoured messages. The same
    // count is expected in every iteration, so an extraction that changed what the next one finds
    // would abort here.
    check(found && *found == 2 * kArmoured);
  }
  // Counts all 20,000 messages walked, not just the armoured ones, to match the floor's rate.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kStored));
}
// Wall time, since the work runs as an engine job whose CPU time need not fall on the benchmark's
// own thread.
BENCHMARK(BM_ExtractSupportItems20k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same walk, each received or sent message's record read and its plain body
// touched.
void BM_MailboxWalkPlainBodies20k(benchmark::State& state) {
  const StoredMailbox& a = stored_mailbox();
  for (auto _ : state) {
    auto read = world().run(mail::engine_job(
        a.engine,
        [](mail::MailState& s, store::Store& store,
           const mail::StoreJobEnv&) -> std::expected<std::size_t, mail::DeliveryError> {
          std::size_t bodies = 0;
          for (const auto& shard : s.mailbox.shards) {
            // A shard can be null and is then skipped.
            if (!shard) continue;
            for (const auto& [id, item] : *shard) {
              // Every message in this mailbox was put in as Received, so nothing is dropped here;
              // the test is part of the walk being measured.
              if (item.origin != proto::MailOrigin::Sent &&
                  item.origin != proto::MailOrigin::Received)
                continue;
              auto record = api::stored_message_record(s.mailbox, &store, id);
              // A record that cannot be read is passed over rather than reported, and shows up as
              // a count below 20,000 in the check after the job.
              if (!record) continue;
              benchmark::DoNotOptimize(record->content.text_body.view().data());
              // Adds 1 for a body that is not empty and 0 otherwise.
              bodies += !record->content.text_body.view().empty();
            }
          }
          return bodies;
        }));
    check(read && *read == kStored);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kStored));
}
BENCHMARK(BM_MailboxWalkPlainBodies20k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Hands `run_then` a callback that stops what the world still has running. If a filter selects
// neither mailbox benchmark, the callback is the first to call `world()` and so creates it.
int main(int argc, char** argv) {
  return vantrel::bench::run_then(argc, argv, [] { world().stop_running(); });
}
