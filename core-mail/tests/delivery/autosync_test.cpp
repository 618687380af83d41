// The autosync loop's bookkeeping on an engine over manual time: the sync run and the fetch pass
// are scripted (their outcome per device, each call recorded with its time) and so is the
// session's side (`AutosyncHost`, recording every call). Rounds, debounce, the trigger, held
// dials, failure counts, connections announced, refetched device lists and the end of the task.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/manual_engine.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/device/enrollment.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/mail/delivery/autosync.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/mail_store_jobs.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/mail/sync/sync_context.hpp"
#include "vantrel/net/net_error.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/sync/merge.hpp"
#include "vantrel/sync/sync_op.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/memory_transport.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::eventually;

proto::DeviceId loop_dev(std::uint8_t b) {
  proto::DeviceId d{};
  d.fill(b);
  return d;
}

PeerReach loop_reach(std::uint8_t b) {
  PeerReach r;
  r.relay = "https://relay" + std::to_string(b) + ".example";
  return r;
}

DeliveryError loop_timeout() { return {delivery_error::Timeout{}}; }
DeliveryError loop_held() {
  delivery_error::Transport t;
  t.net_kind = static_cast<std::uint8_t>(net::NetError::Kind::DialHeld);
  return {t};
}
DeliveryError loop_corrupt() {
  return {delivery_error::SyncCodec{sync::SyncError{sync::SyncError::Kind::Corrupt, {}}}};
}

// The sync runs and fetch passes, scripted per device (none queued: success) and recorded.
struct ScriptedRuns {
  struct Run {
    proto::DeviceId device;
    rt::Instant at;
  };
  std::mutex m;
  std::vector<Run> runs;
  std::vector<std::pair<proto::DeviceId, bool>> fetches;
  std::map<proto::DeviceId, std::deque<DeliveryError>> failures;

  void fail(const proto::DeviceId& d, DeliveryError e) {
    std::lock_guard l(m);
    failures[d].push_back(std::move(e));
  }
  std::vector<Run> all() {
    std::lock_guard l(m);
    return runs;
  }
  std::size_t count() { return all().size(); }
  AutosyncOps ops() {
    AutosyncOps o;
    o.sync_session = [this](EngineHandle engine, proto::DeviceId d, std::optional<PeerReach>)
        -> rt::awaitable<std::expected<SyncOutcome, DeliveryError>> {
      std::optional<DeliveryError> e;
      {
        std::lock_guard l(m);
        runs.push_back({d, rt::now()});
        if (auto it = failures.find(d); it != failures.end() && !it->second.empty()) {
          e = it->second.front();
          it->second.pop_front();
        }
      }
      if (e) co_return std::unexpected(*e);
      auto& s = connection_state(*engine);
      std::lock_guard lock(s.own_last_seen_mutex);
      s.own_last_seen[d] = engine_now(*engine);
      co_return SyncOutcome{};
    };
    o.fetch_pass = [this](proto::DeviceId d, EngineHandle,
                          bool skip) -> rt::awaitable<std::expected<OwnCopyTotals, DeliveryError>> {
      std::lock_guard l(m);
      fetches.emplace_back(d, skip);
      co_return OwnCopyTotals{};
    };
    return o;
  }
};

// The session's side, recording every call.
class RecordingHost final : public AutosyncHost {
 public:
  std::mutex m;
  std::vector<std::pair<proto::DeviceId, std::optional<PeerReach>>> reach_changes;
  std::vector<proto::DeviceId> refetches;
  std::vector<proto::DeviceList> installed;
  std::optional<RefetchedDevices> answer;
  DeviceListAnchor anchor;
  std::atomic<std::size_t> rounds{0};
  std::optional<HubProfile> profile;
  std::vector<std::uint8_t> roles;

  rt::awaitable<void> device_reach_changed(proto::DeviceId d,
                                           std::optional<PeerReach> reach) override {
    std::lock_guard l(m);
    reach_changes.emplace_back(d, std::move(reach));
    co_return;
  }
  rt::awaitable<std::optional<RefetchedDevices>> refetch_device_records(
      proto::DeviceId d) override {
    std::lock_guard l(m);
    refetches.push_back(d);
    co_return answer;
  }
  DeviceListAnchor device_list_anchor() override {
    std::lock_guard l(m);
    return anchor;
  }
  rt::awaitable<void> device_list_installed(proto::DeviceList list) override {
    std::lock_guard l(m);
    installed.push_back(std::move(list));
    co_return;
  }
  rt::awaitable<void> after_round() override {
    ++rounds;
    co_return;
  }
  rt::awaitable<std::optional<HubProfile>> hub_profile() override {
    std::lock_guard l(m);
    co_return profile;
  }
  rt::awaitable<void> report_hub_role(std::uint8_t role) override {
    std::lock_guard l(m);
    roles.push_back(role);
    co_return;
  }

  std::vector<std::pair<proto::DeviceId, std::optional<PeerReach>>> reaches() {
    std::lock_guard l(m);
    return reach_changes;
  }
};

class AutosyncLoopTest : public testing::ManualEngineTest {
 protected:
  void SetUp() override {
    testing::ManualEngineTest::SetUp();
    build_engine({}, {});
  }
  // The loop's frame holds the engine: it is gone once the join returns, so nothing of the
  // engine is released on a worker after the fixture's other runtimes have gone.
  void TearDown() override {
    if (task_.valid()) {
      task_.abort();
      (void)task_.join_blocking();
    }
    testing::ManualEngineTest::TearDown();
  }

  // Own devices in the engine's table, each with a stored dial target.
  void own_devices(std::initializer_list<std::uint8_t> bytes) {
    std::vector<SharedPeerDevice> devices;
    for (const auto b : bytes) {
      auto p = std::make_shared<PeerDevice>();
      p->device_id = loop_dev(b);
      p->node_key.fill(b);
      devices.push_back(p);
      set_own_device_reach(*engine_, loop_dev(b), loop_reach(b));
    }
    ASSERT_TRUE(set_own_devices(*engine_->peer_tables, devices));
  }
  AutosyncTiming timing() {
    AutosyncTiming t = autosync_timing_default();
    t.handover_enabled = false;
    return t;
  }
  void start() {
    on_runtime([&] {
      auto [trigger, task] = spawn_autosync(engine_, timing(), host_, runs_.ops());
      trigger_ = trigger;
      task_ = std::move(task);
    });
    ASSERT_TRUE(rounds_reach(1));
    settle();
  }
  bool rounds_reach(std::size_t n) {
    return eventually([&] { return host_->rounds.load() >= n; });
  }
  // Lets the loop go back to its wait (its one sleep queued).
  void settle() {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(eventually([&] { return time_->pending_timers() == 1; }));
  }
  void advance(rt::Duration d) {
    time_->advance(d);
    settle();
  }
  rt::Duration since_start(const ScriptedRuns::Run& r) { return r.at - start_; }
  // Device 1, whose first rounds each failed with a held dial: its next two rounds come `every`
  // apart from the start, and nothing is counted against it.
  void expect_held_rounds_every(rt::Duration every) {
    advance(every - 1s);
    EXPECT_EQ(runs_.count(), 1u);
    advance(1s);
    ASSERT_TRUE(rounds_reach(2));
    settle();
    advance(every);
    ASSERT_TRUE(rounds_reach(3));
    settle();
    ASSERT_EQ(runs_.count(), 3u);
    EXPECT_EQ(since_start(runs_.all()[1]), every);
    EXPECT_EQ(since_start(runs_.all()[2]), 2 * every);
    EXPECT_TRUE(host_->reaches().empty());
    EXPECT_TRUE(own_device_reach(*engine_, loop_dev(1)));
  }

  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  ScriptedRuns runs_;
  std::optional<AutosyncTrigger> trigger_;
  rt::TaskHandle<void> task_;
  rt::Instant start_ = time_->now();
};

TEST_F(AutosyncLoopTest, ABurstOfChangesGivesOneRoundAndATriggerReplacesIt) {
  own_devices({1, 2});
  start();
  // The first round: both devices, each fetched twice (messages, then everything).
  ASSERT_EQ(runs_.count(), 2u);
  EXPECT_EQ(
      runs_.fetches,
      (std::vector<std::pair<proto::DeviceId, bool>>{
          {loop_dev(1), true}, {loop_dev(2), true}, {loop_dev(1), false}, {loop_dev(2), false}}));

  // Three changes within a second: one round, 2 s after the first.
  send_event(*engine_, {engine_event::Changed{}});
  settle();
  advance(500ms);
  send_event(*engine_, {engine_event::Changed{}});
  settle();
  advance(400ms);
  send_event(*engine_, {engine_event::Changed{}});
  settle();
  advance(1099ms);
  EXPECT_EQ(runs_.count(), 2u);
  advance(1ms);
  ASSERT_TRUE(rounds_reach(2));
  ASSERT_EQ(runs_.count(), 4u);
  EXPECT_EQ(since_start(runs_.all()[2]), 2s);

  // A trigger while the debounce is armed: a full round now, none 2 s later.
  send_event(*engine_, {engine_event::Changed{}});
  settle();
  trigger_->notify();
  ASSERT_TRUE(rounds_reach(3));
  settle();
  advance(3s);
  EXPECT_EQ(host_->rounds.load(), 3u);
  EXPECT_EQ(runs_.count(), 6u);
}

TEST_F(AutosyncLoopTest, AHeldDialIsNotAFailureAndGetsItsOwnRoundWhenTheHoldEnds) {
  own_devices({1});
  runs_.fail(loop_dev(1), loop_held());
  runs_.fail(loop_dev(1), loop_held());
  runs_.fail(loop_dev(1), loop_held());
  start();
  // No connection entry: its own round 65 s later, again and again, never counted.
  expect_held_rounds_every(65s);
}

// The engine on an endpoint of its own whose dial table holds device 1, with a connection to the
// device in the engine's registry. The endpoints run on a runtime of their own over the in-memory
// seam, so the loop's manual time holds only the loop's sleep; the dial table reads its own
// manual clock.
class AutosyncLoopHeldDialTest : public AutosyncLoopTest {
 protected:
  void SetUp() override {
    testing::ManualEngineTest::SetUp();
    auto admit = std::make_shared<vantrel::testing::AdmitEveryone>();
    net::TransportOptions options = vantrel::testing::loopback_options();
    options.dial_hold = own_hold_;
    own_ = on_net(vantrel::testing::bind_loopback(1, admit, &hub_, hold_clock_, options));
    peer_ = on_net(vantrel::testing::bind_loopback(2, admit, &hub_, hold_clock_));
    build_engine({}, {}, [this](EngineInputs& in) {
      in.endpoint = std::make_shared<const net::Endpoint>(*own_);
    });
  }
  void TearDown() override {
    AutosyncLoopTest::TearDown();
    for (auto* e : {&own_, &peer_}) {
      if (*e) on_net(net::close_endpoint(**e));
    }
    engine_.reset();  // its endpoint goes before the runtime it runs on
  }
  template <class T>
  T on_net(rt::awaitable<T> a) {
    return rt::block_on(net_runtime_.handle(), std::move(a));
  }
  template <class T>
  T on_net(rt::awaitable<net::NetResult<T>> a) {
    auto r = rt::block_on(net_runtime_.handle(), std::move(a));
    if (!r) store::testing::fail_current_test("in-memory endpoint");
    return *r;
  }

  rt::Runtime net_runtime_{rt::workers(1)};
  vantrel::testing::MemoryHub hub_{net_runtime_.handle().io_context().get_executor()};
  std::shared_ptr<proto::ManualClock> hold_clock_ = std::make_shared<proto::ManualClock>();
  std::chrono::seconds own_hold_ = net::kDialHold;  // the engine's endpoint's failed-dial hold
  std::optional<net::Endpoint> own_;
  std::optional<net::Endpoint> peer_;
};

// A dial held 25 s ago (65 s hold) with the device's connection in the registry: the retry comes
// when the hold ends, 40 s later, and nothing is counted.
TEST_F(AutosyncLoopHeldDialTest, AHoldEndingIn40sWithAConnectionEntryIsRetriedThenAndNotCounted) {
  const NodeKey key = net::endpoint_own_addr(*peer_).peer_key;
  auto device = std::make_shared<PeerDevice>();
  device->device_id = loop_dev(1);
  device->node_key = key;
  ASSERT_TRUE(set_own_devices(*engine_->peer_tables, {device}));
  set_own_device_reach(*engine_, loop_dev(1), loop_reach(1));
  auto connection = on_net(net::open_connection(*own_, net::endpoint_own_addr(*peer_)));
  on_net(net::close_with_notice(connection, 0));
  {
    auto& links = connection_state(*engine_);
    std::lock_guard lock(links.connection_mutex);
    links.connections.emplace(key, connection);  // closed, not yet pruned
  }
  net::note_dial_failure(*own_->shared(), key);
  hold_clock_->advance_millis(25'000);
  runs_.fail(loop_dev(1), loop_held());
  start();
  advance(39s);
  EXPECT_EQ(runs_.count(), 1u);
  advance(1s);
  ASSERT_TRUE(rounds_reach(2));
  settle();
  ASSERT_EQ(runs_.count(), 2u);
  EXPECT_EQ(since_start(runs_.all()[1]), 40s);
  EXPECT_TRUE(host_->reaches().empty());
  EXPECT_TRUE(own_device_reach(*engine_, loop_dev(1)));
  // It synced: no further retry is waiting.
  advance(65s);
  EXPECT_EQ(runs_.count(), 2u);
}

// The engine's endpoint holds a failed dial for 10 s: a held dial with no connection entry (so
// no hold end to read) is retried after that hold, again and again, never counted.
class AutosyncLoopShortHoldTest : public AutosyncLoopHeldDialTest {
 protected:
  AutosyncLoopShortHoldTest() { own_hold_ = 10s; }
};

TEST_F(AutosyncLoopShortHoldTest, AHeldDialWithoutAHoldEndIsRetriedAfterTheEndpointsHold) {
  own_devices({1});
  runs_.fail(loop_dev(1), loop_held());
  runs_.fail(loop_dev(1), loop_held());
  start();
  expect_held_rounds_every(10s);
}

TEST_F(AutosyncLoopTest, TwoNetworkFailuresInARowForgetTheReachAndCountingStartsAgain) {
  own_devices({1, 2});
  // Device 2: time-out, success, time-out: never two in a row.
  runs_.fail(loop_dev(1), loop_timeout());
  runs_.fail(loop_dev(1), DeliveryError{delivery_error::StreamEnded{}});
  runs_.fail(loop_dev(2), loop_timeout());
  start();
  trigger_->notify();
  ASSERT_TRUE(rounds_reach(2));
  settle();
  auto changes = host_->reaches();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].first, loop_dev(1));
  EXPECT_FALSE(changes[0].second);
  EXPECT_FALSE(own_device_reach(*engine_, loop_dev(1)));
  EXPECT_TRUE(own_device_reach(*engine_, loop_dev(2)));

  runs_.fail(loop_dev(2), loop_timeout());
  trigger_->notify();
  ASSERT_TRUE(rounds_reach(3));
  settle();
  EXPECT_EQ(host_->reaches().size(), 1u);

  // Device 1 connects again: the reach is saved, the count starts from zero with a round of its
  // own at once; one more time-out does not reach the limit.
  runs_.fail(loop_dev(1), loop_timeout());
  send_event(*engine_, {engine_event::OwnDeviceReached{loop_reach(1), loop_dev(1)}});
  ASSERT_TRUE(rounds_reach(4));
  settle();
  const auto all = runs_.all();
  EXPECT_EQ(all.back().device, loop_dev(1));
  changes = host_->reaches();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1].second, loop_reach(1));
}

TEST_F(AutosyncLoopTest, AConnectedDeviceWithOneFailureIsClearedAndRunAtOnce) {
  own_devices({1});
  runs_.fail(loop_dev(1), loop_timeout());
  start();
  runs_.fail(loop_dev(1), loop_timeout());
  send_event(*engine_, {engine_event::OwnDeviceReached{loop_reach(1), loop_dev(1)}});
  ASSERT_TRUE(rounds_reach(2));
  settle();
  EXPECT_EQ(runs_.count(), 2u);
  EXPECT_EQ(since_start(runs_.all()[1]), 0s);
  // Cleared before the second failure: the limit was not reached.
  ASSERT_EQ(host_->reaches().size(), 1u);
  EXPECT_TRUE(host_->reaches()[0].second);
}

TEST_F(AutosyncLoopTest, InvalidSyncDataRefetchesOncePerGapAndTriesOnceMore) {
  own_devices({1});
  runs_.fail(loop_dev(1), loop_corrupt());
  runs_.fail(loop_dev(1), loop_corrupt());  // the immediate second attempt
  runs_.fail(loop_dev(1), loop_corrupt());
  start();
  EXPECT_EQ(runs_.count(), 2u);
  trigger_->notify();
  ASSERT_TRUE(rounds_reach(2));
  settle();
  EXPECT_EQ(runs_.count(), 3u);  // within 600 s: no refetch, no second attempt
  std::lock_guard l(host_->m);
  EXPECT_EQ(host_->refetches, (std::vector<proto::DeviceId>{loop_dev(1)}));
}

TEST_F(AutosyncLoopTest, ARoundTakesEachDeviceOnceAndAlwaysEndsWithAfterRound) {
  own_devices({1});
  runs_.fail(loop_dev(1), loop_timeout());
  AutosyncTask task;
  task.engine = engine_;
  task.timing = timing();
  task.host = host_;
  task.ops = runs_.ops();
  run(autosync_round(task, {loop_dev(1), loop_dev(1)}));
  EXPECT_EQ(runs_.count(), 1u);
  EXPECT_TRUE(runs_.fetches.empty());
  EXPECT_EQ(host_->rounds.load(), 1u);
  run(autosync_round(task, {}));
  EXPECT_EQ(host_->rounds.load(), 2u);
}

TEST_F(AutosyncLoopTest, TheTaskEndsWhenTheEventChannelCloses) {
  own_devices({1});
  auto task = std::make_shared<AutosyncTask>();
  task->engine = engine_;
  task->timing = timing();
  task->host = host_;
  task->ops = runs_.ops();
  {
    auto channel = rt::broadcast<EngineEvent>(16).value();
    task->events.emplace(std::move(channel.second));
  }
  run(autosync_loop(task));  // returns: the first round ran, then the closed channel ended it
  EXPECT_EQ(host_->rounds.load(), 1u);
  EXPECT_EQ(runs_.count(), 1u);
}

// A refetched list is installed only when it verifies under the account's key at no older
// version than the one held.
TEST_F(AutosyncLoopTest, ARefetchedListIsInstalledOnlyWhenItVerifies) {
  const crypto::IdentityKey root = crypto::generate_identity_key().value();
  const crypto::IdentityKey stranger = crypto::generate_identity_key().value();
  const proto::Digest32 fp = crypto::user_fp_digest(root.public_key(), "alice");
  const auto newcomer = crypto::generate_device_key_set(1'700'000'000).value();
  proto::X25519PublicKey dh;
  dh.bytes = crypto::x25519_public_key(newcomer.identity_dh_secret.view());
  const auto entry =
      crypto::device_list_entry(newcomer.identity.public_key(), dh, proto::DeviceKind::Desktop,
                                proto::Platform::Linux, 1'700'000'000, std::nullopt);
  auto list_by = [&](const crypto::IdentityKey& signer, std::uint64_t version) {
    return crypto::sign_device_list(signer, fp, version, 1'700'000'000,
                                    proto::DeviceEntries::from({entry}).value())
        .value();
  };
  own_devices({1});
  host_->anchor = DeviceListAnchor{"alice.x", root.public_key(), fp, 5};

  struct Case {
    const char* name;
    proto::DeviceList list;
    bool installed;
  };
  const std::vector<Case> cases = {
      {"signed by another key", list_by(stranger, 6), false},
      {"older than the one held", list_by(root, 4), false},
      {"valid", list_by(root, 6), true},
  };
  for (const auto& c : cases) {
    runs_.fail(loop_dev(1), loop_corrupt());
    host_->answer = RefetchedDevices{c.list, {}};
    AutosyncTask task;
    task.engine = engine_;
    task.timing = timing();
    task.host = host_;
    task.ops = runs_.ops();
    run(autosync_round(task, {loop_dev(1)}));
    const auto ids = own_device_ids(*engine_->peer_tables);
    if (c.installed) {
      EXPECT_EQ(ids, (std::vector<proto::DeviceId>{crypto::device_id(newcomer)})) << c.name;
      std::lock_guard l(host_->m);
      EXPECT_EQ(host_->installed.size(), 1u) << c.name;
    } else {
      EXPECT_EQ(ids, (std::vector<proto::DeviceId>{loop_dev(1)})) << c.name;
      std::lock_guard l(host_->m);
      EXPECT_TRUE(host_->installed.empty()) << c.name;
    }
  }
}

// ---- the hub step -------------------------------------------------------------------------------

TEST(HubStepAvailability, HourlySlotsMoveAQuarterTowardTheirShare) {
  const std::uint64_t h0 = 480'000;  // an hour number; its slot is h0 % 168
  const std::size_t slot = h0 % kHubHours;
  HubAvailability a;
  a.last_hour = h0;
  std::vector<int> after_weeks;
  std::uint64_t now = h0 * 3600;
  for (int week = 0; week < 3; ++week) {
    for (int i = 0; i < 168 * 60; ++i, now += 60) hub_availability_tick(a, now);
    hub_availability_tick(a, now);
    after_weeks.push_back(a.hours[slot]);
  }
  EXPECT_EQ(after_weeks, (std::vector<int>{25, 43, 57}));

  // Three days off: the hour being counted gets its share (30 min + the 3 capped minutes), every
  // later hour up to the current one is blended with 0 once, the rest stay.
  HubAvailability off;
  off.hours = proto::Bytes(kHubHours, 80);
  off.last_hour = h0;
  off.online_secs = 1'800;
  off.previous_tick = h0 * 3600 + 1'800;
  hub_availability_tick(off, h0 * 3600 + 1'800 + 3 * 86'400);
  EXPECT_EQ(off.hours[slot], (3 * 80 + 1'980 / 36) / 4);
  for (std::uint64_t k = h0 + 1; k < h0 + 72; ++k) EXPECT_EQ(off.hours[k % kHubHours], 60) << k;
  EXPECT_EQ(off.hours[(h0 + 72) % kHubHours], 80);
  EXPECT_EQ(off.last_hour, h0 + 72);

  // A 10-minute gap within one hour counts 3 minutes.
  HubAvailability gap;
  gap.last_hour = h0;
  hub_availability_tick(gap, h0 * 3600 + 60);
  hub_availability_tick(gap, h0 * 3600 + 660);
  EXPECT_EQ(gap.online_secs, 180u);
}

class HubStepTest : public AutosyncLoopTest {
 protected:
  void SetUp() override {
    AutosyncLoopTest::SetUp();
    auto keys = engine_->own_keys;
    auto opened = run(engine_job(
        engine_,
        [keys](MailState& state, store::Store& store, const StoreJobEnv&) -> JobResult<void> {
          auto o = open_sync_state(store, keys, {}, nullptr);
          if (!o) return std::unexpected(DeliveryError{delivery_error::SyncCodec{o.error()}});
          attach_sync(state, std::move(*o));
          return {};
        }));
    ASSERT_TRUE(opened);
    task_state_.engine = engine_;
    task_state_.timing = timing();
    task_state_.host = host_;
    task_state_.ops = runs_.ops();
    task_state_.start_time = now_secs();
  }
  std::uint64_t now_secs() { return engine_now(*engine_); }
  void step() { run(hub_step(task_state_)); }
  void desktop_profile() {
    std::lock_guard l(host_->m);
    host_->profile = HubProfile{false, false, 1, 1, 10};
  }
  // Another own device's record, written by it.
  void other_record(const proto::DeviceId& d, const HubRecord& r) {
    auto bytes = encode_hub_record(r).value();
    auto put = run(engine_job(
        engine_,
        [d, bytes](MailState& state, store::Store&, const StoreJobEnv&) -> JobResult<void> {
          state.sync_context->device_map[d] = {};
          sync::change::PathValue pv;
          pv.key = *sync::SyncText::copy("sync/hub/" + proto::id16_to_hex(d));
          pv.value = *sync::sync_value_bytes(bytes);
          auto body = sync::sync_op_new(d, r_time_++, 1, sync::SyncChange{std::move(pv)});
          (void)sync::sync_apply_op(*state.sync,
                                    std::make_shared<const sync::SyncOp>(sync::SyncOp{body, {}}));
          return {};
        }));
    ASSERT_TRUE(put);
  }
  std::optional<HubRecord> own_record() {
    auto r =
        run(engine_job(engine_,
                       [](MailState& state, store::Store&,
                          const StoreJobEnv& env) -> JobResult<std::optional<HubRecord>> {
                         for (auto& [d, rec] : read_hub_records(
                                  *state.sync, state.sync_context->device_map, env.own_device)) {
                           if (d == env.own_device) return rec;
                         }
                         return std::optional<HubRecord>{};
                       }));
    return r ? *r : std::nullopt;
  }
  std::vector<std::uint8_t> roles() {
    std::lock_guard l(host_->m);
    return host_->roles;
  }
  void later(std::uint64_t secs) { time_->advance(std::chrono::seconds(secs)); }

  AutosyncTask task_state_;
  static inline std::uint64_t r_time_ = 1'700'000'000;
};

HubRecord hub_peer(std::uint32_t cls, std::uint64_t written, bool hub, bool marker) {
  HubRecord r;
  r.device_class = cls;
  r.mode = 1;
  r.level = 10;
  r.hours = new_hub_histogram();
  r.written = written;
  r.hub = hub;
  r.marker = marker;
  return r;
}

TEST_F(HubStepTest, WithoutAProfileNothingIsPublishedAndTheRoleNeverTaken) {
  step();
  later(3'600);
  step();
  EXPECT_FALSE(own_record());
  EXPECT_TRUE(roles().empty());
  EXPECT_FALSE(read_hub_flag(*engine_));
}

TEST_F(HubStepTest, LowStorageOrBatteryIsNeverACandidate) {
  for (const HubProfile p :
       {HubProfile{false, false, 1, 1, 1}, HubProfile{false, false, 2, 1, 10}}) {
    {
      std::lock_guard l(host_->m);
      host_->profile = p;
    }
    step();
    const auto mine = own_record();
    ASSERT_TRUE(mine);
    EXPECT_FALSE(mine->hub);
    EXPECT_TRUE(roles().empty());
    EXPECT_FALSE(read_hub_flag(*engine_));
    later(3'600);
  }
}

TEST_F(HubStepTest, AloneItBecomesHubAndRepublishesUnchangedFlagsHourly) {
  desktop_profile();
  const std::uint64_t t0 = now_secs();
  step();
  auto mine = own_record();
  ASSERT_TRUE(mine);
  EXPECT_TRUE(mine->hub);
  EXPECT_TRUE(mine->marker);
  EXPECT_EQ(mine->written, t0);
  EXPECT_EQ(roles(), (std::vector<std::uint8_t>{1}));
  EXPECT_TRUE(read_hub_flag(*engine_));

  later(3'599);
  step();
  EXPECT_EQ(own_record()->written, t0);
  later(1);
  step();
  EXPECT_EQ(own_record()->written, t0 + 3'600);
  EXPECT_EQ(roles().size(), 1u);
}

TEST_F(HubStepTest, ATakeoverFromAnotherHubWaitsADayOfBestWithSwitch) {
  desktop_profile();  // 70,000 against a battery desktop's 50,000: the switch is set
  const auto other = loop_dev(9);
  other_record(other, hub_peer(2, now_secs(), true, true));
  step();
  EXPECT_FALSE(own_record()->hub);
  for (int i = 0; i < 2; ++i) {
    later(43'199);
    other_record(other, hub_peer(2, now_secs(), true, true));
    step();
    EXPECT_FALSE(own_record()->hub);
  }
  later(2);  // 86,400 s since the step that started the timer
  step();
  EXPECT_TRUE(own_record()->hub);
  EXPECT_EQ(roles(), (std::vector<std::uint8_t>{1}));
}

TEST_F(HubStepTest, ATakeoverWaitsUntilThisDeviceIsReady) {
  // A message whose content this device lacks: not ready, so no takeover even after a day.
  auto added = run(engine_job(
      engine_, [](MailState& state, store::Store&, const StoreJobEnv&) -> JobResult<void> {
        proto::MailItem item = testing::mail_item(loop_dev(0x77), 1000);
        item.origin = proto::MailOrigin::Received;
        item.folder = proto::initial_folder(item.origin);
        mailbox_index_insert(state.mailbox, item);
        return {};
      }));
  ASSERT_TRUE(added);
  desktop_profile();
  const auto other = loop_dev(9);
  other_record(other, hub_peer(2, now_secs(), true, true));
  step();
  later(86'400);
  other_record(other, hub_peer(2, now_secs(), true, true));
  step();
  EXPECT_FALSE(own_record()->hub);
  EXPECT_TRUE(roles().empty());
}

TEST_F(HubStepTest, AReadyBetterHubMakesThisOneStepBack) {
  desktop_profile();
  step();
  ASSERT_TRUE(own_record()->hub);
  other_record(loop_dev(9), hub_peer(0, now_secs(), true, true));  // a node: far better
  later(60);
  step();
  EXPECT_FALSE(own_record()->hub);
  EXPECT_EQ(roles(), (std::vector<std::uint8_t>{1, 0}));
}

}  // namespace
}  // namespace vantrel::mail
