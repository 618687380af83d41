// The delivery loop and the change watcher on an engine with a real store and one contact with
// real keys, on manual time: the loop's steps and wake-ups, its handling of connectivity events,
// and the watcher's publications to a test-fed presence handle.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/mail_fixture.hpp"
#include "support/manual_engine.hpp"
#include "vantrel/mail/delivery/change_watch.hpp"
#include "vantrel/mail/delivery/connections.hpp"
#include "vantrel/mail/delivery/delivery_loop.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_peers.hpp"
#include "vantrel/mail/delivery/senders.hpp"
#include "vantrel/mail/store/outbox_queue.hpp"
#include "vantrel/net/presence.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/time.hpp"
#include "vantrel/testing/delivery_world.hpp"
#include "vantrel/testing/engine_keys.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/key_accounts.hpp"

namespace vantrel::mail {
namespace {

using namespace std::chrono_literals;
using testing::id_of;
using testing::KeyAccount;
using vantrel::testing::eventually;

constexpr const char* kPeer = "p@x.org";

// Counts the send passes per peer.
struct PassCount {
  std::mutex mutex;
  std::map<std::string, int> runs;
  int of(const std::string& peer) {
    std::lock_guard lock(mutex);
    return runs[peer];
  }
};

rt::awaitable<std::expected<void, DeliveryError>> counting_pass(std::shared_ptr<PassCount> count,
                                                                EngineHandle, std::string peer) {
  {
    std::lock_guard lock(count->mutex);
    ++count->runs[peer];
  }
  co_return std::expected<void, DeliveryError>{};
}

PreparedEnvelope envelope_of(const Id16& id) {
  PreparedEnvelope s;
  s.envelope.message_id = id;
  s.envelope.sealed_content =
      *proto::BoundedBytes<proto::kOutboxMaxSealedContent>::from(proto::Bytes(64, 0x5C));
  s.content_key = proto::ContentKey(std::array<std::uint8_t, 32>{3});
  return s;
}

class DeliveryLoopTest : public testing::ManualEngineTest {
 protected:
  static void SetUpTestSuite() {
    bob_ = new KeyAccount(KeyAccount::make("bob", 1));
    carol_ = new KeyAccount(KeyAccount::make("carol", 1));
  }
  static void TearDownTestSuite() {
    delete bob_;
    delete carol_;
  }
  static const KeyAccount& bob() { return *bob_; }
  static const KeyAccount& carol() { return *carol_; }  // a disabled contact: on hold

  std::uint64_t unix_now() const { return time_->now_unix_millis() / 1000; }

  // Queues one message to `to` in the store before the engine is built; it expires `window`
  // seconds from now.
  void queue_before_build(const Id16& id, const std::vector<std::string>& to,
                          std::uint64_t window = 86'400) {
    OutboxMap outbox;
    std::vector<QueuedRecipient> rs;
    for (const auto& a : to) rs.push_back({a, {}, 0});
    if (!queue_outbox_message(outbox, st(), envelope_of(id), rs, {}, unix_now(), window)) {
      store::testing::fail_current_test("queue");
    }
  }

  void build(bool with_presence = false, std::shared_ptr<net::PresenceHandle> presence = nullptr) {
    ContactKeyBook book;
    book.emplace(bob().handle, bob().key_entry(bob().list(1, {0}), {0}));
    book.emplace(carol().handle, carol().key_entry(carol().list(1, {0}), {0}));
    ContactsState state;
    state.contacts.emplace(bob().text, proto::ContactRecord{});
    state.contacts.emplace(carol().text, proto::ContactRecord{});
    state.book.disabled.insert(carol().text);
    build_engine(book, state, [&](EngineInputs& in) {
      if (with_presence) in.presence = presence ? std::move(presence) : feed_.handle();
    });
    set_send_pass(*engine_, [count = count_](EngineHandle e, std::string peer) {
      return counting_pass(count, std::move(e), std::move(peer));
    });
    run(refresh_contact_directory(engine_));
  }

  bool no_sender(const std::string& peer) {
    std::lock_guard lock(engine_->sender_mutex);
    return !engine_->senders.contains(peer);
  }
  void set_backoff(const std::string& peer, Instant at) {
    std::lock_guard lock(engine_->backoff_mutex);
    engine_->backoffs[peer] = PeerBackoff{at, 0};
  }
  std::optional<Instant> backoff_of(const std::string& peer) {
    std::lock_guard lock(engine_->backoff_mutex);
    const auto it = engine_->backoffs.find(peer);
    if (it == engine_->backoffs.end()) return std::nullopt;
    return it->second.deadline;
  }
  std::vector<int> event_numbers() {
    std::vector<int> out;
    while (auto e = events_->try_recv()) out.push_back(e->number());
    return out;
  }
  ConnectivityEvent seen(const UserDigest& id, std::uint8_t kind) {
    connectivity::PeerSeen s;
    s.id = id;
    s.kind = kind;
    return {std::move(s)};
  }
  std::vector<net::PresenceCommand> commands() {
    std::vector<net::PresenceCommand> out;
    while (auto c = run(feed_.next_command(0s))) out.push_back(std::move(*c));
    return out;
  }

  static KeyAccount* bob_;
  static KeyAccount* carol_;
  std::shared_ptr<PassCount> count_ = std::make_shared<PassCount>();
};
KeyAccount* DeliveryLoopTest::bob_ = nullptr;
KeyAccount* DeliveryLoopTest::carol_ = nullptr;

// ---- the loop step --------------------------------------------------------------------------

TEST_F(DeliveryLoopTest, StepsHandDueWorkOnceAndAnswerTheEarliestWake) {
  build();
  // Empty tables, nothing queued, no retention deadline: nothing to wake for.
  EXPECT_EQ(run(loop_step(engine_, true)), std::nullopt);

  // Two due retries of one peer start one sender, once.
  const std::array<std::uint8_t, 32> key{9};
  on_runtime([&] {
    schedule_retry(*engine_, kPeer, id_of(1), key);
    schedule_retry(*engine_, kPeer, id_of(2), key);
  });
  time_->advance(5s);
  EXPECT_EQ(run(loop_step(engine_, false)), std::nullopt);
  ASSERT_TRUE(eventually([&] { return count_->of(kPeer) == 1 && no_sender(kPeer); }));
  EXPECT_EQ(run(loop_step(engine_, false)), std::nullopt);  // handed already
  EXPECT_EQ(count_->of(kPeer), 1);

  // A due back-off is pushed to now + 4 x 60 s before its sender starts; that is the next wake.
  const Instant t = time_->now();
  set_backoff("q@x.org", t);
  EXPECT_EQ(run(loop_step(engine_, false)), t + 240s);
  ASSERT_TRUE(eventually([&] { return count_->of("q@x.org") == 1; }));
  // The archive copy's retry deadline counts too, and comes due once.
  set_archive_copy_retry(*engine_, t + 30s);
  EXPECT_EQ(run(loop_step(engine_, false)), t + 30s);
  time_->advance(30s);
  on_runtime([&] {
    EXPECT_TRUE(archive_copy_due(*engine_));
    EXPECT_FALSE(archive_copy_due(*engine_));
  });
}

// A restarted engine holds no retries: its first step starts a sender for each contact the store
// holds work for (a held contact excepted), and later steps leave that to the retries and events.
TEST_F(DeliveryLoopTest, TheFirstStepStartsASenderForEveryContactWithStoredWork) {
  queue_before_build(id_of(0x53), {bob().text, carol().text, "r@x.org"});
  build();
  (void)run(loop_step(engine_, true));
  ASSERT_TRUE(eventually([&] { return count_->of(bob().text) == 1 && no_sender(bob().text); }));
  EXPECT_EQ(count_->of(carol().text), 0);
  EXPECT_EQ(count_->of("r@x.org"), 0);
  (void)run(loop_step(engine_, false));
  EXPECT_EQ(count_->of(bob().text), 1);
}

TEST_F(DeliveryLoopTest, AQueuedItemWakesASecondAfterItIsDueAndThenExpires) {
  queue_before_build(id_of(0x51), {bob().text, "r@x.org"}, 10);
  build();
  const Instant t = time_->now();
  EXPECT_EQ(run(loop_step(engine_, true)), t + 11s);
  event_numbers();
  time_->advance(10s);
  EXPECT_EQ(run(loop_step(engine_, false)), std::nullopt);
  // Status 4 for each recipient in order, then one Expired; and the change signalled.
  EXPECT_EQ(event_numbers(), (std::vector<int>{0, 0, 1}));
  EXPECT_TRUE(engine_->change.has_stored());
}

TEST_F(DeliveryLoopTest, AMessageRetentionDeadlineWakesTheLoopAndItsExpiryRemovesIt) {
  proto::MailItem item = testing::mail_item(id_of(0x71));
  item.expires_at = unix_now() + 100;
  write_mail_item(item);
  build();
  const Instant t = time_->now();
  EXPECT_EQ(run(loop_step(engine_, true)), t + 101s);
  event_numbers();
  time_->advance(100s);
  EXPECT_EQ(run(loop_step(engine_, false)), std::nullopt);
  // Removed by the expiry: one Deleted of kind 2.
  std::vector<std::uint8_t> kinds;
  while (auto e = events_->try_recv()) {
    if (const auto* d = e->get<engine_event::Deleted>()) kinds.push_back(d->kind);
  }
  EXPECT_EQ(kinds, std::vector<std::uint8_t>{2});
}

TEST_F(DeliveryLoopTest, TheSweepIsForcedFirstThenRunsOnceADay) {
  build();
  auto sweeps = std::make_shared<std::atomic<int>>(0);
  set_retention_rules(*engine_, [sweeps](Mailbox&, std::uint64_t) {
    ++*sweeps;
    return RetentionPassOutcome{};
  });
  run(loop_step(engine_, true));
  EXPECT_EQ(*sweeps, 1);
  run(loop_step(engine_, true));  // forced again
  EXPECT_EQ(*sweeps, 2);
  run(loop_step(engine_, false));
  time_->advance(86'399s);
  run(loop_step(engine_, false));
  EXPECT_EQ(*sweeps, 2);
  time_->advance(1s);
  run(loop_step(engine_, false));
  EXPECT_EQ(*sweeps, 3);
}

// A sweep whose store job fails is heard: one WARN per day with its code, not one per pass, and
// the engine's storage health counts the failures in a row until a sweep succeeds.
TEST_F(DeliveryLoopTest, HeardFailuresOfTheSweepLogOncePerDayAndCount) {
  build();
  auto layer = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {layer});
  auto failing = std::make_shared<std::atomic<bool>>(true);
  set_retention_rules(*engine_, [failing](Mailbox&, std::uint64_t) {
    if (*failing) throw std::runtime_error("injected store failure");
    return RetentionPassOutcome{};
  });
  const auto warns = [&] {
    std::size_t n = 0;
    for (const auto& r : layer->named("storage_work_failed")) {
      EXPECT_EQ(r.level, rt::log::Level::Warn);
      EXPECT_FALSE(r.fields.empty());
      if (r.fields.empty()) continue;
      EXPECT_EQ(r.fields[0], (std::pair<std::string, std::string>{"kind", "daily_sweep"}));
      ++n;
    }
    return n;
  };
  struct Pass {
    const char* name;
    std::chrono::seconds advance;
    bool fails;
    std::size_t warns;
    std::uint32_t count;
  };
  const Pass passes[] = {
      {"first failure", 0s, true, 1, 1},
      {"again the same day", 10s, true, 1, 2},
      {"and again", 3600s, true, 1, 3},
      {"the next day", 86'400s, true, 2, 4},
      {"a success clears the count", 10s, false, 2, 0},
      {"a new failure the same day is counted, not logged", 10s, true, 2, 1},
  };
  for (const auto& p : passes) {
    SCOPED_TRACE(p.name);
    time_->advance(p.advance);
    *failing = p.fails;
    run(loop_step(engine_, true));
    EXPECT_EQ(warns(), p.warns);
    const StorageHealth h = engine_->heard.health();
    EXPECT_EQ(h.of(HeardKind::DailySweep), p.count);
    EXPECT_EQ(h.problem(), p.count > 0);
  }
  rt::log::uninstall();
}

// ---- the loop -------------------------------------------------------------------------------

TEST_F(DeliveryLoopTest, IdleLoopSleepsAnHourAndOutlivesItsClosedEventQueue) {
  build();
  auto [tx, rx] = rt::channel<net::PresenceEvent>(8);
  std::optional<rt::Receiver<net::PresenceEvent>> events(std::move(rx));
  auto loop = runtime_.spawn("delivery_loop", delivery_loop(engine_, std::move(events)));
  ASSERT_TRUE(eventually([&] { return time_->pending_timers() == 1; }));
  // A back-off that comes due while the loop sleeps is found when the hour is up.
  set_backoff(kPeer, time_->now() + 10s);
  time_->advance(3'599s);
  EXPECT_EQ(count_->of(kPeer), 0);
  time_->advance(1s);
  ASSERT_TRUE(eventually([&] { return count_->of(kPeer) == 1; }));

  // The presence queue closes: the loop goes on without it and still wakes on its notifier.
  { auto gone = std::move(tx); }
  ASSERT_TRUE(eventually([&] { return time_->pending_timers() == 1 && no_sender(kPeer); }));
  set_backoff(kPeer, time_->now());
  wake_delivery_loop(*engine_);
  ASSERT_TRUE(eventually([&] { return count_->of(kPeer) == 2; }));
  stop_delivery_loop(*engine_);
  EXPECT_TRUE(rt::block_on(runtime_.handle(), loop.join()).has_value());
}

// ---- connectivity events --------------------------------------------------------------------

TEST_F(DeliveryLoopTest, AContactInReachStartsItsSender) {
  queue_before_build(id_of(0x52), {"r@x.org"});
  build();
  // Kind 1: the back-off and retries go, and the sender starts at once.
  set_backoff(bob().text, time_->now() + 3'000s);
  on_runtime([&] { schedule_retry(*engine_, bob().text, bob().id(0), {}); });
  run(handle_connectivity_event(engine_, seen(bob().digest, 1)));
  EXPECT_EQ(backoff_of(bob().text), std::nullopt);
  EXPECT_EQ(retry_entry(*engine_, bob().text, bob().id(0)), std::nullopt);
  ASSERT_TRUE(eventually([&] { return count_->of(bob().text) == 1 && no_sender(bob().text); }));
  EXPECT_TRUE(peer_routes(*engine_, bob().text).has_value());  // the reach is remembered

  // Kind 0 starts a sender only when mail waits for the contact; an unknown digest does nothing.
  run(handle_connectivity_event(engine_, seen(bob().digest, 0)));
  run(handle_connectivity_event(engine_, seen(UserDigest{0x42}, 1)));
  EXPECT_EQ(count_->of(bob().text), 1);
  {
    // A recipient's address is fixed once queued: the entry goes in again, as for bob.
    auto state = engine_->mail_state->lock_blocking();
    const auto id = state->outbox.begin()->first;
    OutboxEntry entry = state->outbox.begin()->second;
    auto& r = entry.recipients[0];
    r.address = *decltype(r.address)::from(bob().text);  // waiting (state 0) for bob
    state->outbox.insert_or_assign(id, std::move(entry));
  }
  run(handle_connectivity_event(engine_, seen(bob().digest, 0)));
  ASSERT_TRUE(eventually([&] { return count_->of(bob().text) == 2; }));
}

TEST_F(DeliveryLoopTest, OnlineAndOfflineMarkThisDeviceAndAWedgedPresenceStallsFiveSecondsAtMost) {
  // A presence task that never takes a command: its one-place queue is full.
  auto [ctx, crx] = rt::channel<net::PresenceCommand>(1);
  auto [etx, erx] = rt::channel<net::PresenceEvent>(1);
  ASSERT_TRUE(ctx.try_send(net::PresenceCommand{net::PresenceCommand::Probe{}}));
  build(true, std::make_shared<net::PresenceHandle>(ctx, std::move(erx)));
  auto online = runtime_.spawn(
      "online", handle_connectivity_event(engine_, ConnectivityEvent{connectivity::Online{}}));
  ASSERT_TRUE(eventually([&] { return time_->pending_timers() == 1; }));
  {
    std::lock_guard lock(connection_state(*engine_).status_mutex);
    EXPECT_EQ(connection_state(*engine_).status.online_since, unix_now());
  }
  time_->advance(5s);
  EXPECT_TRUE(rt::block_on(runtime_.handle(), online.join()).has_value());
  run(handle_connectivity_event(engine_, ConnectivityEvent{connectivity::Disconnected{}}));
  std::lock_guard lock(connection_state(*engine_).status_mutex);
  EXPECT_EQ(connection_state(*engine_).status.online_since, std::nullopt);
}

// ---- the change watcher ---------------------------------------------------------------------

// Unknown addresses and contacts on hold are left out; two items for bob give one digest.
TEST_F(DeliveryLoopTest, WantedPeersAreContactsWithWorkByDigestOnce) {
  queue_before_build(id_of(0x61), {bob().text, "zed@x.org", carol().text});
  queue_before_build(id_of(0x62), {bob().text});
  build(true);
  run(publish_wanted_peers(engine_));
  const auto sent = commands();
  ASSERT_EQ(sent.size(), 2u);
  const auto* wanted = std::get_if<net::PresenceCommand::SetSubscribedPeers>(&sent[0].command);
  ASSERT_TRUE(wanted);
  EXPECT_EQ(wanted->peers, (net::PresenceIdSet{bob().digest}));
  const auto* devices = std::get_if<net::PresenceCommand::SetDevices>(&sent[1].command);
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->devices.empty());
  EXPECT_EQ(devices->own_device, engine_->own_device);
}

TEST_F(DeliveryLoopTest, ChangesDuringTheSleepGiveOneMorePublication) {
  build(true);
  auto watcher = runtime_.spawn("change_watch", change_watch_task(engine_));
  signal_change(*engine_);
  ASSERT_TRUE(eventually([&] { return time_->pending_timers() == 1; }));
  for (int i = 0; i < 20; ++i) signal_change(*engine_);
  time_->advance(1s);
  // The publication, then the gathered changes' one more sleep.
  ASSERT_TRUE(eventually([&] { return time_->pending_timers() == 1; }));
  EXPECT_EQ(commands().size(), 2u);
  time_->advance(1s);
  ASSERT_TRUE(
      eventually([&] { return time_->pending_timers() == 0 && !engine_->change.has_stored(); }));
  // Gathered across reads: a read can land between the publication's two commands.
  std::vector<net::PresenceCommand> second;
  ASSERT_TRUE(eventually([&] {
    for (auto& c : commands()) second.push_back(std::move(c));
    return second.size() >= 2u;
  }));
  EXPECT_EQ(second.size(), 2u);
  time_->advance(10s);
  EXPECT_TRUE(commands().empty());
  watcher.abort();
}

TEST(OwnDevicesLagging, ListsDevicesWithoutEntriesOrMissingOperations) {
  const proto::DeviceId replica = id_of(0xA0), a = id_of(1), b = id_of(2), c = id_of(3);
  MailState state;
  const std::vector<proto::DeviceId> ids{a, b, c};
  EXPECT_TRUE(own_devices_lagging(state, ids, {}).empty());  // no sync state
  state.sync.emplace();
  EXPECT_TRUE(own_devices_lagging(state, ids, {}).empty());  // an empty log
  auto op = std::make_shared<sync::SyncOp>();
  op->body.op_id = id_of(0xF0);
  op->body.replica = replica;
  op->body.time = 100;
  op->body.counter = 2;
  state.sync->ops[op->body.op_id] = sync::LoggedOp{op, true};
  OwnSeenMap seen;
  seen[a].stamps = {{replica, 100, 2}};
  seen[b].stamps = {{replica, 100, 1}, {id_of(0xB0), 900, 0}};
  EXPECT_EQ(own_devices_lagging(state, ids, seen), (std::vector<proto::DeviceId>{b, c}));
}

TEST_F(DeliveryLoopTest, AReachableHubTakesTheOtherDevices) {
  build();
  const proto::DeviceId hub = id_of(0x0C);
  EXPECT_FALSE(hub_reachable(*engine_));
  AutosyncRecord hub_record;
  hub_record.hub.device = hub;
  hub_record.hub_check = true;
  set_autosync_state(*engine_, hub_record);
  EXPECT_FALSE(hub_reachable(*engine_));  // never seen
  {
    auto& s = connection_state(*engine_);
    std::lock_guard lock(s.own_last_seen_mutex);
    s.own_last_seen[hub] = unix_now() - 120;
  }
  EXPECT_TRUE(hub_reachable(*engine_));
  hub_record.hub_check = false;
  set_autosync_state(*engine_, hub_record);
  EXPECT_FALSE(hub_reachable(*engine_));
}

}  // namespace
}  // namespace vantrel::mail
