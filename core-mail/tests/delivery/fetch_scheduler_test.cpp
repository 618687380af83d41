// The fetch tasks after own-device syncs, with a scripted pass on an engine over manual time: one
// task per device, requests during a run folded into one more run, a failed first pass, two
// devices at once, and the engine stop aborting a pass in flight. Then the per-device status.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <memory>
#include <mutex>
#include <vector>

#include "support/manual_engine.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/fetch_scheduler.hpp"
#include "vantrel/mail/delivery/mail_store_jobs.hpp"
#include "vantrel/mail/store/contact_book.hpp"
#include "vantrel/runtime/notify.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::mail {
namespace {

using vantrel::testing::eventually;

proto::DeviceId sched_dev(std::uint8_t b) {
  proto::DeviceId d{};
  d.fill(b);
  return d;
}

// Records every pass; a pass waits for its device's gate when the gate is closed, and the first
// pass of a device fails while `fail_first` is set.
struct ScriptedPasses {
  struct Call {
    proto::DeviceId device;
    bool skip_attachments;
    friend bool operator==(const Call&, const Call&) = default;
  };
  std::mutex m;
  std::vector<Call> calls;
  std::map<proto::DeviceId, std::shared_ptr<rt::Notify>> gates;
  bool fail_first = false;
  std::atomic<int> running{0};

  std::vector<Call> snapshot() {
    std::lock_guard l(m);
    return calls;
  }
  std::size_t count() { return snapshot().size(); }
  void close(const proto::DeviceId& d) {
    std::lock_guard l(m);
    gates[d] = std::make_shared<rt::Notify>();
  }
  void open(const proto::DeviceId& d) {
    std::shared_ptr<rt::Notify> g;
    {
      std::lock_guard l(m);
      g = gates[d];
      gates.erase(d);
    }
    if (g) g->notify_one();
  }
  FetchPassOp op() {
    return [this](proto::DeviceId d, EngineHandle,
                  bool skip) -> rt::awaitable<std::expected<OwnCopyTotals, DeliveryError>> {
      std::shared_ptr<rt::Notify> gate;
      bool fail = false;
      {
        std::lock_guard l(m);
        calls.push_back({d, skip});
        if (auto it = gates.find(d); it != gates.end()) gate = it->second;
        fail = fail_first && skip;
      }
      ++running;
      struct Down {
        std::atomic<int>& n;
        ~Down() { --n; }
      } down{running};
      if (gate) co_await gate->notified();
      if (fail) co_return std::unexpected(DeliveryError{delivery_error::Timeout{}});
      co_return OwnCopyTotals{};
    };
  }
};

class FetchSchedulerTest : public testing::ManualEngineTest {
 protected:
  void SetUp() override {
    testing::ManualEngineTest::SetUp();
    build_engine({}, {});
    engine_->fetch_registry->pass = passes_.op();
  }
  void schedule(const proto::DeviceId& d) {
    on_runtime([&] { schedule_fetch_pass(engine_, d); });
  }
  bool idle(const proto::DeviceId& d) {
    return eventually([&] { return !fetch_task_running(*engine_, d); });
  }
  ScriptedPasses passes_;
};

using Call = ScriptedPasses::Call;

TEST_F(FetchSchedulerTest, RequestsDuringARunAddExactlyOneMoreRun) {
  const auto d = sched_dev(1);
  passes_.close(d);
  schedule(d);
  ASSERT_TRUE(eventually([&] { return passes_.count() == 1; }));
  for (int i = 0; i < 3; ++i) schedule(d);
  passes_.open(d);
  ASSERT_TRUE(idle(d));
  EXPECT_EQ(passes_.snapshot(),
            (std::vector<Call>{{d, true}, {d, false}, {d, true}, {d, false}}));
}

TEST_F(FetchSchedulerTest, AFailedFirstPassSkipsTheSecondAndFreesTheDevice) {
  const auto d = sched_dev(1);
  passes_.fail_first = true;
  schedule(d);
  ASSERT_TRUE(idle(d));
  EXPECT_EQ(passes_.snapshot(), (std::vector<Call>{{d, true}}));
  passes_.fail_first = false;
  schedule(d);
  ASSERT_TRUE(eventually([&] { return passes_.count() == 3; }));
  ASSERT_TRUE(idle(d));
  EXPECT_EQ(passes_.snapshot(), (std::vector<Call>{{d, true}, {d, true}, {d, false}}));
}

TEST_F(FetchSchedulerTest, ASecondDeviceRunsAlongsideAndTheStopAbortsAPassInFlight) {
  const auto d1 = sched_dev(1);
  const auto d2 = sched_dev(2);
  passes_.close(d1);
  schedule(d1);
  ASSERT_TRUE(eventually([&] { return passes_.count() == 1; }));
  schedule(d2);
  ASSERT_TRUE(idle(d2));
  EXPECT_TRUE(fetch_task_running(*engine_, d1));
  EXPECT_EQ(passes_.snapshot(), (std::vector<Call>{{d1, true}, {d2, true}, {d2, false}}));

  // The stop ends the waiting pass and frees its device; later requests start nothing.
  stop_delivery_loop(*engine_);
  ASSERT_TRUE(idle(d1));
  EXPECT_TRUE(eventually([&] { return passes_.running.load() == 0; }));
  schedule(d1);
  EXPECT_FALSE(fetch_task_running(*engine_, d1));
  EXPECT_EQ(passes_.count(), 3u);
}

class DeviceSyncStatusTest : public testing::ManualEngineTest {};

TEST_F(DeviceSyncStatusTest, LastSyncAndCoverageForEachOwnDevice) {
  build_engine({}, {});
  // Three own devices: one synced at T with a seen entry covering the (empty) log, one never
  // synced, one synced without a seen entry.
  proto::DeviceId covered{};
  for (std::uint8_t i = 0; i < 16; ++i) covered[i] = i;  // 00 01 ... 0f
  const auto never = sched_dev(0xa0);
  const auto unseen = sched_dev(0xb0);
  std::vector<SharedPeerDevice> devices;
  for (const auto& id : {covered, never, unseen}) {
    auto p = std::make_shared<PeerDevice>();
    p->device_id = id;
    p->node_key.fill(id[15]);
    devices.push_back(p);
  }
  ASSERT_TRUE(set_own_devices(*engine_->peer_tables, devices));
  const std::uint64_t t = 1'700'000'100;
  {
    auto& s = connection_state(*engine_);
    std::lock_guard lock(s.own_last_seen_mutex);
    s.own_last_seen[covered] = t;
    s.own_last_seen[unseen] = t + 5;
  }
  auto saved = run(engine_job(engine_, [covered](MailState&, store::Store& store,
                                                 const StoreJobEnv&) -> JobResult<void> {
    OwnSeenMap seen;
    seen[covered] = OwnSeen{};
    if (auto r = save_own_seen(store, seen); !r) {
      return std::unexpected(DeliveryError::mail(r.error()));
    }
    return {};
  }));
  ASSERT_TRUE(saved);

  const auto status = run(devices_sync_status(engine_));
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status[0], (ipc::DeviceSyncView{"000102030405060708090a0b0c0d0e0f", t, true}));
  std::string never_hex;
  for (int i = 0; i < 16; ++i) never_hex += "a0";
  EXPECT_EQ(status[1], (ipc::DeviceSyncView{never_hex, std::nullopt, false}));
  EXPECT_EQ(status[2].last_synced, t + 5);
  EXPECT_FALSE(status[2].up_to_date);
}

}  // namespace
}  // namespace vantrel::mail
