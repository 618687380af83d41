// Queueing one outgoing message: 1 KiB to 10 recipients with 2 devices each, through the
// queueing job (seal, key packets advancing 20 ratchet sessions, outbox rows and the sent
// mailbox entry in one transaction, the maps after COMMIT) beside the seal, the key packets and
// the outbox rows written directly in one transaction, in the same directory and run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_dir.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/store/key_packets.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/mail_transaction.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"
#include "vantrel/testing/ratchet_parties.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::mail;
using vantrel::testing::kT0;

// Stops the process in release builds too, where an assert would vanish, so a failed step cannot
// leave a timing behind.
void check(bool ok) {
  if (!ok) std::abort();
}

struct Fixture {
  testing::Party alice = testing::Party::make("alice");
  std::vector<testing::Party> devices;
  Fixture() {
    // Integer division pairs the devices: 8 and 9 both become "peer4". input() relies on this
    // order when it picks device 2 * r + d, so r = 4 and d = 1 gives index 9, again a device of
    // "peer4".
    for (int i = 0; i < 20; ++i)
      devices.push_back(testing::Party::make("peer" + std::to_string(i / 2)));
  }
  // Builds a fresh input for each iteration, since both benchmarks move out of it. The call sits
  // inside both timed loops, so its cost is in both results and does not favour either.
  QueueMessageInput input(const OwnDeviceKeys& own) const {
    QueueMessageInput in;
    in.message.content.from.user_id = proto::BoundedString<47>::copy("alice").value();
    std::vector<proto::MailParty> to;
    for (int r = 0; r < 10; ++r) {
      proto::MailParty p;
      p.user_id = proto::BoundedString<47>::copy("peer" + std::to_string(r)).value();
      to.push_back(p);
      SendRecipient s{"peer" + std::to_string(r), proto::RecipientKind::Visible, {}};
      for (int d = 0; d < 2; ++d) {
        const auto& party = devices[static_cast<std::size_t>(2 * r + d)];
        s.devices.push_back(peer_device_keys(party.as_peer(), party.keys.identity.public_key()));
      }
      in.recipients.push_back(std::move(s));
    }
    in.message.content.to = proto::MailPartyList::from(std::move(to)).value();
    in.message.content.text_body = proto::MailBody::copy(std::string(1024, 'm')).value();
    in.message.content.time = kT0;
    in.own = own;
    in.own_address = "alice";
    in.expiry_window = 2'592'000;
    return in;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Aborts if the store does not open, so the move out of the result below happens only when it
// holds a store.
store::Store open_in(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto master = crypto::Key32::from_bytes(std::vector<std::uint8_t>(32, 0x42)).value();
  auto s = store::open_store(dir, master.view());
  check(s.has_value());
  return std::move(*s);
}

OwnDeviceKeys own_of(const Fixture& f) {
  // The shared pointer has a deleter that does nothing: the key set belongs to the fixture. The
  // fixture must therefore outlive each OwnDeviceKeys made here, which holds because fixture()
  // returns a static.
  return make_own_device_keys(
      std::shared_ptr<const crypto::DeviceKeySet>(&f.alice.keys, [](const auto*) {}),
      f.alice.digest);
}

void BM_QueueMessageJob(benchmark::State& state) {
  Fixture& f = fixture();
  const auto dir = bench::temp_dir();
  store::Store st = open_in(dir / "job");
  // The store and the mail state are opened once, before the loop, so each iteration queues on top
  // of what the earlier ones left, and neither opening is timed.
  MailState ms = open_mail_state(st, std::nullopt, {}).value();
  const OwnDeviceKeys own = own_of(f);
  for (auto _ : state) {
    auto job = queue_message_job(f.input(own));
    check(job(ms, st, StoreJobEnv{own.device_id, kT0}).has_value());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_QueueRowsDirectly(benchmark::State& state) {
  Fixture& f = fixture();
  const auto dir = bench::temp_dir();
  store::Store st = open_in(dir / "direct");
  OwnDeviceKeys own = own_of(f);
  for (auto _ : state) {
    QueueMessageInput in = f.input(own);
    // Only the message is moved into the seal; the recipients and the expiry window of the same
    // input are still read below.
    auto sealed =
        crypto::seal_content_with(std::move(in.message), f.alice.keys.identity, own.device_id)
            .value();
    // The two lists run in parallel: devices[i] holds the device keys of the recipient at rs[i].
    // Both are filled in one pass to keep that match, so a recipient skipped or reordered in one
    // must be in the other too.
    std::vector<QueuedRecipient> rs;
    std::vector<std::vector<PeerDeviceKeys>> devices;
    for (auto& r : in.recipients) {
      rs.push_back({r.address, {}, 0});
      devices.push_back(std::move(r.devices));
    }
    auto plan = plan_outbox_message(sealed, rs, {}, kT0, in.expiry_window).value();
    auto w = store::store_transaction(st, [&](store::StoreTxn& txn) -> MailResult<void> {
      // The key packets come first, and an error there returns before any outbox row is queued.
      // Both steps use the same transaction handle, as the comparison with the job calls for.
      if (auto k = make_key_packets(txn, own, sealed, plan.entry.recipients, devices, kT0); !k) {
        return std::unexpected(MailStoreError(k.error()));
      }
      auto q = queue_outbox_message_txn(txn, plan);
      if (!q) return std::unexpected(std::move(q.error()));
      return {};
    });
    check(w.has_value());
  }
  state.SetItemsProcessed(state.iterations());
}

// Process CPU time counts work done on other threads as well, not just on the thread that runs the
// loop.
BENCHMARK(BM_QueueMessageJob)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_QueueRowsDirectly)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
