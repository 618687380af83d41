// The session's mail jobs:
//   - Mail filter matching: 200 rules with a text condition each (none matching, so every rule
//     searches the whole body) against one message with a 64 KiB body, the message lowered once
//     for all rules, beside the floor of one full lower-casing of the message's texts followed
//     by 200 plain substring searches in them.
//   - `folder_delete_job` archive_all of a tree of three folders holding 10,000 messages, beside
//     the mailbox's `delete_folder` and `mailbox_commit` alone on the same mailbox (the tree and
//     its messages put back, untimed, before each run).
//   - `remote_delete_job` of a message delivered to 50 recipients, beside signing the 50 delete
//     requests alone.
// The store lives in VANTREL_BENCH_DIR (default the system's temporary directory).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_dir.hpp"
#include "bench_ids.hpp"
#include "bench_main.hpp"
#include "vantrel/api/session/mail_filters.hpp"
#include "vantrel/api/session/mail_jobs.hpp"
#include "vantrel/crypto/delivery/receipt.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/mail/mailbox/item_actions.hpp"
#include "vantrel/mail/mailbox/node_id.hpp"
#include "vantrel/mail/mailbox/trees.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/mail/store/outbox_progress.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel {
namespace {

constexpr std::size_t kRules = 200;
constexpr std::size_t kBodyBytes = 64 * 1024;

api::FilterMessage message() {
  api::FilterMessage m;
  m.sender_address = "Anna.Berg@Example.org";
  m.sender_name = "Anna Berg";
  m.subject = "Quarterly report for the Ünïcode team";
  m.recipients = {{"team@example.org", "The Team"}, {"carl@example.org", "Carl Ståhl"}};
  const std::string line = "Dear team, the figures for Östersund and Zürich are attached. ";
  while (m.body.size() < kBodyBytes) m.body += line;
  m.body.resize(kBodyBytes);
  m.has_attachments = true;
  return m;
}

std::vector<proto::FilterRule> rules() {
  std::vector<proto::FilterRule> out;
  for (std::size_t i = 0; i < kRules; ++i) {
    proto::FilterRule r;
    r.enabled = true;
    r.body = "Invoice number " + std::to_string(i);
    out.push_back(std::move(r));
  }
  return out;
}

void BM_FilterRulesMatch(benchmark::State& state) {
  const api::FilterMessage m = message();
  const std::vector<proto::FilterRule> all = rules();
  for (auto _ : state) {
    const api::LoweredFilterMessage lowered = api::lower_filter_message(m);
    std::size_t matched = 0;
    for (const auto& r : all) matched += api::filter_rule_matches(r, lowered);
    benchmark::DoNotOptimize(matched);
  }
}
BENCHMARK(BM_FilterRulesMatch)->Unit(benchmark::kMicrosecond);

void BM_LowerOnceAndSearch(benchmark::State& state) {
  const api::FilterMessage m = message();
  std::vector<std::string> needles;
  for (const auto& r : rules()) needles.push_back(mail::unicode_lower(*r.body));
  for (auto _ : state) {
    std::vector<std::string> texts{mail::unicode_lower(m.sender_address),
                                   mail::unicode_lower(m.sender_name),
                                   mail::unicode_lower(m.subject), mail::unicode_lower(m.body)};
    for (const auto& r : m.recipients) {
      texts.push_back(mail::unicode_lower(r.address));
      texts.push_back(mail::unicode_lower(r.name));
    }
    std::size_t found = 0;
    for (const auto& n : needles) found += texts[3].find(n) != std::string::npos;
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_LowerOnceAndSearch)->Unit(benchmark::kMicrosecond);

// ---- the store jobs

constexpr std::size_t kTreeMessages = 10'000;
constexpr std::size_t kRecipients = 50;
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::uint32_t kTop = 30;  // folders: 30 Projects (31 A (32 B))

void check(bool ok) {
  if (!ok) std::abort();
}

struct Account {
  std::filesystem::path dir;
  std::optional<store::Store> store;  // closed by `close_and_remove` once the locks let it go
  rt::Runtime runtime{rt::workers(1)};
  std::shared_ptr<mail::MailStateLock> state;
  std::shared_ptr<mail::StoreLock> locked;
  std::shared_ptr<const crypto::DeviceKeySet> keys;
  std::vector<proto::Id16> items;
  proto::Id16 sent{};

  mail::StoreJobContext ctx() const {
    mail::StoreJobContext c;
    c.mail_state = state;
    c.store = locked;
    c.clock = std::make_shared<proto::ManualClock>(kNow * 1000);
    return c;
  }
};

void set_up(Account& acc) {
  {
    acc.dir = bench::temp_dir();
    std::array<std::uint8_t, 32> key{};
    key.fill(0x42);
    const auto master = crypto::Key32::take(key);
    auto s = store::open_store(acc.dir, master.view());
    check(s.has_value());
    auto state = mail::open_mail_state(*s, std::nullopt, mail::SyncRecorder{});
    check(state.has_value());
    auto keys = crypto::generate_device_key_set(kNow);
    check(keys.has_value());
    acc.keys = std::make_shared<const crypto::DeviceKeySet>(std::move(*keys));

    // A message delivered to 50 recipients, each to one device of its own.
    std::mt19937_64 rng(7);
    mail::PreparedEnvelope sealed;
    sealed.envelope.message_id = bench::random_id(rng);
    sealed.envelope.sender_device = bench::random_id(rng);
    sealed.envelope.content_nonce.fill(7);
    sealed.envelope.sealed_content =
        *proto::BoundedBytes<proto::kOutboxMaxSealedContent>::from(proto::Bytes(4096, 0x5C));
    std::array<std::uint8_t, 32> content_key{};
    content_key.fill(0x4B);
    sealed.content_key = proto::ContentKey(content_key);
    std::vector<mail::QueuedRecipient> recipients;
    for (std::size_t i = 0; i < kRecipients; ++i) {
      mail::QueuedRecipient r;
      r.address = "user" + std::to_string(i) + ".abcdefgh";
      proto::DeviceCopy c;
      c.device_id = bench::random_id(rng);
      r.copies.push_back(c);
      recipients.push_back(std::move(r));
    }
    auto queued =
        mail::queue_outbox_message(state->outbox, *s, sealed, recipients, {}, kNow - 60, 86'400);
    check(queued.has_value());
    acc.sent = *queued;
    for (std::uint32_t i = 0; i < kRecipients; ++i) {
      check(mail::outbox_record_device_delivery(state->outbox, *s, acc.sent, i,
                                                recipients[i].copies[0].device_id, kNow - 30)
                .has_value());
    }
    for (std::size_t i = 0; i < kTreeMessages; ++i) acc.items.push_back(bench::random_id(rng));

    acc.state = std::make_shared<mail::MailStateLock>(std::move(*state));
    acc.locked = std::make_shared<mail::StoreLock>(std::move(*s));
  }
}

Account& account() {
  static Account a;
  static const bool ready = (set_up(a), true);
  (void)ready;
  return a;
}

// The folder tree and its messages put back as the delete found them, committed.
void restore_tree(Account& a) {
  auto state = a.state->lock_blocking();
  auto st = a.locked->lock_blocking();
  mail::Mailbox& m = state->mailbox;
  proto::MailboxMeta meta;
  meta.folders[kTop] = proto::FolderEntry{"Projects", std::nullopt, std::nullopt};
  meta.folders[kTop + 1] = proto::FolderEntry{"A", kTop, std::nullopt};
  meta.folders[kTop + 2] = proto::FolderEntry{"B", kTop + 1, std::nullopt};
  mail::meta_for_write(m) = meta;
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    proto::MailItem item;
    item.id = a.items[i];
    item.message_id = item.id;
    item.origin = proto::MailOrigin::Received;
    item.folder = proto::FolderRef::user(kTop + static_cast<std::uint32_t>(i % 3));
    item.date = kNow - i;
    mail::put_item(m, std::move(item));
  }
  check(mail::mailbox_commit(m, *st, kNow).has_value());
}

void BM_FolderDeleteJobArchiveAll(benchmark::State& state) {
  Account& a = account();
  for (auto _ : state) {
    state.PauseTiming();
    restore_tree(a);
    state.ResumeTiming();
    auto r = rt::block_on(a.runtime.handle(),
                          api::folder_delete_job(a.ctx(), "folder:30", std::nullopt));
    check(r.outcome.has_value() && r.outcome->outcome.has_value());
  }
  state.SetLabel(bench::medium_of(a.dir));
}
BENCHMARK(BM_FolderDeleteJobArchiveAll)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_DeleteFolderAndCommitAlone(benchmark::State& state) {
  Account& a = account();
  for (auto _ : state) {
    state.PauseTiming();
    restore_tree(a);
    state.ResumeTiming();
    auto guard = a.state->lock_blocking();
    auto st = a.locked->lock_blocking();
    check(mail::delete_folder(guard->mailbox, proto::FolderRef::user(kTop),
                              mail::FolderDeleteMode::ArchiveAll)
              .has_value());
    check(mail::mailbox_commit(guard->mailbox, *st, kNow).has_value());
  }
  state.SetLabel(bench::medium_of(a.dir));
}
BENCHMARK(BM_DeleteFolderAndCommitAlone)->Unit(benchmark::kMillisecond)->Iterations(10);

// Every recipient is delivered, so the job cancels nothing and queues the same 50 rows each
// time (a request queued again replaces its row).
void BM_RemoteDeleteJob50Recipients(benchmark::State& state) {
  Account& a = account();
  for (auto _ : state) {
    auto r = rt::block_on(a.runtime.handle(), api::remote_delete_job(a.ctx(), a.sent, a.keys));
    check(r.outcome.has_value() && r.outcome->size() == kRecipients);
  }
  state.SetLabel(bench::medium_of(a.dir));
}
BENCHMARK(BM_RemoteDeleteJob50Recipients)->Unit(benchmark::kMillisecond);

void BM_Sign50DeleteRequestsAlone(benchmark::State& state) {
  Account& a = account();
  const proto::DeviceId device{};
  for (auto _ : state) {
    for (std::size_t i = 0; i < kRecipients; ++i) {
      auto signed_request = crypto::sign_delete_request(a.keys->identity, a.sent, device, kNow);
      check(signed_request.has_value());
      benchmark::DoNotOptimize(signed_request);
    }
  }
}
BENCHMARK(BM_Sign50DeleteRequestsAlone)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  return vantrel::bench::run_then(argc, argv, [] {
    auto& a = vantrel::account();
    // The locks hold the store: take it back to close it.
    auto guard = a.locked->lock_blocking();
    a.store.emplace(std::move(*guard));
    vantrel::bench::close_and_remove(a);
  });
}
