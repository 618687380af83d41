// Autosync between two own devices over QUIC on 127.0.0.1, every side the product's own: A1's
// loop runs the engine's sync runs and fetch passes; A2 answers with its own-device exchange, its
// handler of synced ops lists new items and its fetch scheduler completes them from A1. A1's
// store changes once: within the debounce A2 is in step and holds the message. Then A2 goes away:
// two network failures in a row make A1 forget its reach; back and announced, one round brings it
// in step again.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "support/peer_accounts.hpp"
#include "support/synced_items.hpp"
#include "vantrel/mail/delivery/autosync.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/device_sync.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/fetch_scheduler.hpp"
#include "vantrel/mail/delivery/mail_store_jobs.hpp"
#include "vantrel/mail/delivery/own_exchange.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/mail/delivery/send_pass.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/sync/sync_op.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::mail {
namespace {

using vantrel::testing::DeliveryWorld;
using vantrel::testing::Dev;
using vantrel::testing::eventually;
using vantrel::testing::WorldOptions;

// The session's side of A1's loop: records the reach changes and the rounds.
class E2eHost final : public AutosyncHost {
 public:
  std::mutex m;
  std::vector<std::pair<proto::DeviceId, bool>> reach_changes;  // device, reach given
  std::atomic<std::size_t> rounds{0};

  rt::awaitable<void> device_reach_changed(proto::DeviceId d,
                                           std::optional<PeerReach> reach) override {
    std::lock_guard l(m);
    reach_changes.emplace_back(d, reach.has_value());
    co_return;
  }
  rt::awaitable<std::optional<RefetchedDevices>> refetch_device_records(proto::DeviceId) override {
    co_return std::nullopt;
  }
  DeviceListAnchor device_list_anchor() override { return {}; }
  rt::awaitable<void> device_list_installed(proto::DeviceList) override { co_return; }
  rt::awaitable<void> after_round() override {
    ++rounds;
    co_return;
  }
  rt::awaitable<std::optional<HubProfile>> hub_profile() override { co_return std::nullopt; }
  rt::awaitable<void> report_hub_role(std::uint8_t) override { co_return; }
};

std::uint64_t incomplete_at(DeliveryWorld& w, Dev d) {
  auto r = w.run(engine_job(w.engine(d),
                            [](MailState& state, store::Store& store,
                               const StoreJobEnv& env) -> JobResult<std::uint64_t> {
                              return count_incomplete_job(state, store, true, env.now);
                            }));
  return r ? *r : UINT64_MAX;
}

TEST(AutosyncE2e, ChangesReachTheOtherDeviceFailuresForgetItAndItsReturnBringsItBack) {
  WorldOptions options;
  options.inbound_exchange = true;
  options.exchange_timeout = Duration::seconds(2);
  DeliveryWorld w(options);
  testing::open_own_devices(w);
  install_fetch_scheduler(*w.engine(Dev::A2));  // beside the handler, as the session start does

  // B1 delivers a message to A1.
  const EngineHandle b1 = w.engine(Dev::B1);
  install_send_pass(*b1);
  note_reached_reach(*b1, w.address(Dev::A1), w.key(Dev::A1), w.reach(Dev::A1));
  crypto::OutgoingMessage m;
  m.content.from = testing::mail_party(w.address(Dev::B1));
  m.content.to = *proto::MailPartyList::from({testing::mail_party(w.address(Dev::A1))});
  m.content.text_body = *proto::MailBody::copy("kept in step by itself");
  auto id = w.run(enqueue_outgoing_message(b1, std::move(m), {}, std::nullopt, w.address(Dev::B1)));
  ASSERT_TRUE(id.has_value()) << delivery_error_name(id.error());
  (void)w.run(send_queued(b1, w.address(Dev::A1)));

  // A1's loop, with A2's reach known; its first round finds nothing to do.
  const EngineHandle a1 = w.engine(Dev::A1);
  set_own_device_reach(*a1, w.id(Dev::A2), w.reach(Dev::A2));
  auto host = std::make_shared<E2eHost>();
  AutosyncTiming timing = autosync_timing_default();
  timing.handover_enabled = false;
  std::optional<AutosyncTrigger> trigger;
  rt::TaskHandle<void> task;
  w.run([&]() -> rt::awaitable<void> {
    auto spawned = spawn_autosync(a1, timing, host);
    trigger = spawned.first;
    task = std::move(spawned.second);
    co_return;
  }());
  ASSERT_TRUE(eventually([&] { return host->rounds.load() >= 1; }));

  // A1 records the message in its log (what its store job's recorder does) and says so.
  ASSERT_TRUE(testing::record_item_in_log(w, Dev::A1, *id));
  const auto changed_at = std::chrono::steady_clock::now();
  send_event(*a1, {engine_event::Changed{}});

  // Within the debounce (and the run and passes after it) A2 lists the item and fetches it.
  const EngineHandle a2 = w.engine(Dev::A2);
  ASSERT_TRUE(eventually(
      [&] {
        auto state = a2->mail_state->lock_blocking();
        return mailbox_find(state->mailbox, *id) != nullptr;
      },
      std::chrono::seconds(8)));
  EXPECT_GE(std::chrono::steady_clock::now() - changed_at, std::chrono::seconds(2));
  ASSERT_TRUE(eventually([&] { return incomplete_at(w, Dev::A2) == 0; }, std::chrono::seconds(8)));
  ASSERT_TRUE(eventually([&] { return !fetch_task_running(*a2, w.id(Dev::A1)); }));

  // A2 goes away (it answers nothing, its connections closed): two rounds that cannot sync with
  // it forget its reach.
  auto& a2_world = w.device(Dev::A2);
  a2_world.accept.abort();
  a2_world.accept = {};
  std::vector<net::Connection> open;
  {
    auto& links = connection_state(*a2);
    std::lock_guard lock(links.connection_mutex);
    for (const auto& [key, c] : links.connections) open.push_back(c);
  }
  for (auto& c : open) w.run(net::close_with_notice(c, 0));
  for (int i = 0; i < 2; ++i) {
    const std::size_t before = host->rounds.load();
    w.hold_clock()->advance_millis(66'000);
    trigger->notify();
    ASSERT_TRUE(eventually([&] { return host->rounds.load() > before; }, std::chrono::seconds(15)));
  }
  EXPECT_FALSE(own_device_reach(*a1, w.id(Dev::A2)));
  {
    std::lock_guard l(host->m);
    EXPECT_EQ(host->reach_changes,
              (std::vector<std::pair<proto::DeviceId, bool>>{{w.id(Dev::A2), false}}));
  }

  // A2 is back and announced: one round brings it in step with what A1 recorded meanwhile.
  const auto rounds_before = host->rounds.load();
  ASSERT_TRUE(testing::record_item_in_log(w, Dev::A1, *id));  // a newer op for the same item
  w.start_accepting(Dev::A2);
  w.hold_clock()->advance_millis(66'000);
  set_own_device_reach(*a1, w.id(Dev::A2), w.reach(Dev::A2));
  send_event(*a1, {engine_event::OwnDeviceReached{w.reach(Dev::A2), w.id(Dev::A2)}});
  ASSERT_TRUE(
      eventually([&] { return host->rounds.load() > rounds_before; }, std::chrono::seconds(15)));
  {
    std::lock_guard l(host->m);
    ASSERT_EQ(host->reach_changes.size(), 2u);
    EXPECT_TRUE(host->reach_changes[1].second);
  }
  const auto status = w.run(devices_sync_status(a1));
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0].up_to_date);
  EXPECT_TRUE(status[0].last_synced.has_value());
  task.abort();
}

}  // namespace
}  // namespace vantrel::mail
