// Autosync between two own devices over QUIC on 127.0.0.1, every side the product's own: A1's
// loop runs the engine's sync runs and fetch passes; A2 answers with its own-device exchange, its
// handler of synced ops lists new items and its fetch scheduler completes them from A1. A1's
// store changes once: within the debounce A2 is in step and holds the message. Then A2 goes away:
// two network failures in a row make A1 forget its reach; back and announced, one round brings it
// in step again. The second case plays A2 as a device host process that is killed with SIGKILL
// and started again over the same store.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/sync/sync_op.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/device_host_config.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/hex.hpp"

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

// B1's message to A1, delivered; none when it could not be queued.
std::optional<Id16> deliver_to_a1(DeliveryWorld& w, const char* text) {
  const EngineHandle b1 = w.engine(Dev::B1);
  install_send_pass(*b1);
  note_reached_reach(*b1, w.address(Dev::A1), w.key(Dev::A1), w.reach(Dev::A1));
  crypto::OutgoingMessage m;
  m.content.from = testing::mail_party(w.address(Dev::B1));
  m.content.to = *proto::MailPartyList::from({testing::mail_party(w.address(Dev::A1))});
  m.content.text_body = *proto::MailBody::copy(text);
  auto id = w.run(enqueue_outgoing_message(b1, std::move(m), {}, std::nullopt, w.address(Dev::B1)));
  if (!id) return std::nullopt;
  (void)w.run(send_queued(b1, w.address(Dev::A1)));
  return *id;
}

// A1's loop on the default timing without the handover: its trigger and task.
std::pair<AutosyncTrigger, rt::TaskHandle<void>> start_loop(DeliveryWorld& w,
                                                            const EngineHandle& a1,
                                                            std::shared_ptr<E2eHost> host) {
  AutosyncTiming timing = autosync_timing_default();
  timing.handover_enabled = false;
  std::optional<std::pair<AutosyncTrigger, rt::TaskHandle<void>>> spawned;
  w.run([&]() -> rt::awaitable<void> {
    spawned.emplace(spawn_autosync(a1, timing, std::move(host)));
    co_return;
  }());
  return std::move(*spawned);
}

// The other device unreachable: two rounds, each after the dial hold has passed, forget its reach
// and tell the session once.
void forgotten_after_two_rounds(DeliveryWorld& w, AutosyncTrigger& trigger, E2eHost& host) {
  for (int i = 0; i < 2; ++i) {
    const std::size_t before = host.rounds.load();
    w.hold_clock()->advance_millis(66'000);
    trigger.notify();
    ASSERT_TRUE(eventually([&] { return host.rounds.load() > before; }, std::chrono::seconds(15)));
  }
  EXPECT_FALSE(own_device_reach(*w.engine(Dev::A1), w.id(Dev::A2)));
  std::lock_guard l(host.m);
  EXPECT_EQ(host.reach_changes,
            (std::vector<std::pair<proto::DeviceId, bool>>{{w.id(Dev::A2), false}}));
}

// After its return: the session told of its reach, and A1 sees it covering every op.
void in_step_again(DeliveryWorld& w, E2eHost& host) {
  {
    std::lock_guard l(host.m);
    ASSERT_EQ(host.reach_changes.size(), 2u);
    EXPECT_TRUE(host.reach_changes[1].second);
  }
  const auto status = w.run(devices_sync_status(w.engine(Dev::A1)));
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0].up_to_date);
  EXPECT_TRUE(status[0].last_synced.has_value());
}

TEST(AutosyncE2e, ChangesReachTheOtherDeviceFailuresForgetItAndItsReturnBringsItBack) {
  WorldOptions options;
  options.inbound_exchange = true;
  options.exchange_timeout = Duration::seconds(2);
  DeliveryWorld w(options);
  testing::open_own_devices(w);
  install_fetch_scheduler(*w.engine(Dev::A2));  // beside the handler, as the session start does

  // B1 delivers a message to A1.
  const auto id = deliver_to_a1(w, "kept in step by itself");
  ASSERT_TRUE(id.has_value());

  // A1's loop, with A2's reach known; its first round finds nothing to do.
  const EngineHandle a1 = w.engine(Dev::A1);
  set_own_device_reach(*a1, w.id(Dev::A2), w.reach(Dev::A2));
  auto host = std::make_shared<E2eHost>();
  auto [trigger, task] = start_loop(w, a1, host);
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
  forgotten_after_two_rounds(w, trigger, *host);

  // A2 is back and announced: one round brings it in step with what A1 recorded meanwhile.
  const auto rounds_before = host->rounds.load();
  ASSERT_TRUE(testing::record_item_in_log(w, Dev::A1, *id));  // a newer op for the same item
  w.start_accepting(Dev::A2);
  w.hold_clock()->advance_millis(66'000);
  set_own_device_reach(*a1, w.id(Dev::A2), w.reach(Dev::A2));
  send_event(*a1, {engine_event::OwnDeviceReached{w.reach(Dev::A2), w.id(Dev::A2)}});
  ASSERT_TRUE(
      eventually([&] { return host->rounds.load() > rounds_before; }, std::chrono::seconds(15)));
  in_step_again(w, *host);
  task.abort();
}

// Writes `line` to the host and reads its output until the line that starts with `prefix` (the
// host's event lines come in between); none when the host ends or stays silent.
std::optional<std::string> host_answer(vantrel::testing::ChildProcess& host,
                                       const std::string& line, const std::string& prefix) {
  if (!host.write_line(line)) return std::nullopt;
  for (;;) {
    auto got = host.read_line(std::chrono::seconds(20));
    if (!got || got->rfind(prefix, 0) == 0) return got;
  }
}

// The host's "ready <port> <key>": A2's reach on 127.0.0.1.
std::optional<PeerReach> host_ready(vantrel::testing::ChildProcess& host, const NodeKey& key) {
  for (;;) {
    auto line = host.read_line(std::chrono::seconds(30));
    if (!line) return std::nullopt;
    if (line->rfind("ready ", 0) != 0) continue;
    const auto port = static_cast<std::uint16_t>(std::stoul(line->substr(6)));
    net::PeerAddr target = net::peer_addr_new(key);
    target.direct.push_back(net::udp::endpoint(net::asio::ip::make_address("127.0.0.1"), port));
    return reach_record_of(target);
  }
}

TEST(AutosyncE2e, AKilledDeviceHostIsForgottenAndItsRestartBringsItBackInStep) {
  WorldOptions options;
  options.inbound_exchange = true;
  options.exchange_timeout = Duration::seconds(2);
  DeliveryWorld w(options);
  testing::open_own_devices(w);

  // B1 delivers a message to A1.
  const auto id = deliver_to_a1(w, "kept in step across a crash");
  ASSERT_TRUE(id.has_value());
  const std::string item = proto::id16_to_hex(*id);

  // A2 in a process of its own, over a store of its own naming B, with A2's keys and the
  // account's list.
  const auto dir = store::testing::make_temp_dir();
  const auto conf = dir.parent_path() / (dir.filename().string() + ".conf");
  const crypto::Key32 master = store::testing::key_of(0x52);
  {
    auto st = store::open_store(dir, master.view());
    ASSERT_TRUE(st.has_value());
    (void)testing::contacts_naming(*st, w.other_account(Dev::A2));  // B, as the world's A2 has it
    auto first = vantrel::testing::device_host_config(master, *w.keys(Dev::A2), w.address(Dev::A2),
                                                      w.account(Dev::A2).digest, testing::kKeyT0);
    ASSERT_TRUE(first.has_value());
    auto list = proto::encode_versioned(w.account(Dev::A1).list(1, {0, 1}));
    ASSERT_TRUE(list.has_value());
    auto bundles = proto::encode_versioned(w.account(Dev::A1).bundles({0, 1}));
    ASSERT_TRUE(bundles.has_value());
    const auto a1_port = w.addr(Dev::A1).direct.back().port();
    std::ofstream out(conf);
    out << *first << "sync 1\n"
        << "own_list " << vantrel::testing::to_hex(*list) << "\n"
        << "own_bundles " << vantrel::testing::to_hex(*bundles) << "\n"
        << "own_reach_port " << a1_port << "\n";
  }
  vantrel::testing::ChildProcess host;
  ASSERT_TRUE(host.start(
      {vantrel::testing::beside_test(VANTREL_DEVICE_HOST), dir.string(), conf.string()}, true));
  auto reach = host_ready(host, w.key(Dev::A2));
  ASSERT_TRUE(reach) << "the device host did not start";

  // A1's loop, with the host's reach known.
  const EngineHandle a1 = w.engine(Dev::A1);
  set_own_device_reach(*a1, w.id(Dev::A2), *reach);
  auto loop_host = std::make_shared<E2eHost>();
  auto [trigger, task] = start_loop(w, a1, loop_host);
  ASSERT_TRUE(eventually([&] { return loop_host->rounds.load() >= 1; }));

  // One change: the host lists the message and its fetch passes complete it from A1.
  ASSERT_TRUE(testing::record_item_in_log(w, Dev::A1, *id));
  send_event(*a1, {engine_event::Changed{}});
  ASSERT_TRUE(eventually(
      [&] { return host_answer(host, "item " + item, "item ") == "item " + item + " 1"; },
      std::chrono::seconds(10)));
  std::optional<std::string> last;
  ASSERT_TRUE(eventually(
      [&] {
        last = host_answer(host, "incomplete", "incomplete");
        return last == "incomplete 0";
      },
      std::chrono::seconds(10)))
      << last.value_or("(no answer)");

  // Killed: two rounds that cannot reach it forget its reach, and the session is told once.
  host.kill();
  forgotten_after_two_rounds(w, trigger, *loop_host);

  // A1 records more meanwhile. Restarted over the same store and announced (A1 dials the reach
  // it was told, as on a presence announcement): one round brings it in step.
  ASSERT_TRUE(testing::record_item_in_log(w, Dev::A1, *id));
  ASSERT_TRUE(host.start(
      {vantrel::testing::beside_test(VANTREL_DEVICE_HOST), dir.string(), conf.string()}, true));
  reach = host_ready(host, w.key(Dev::A2));
  ASSERT_TRUE(reach) << "the device host did not start again";
  const auto rounds_before = loop_host->rounds.load();
  w.hold_clock()->advance_millis(66'000);
  w.run(connection_task(a1, *reach));
  ASSERT_TRUE(eventually([&] { return loop_host->rounds.load() > rounds_before; },
                         std::chrono::seconds(15)));
  in_step_again(w, *loop_host);
  EXPECT_EQ(host_answer(host, "item " + item, "item "), "item " + item + " 1");
  EXPECT_EQ(host_answer(host, "incomplete", "incomplete"), "incomplete 0");
  task.abort();
  host.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::remove(conf, ec);
}

}  // namespace
}  // namespace vantrel::mail
