// The session's event pumps on broadcasts of their own, and their installation on a running
// app session.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../onboarding/onboarding_fixture.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/ipc/contacts/contacts.hpp"
#include "vantrel/runtime/broadcast.hpp"
#include "vantrel/shell/session/events.hpp"

namespace vantrel::shell::testing {
namespace {

// Every emitted event as "name payload".
class Recorded {
 public:
  EventSink sink() {
    return [this](std::string_view event, std::string payload) {
      std::lock_guard lock(m_);
      seen_.push_back(std::string(event) + " " + payload);
    };
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> seen_;
};

class EventPumpsTest : public ::testing::Test {
 protected:
  rt::Runtime runtime_{rt::workers(2)};
  Recorded recorded_;
};

TEST_F(EventPumpsTest, EngineEventsByNumber) {
  auto channel = rt::broadcast<mail::EngineEvent>(64);
  ASSERT_TRUE(channel);
  auto [sender, receiver] = std::move(*channel);
  auto pump = runtime_.spawn("pump", session_event_pump(recorded_.sink(), std::move(receiver)));
  mail::StatusChange change;
  change.address = "alice.abcd";
  change.state = 2;
  std::vector<mail::EngineEvent> events;
  events.push_back({mail::engine_event::Received{}});
  events.push_back({mail::engine_event::Changed{}});
  events.push_back({mail::engine_event::PresenceChanged{change}});
  events.push_back({mail::engine_event::ContactUpdated{"bob.efgh"}});
  events.push_back({mail::engine_event::Deleted{}});
  for (auto& e : events) ASSERT_TRUE(sender.send(std::move(e)));
  { auto gone = std::move(sender); }
  ASSERT_TRUE(rt::block_on(runtime_.handle(), std::move(pump).join()).has_value());
  EXPECT_EQ(
      recorded_.seen(),
      (std::vector<std::string>{
          R"(mail_changed {"reason":"received"})",
          R"(contact_presence_changed {"user_id":"alice.abcd","state":"unknown","last_seen":null})",
          R"(contact_updated "bob.efgh")",
          R"(mail_changed {"reason":"deleted"})",
      }));
}

TEST_F(EventPumpsTest, ReasonTable) {
  std::vector<std::string> reasons;
  for (std::size_t n = 0; n < 17; ++n) {
    mail::EngineEvent e;
    // Each alternative by its number, default-built.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I == n ? (void)(e.value.emplace<I>()) : (void)0), ...);
    }
    (std::make_index_sequence<17>{});
    ASSERT_EQ(e.number(), n);
    reasons.emplace_back(mail_changed_reason(e).value_or("-"));
  }
  EXPECT_EQ(reasons,
            (std::vector<std::string>{"status", "status", "received", "-", "-", "deleted", "synced",
                                      "-", "-", "-", "-", "-", "-", "-", "-", "-", "status"}));
}

TEST_F(EventPumpsTest, LaggingReceiverEmitsLaggedOnceAndContinues) {
  auto channel = rt::broadcast<api::ArrivalOutcome>(4);
  ASSERT_TRUE(channel);
  auto [sender, receiver] = std::move(*channel);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(sender.send(api::ArrivalOutcome{}));
  { auto gone = std::move(sender); }
  auto pump = runtime_.spawn("pump", received_event_pump(recorded_.sink(), std::move(receiver)));
  ASSERT_TRUE(rt::block_on(runtime_.handle(), std::move(pump).join()).has_value());
  const auto seen = recorded_.seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], R"(mail_changed {"reason":"lagged"})");
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], R"(mail_changed {"reason":"received"})");
  }
}

TEST_F(EventPumpsTest, KeyChangesKeepTheNewestSummaryAndNoLagEvent) {
  auto channel = rt::broadcast<api::KeyChange>(1);
  ASSERT_TRUE(channel);
  auto [sender, receiver] = std::move(*channel);
  api::KeyChange older;
  older.updated = {"alice.abcd"};
  api::KeyChange newer;
  newer.updated = {"alice.abcd", "bob.efgh"};
  newer.devices_changed = {"bob.efgh"};
  newer.key_changes = {"carol.ijkl"};
  newer.deleted = {"dave.mnop"};
  newer.rejected = 2;
  ASSERT_TRUE(sender.send(older));
  ASSERT_TRUE(sender.send(newer));
  { auto gone = std::move(sender); }
  auto pump =
      runtime_.spawn("pump", contact_keys_event_pump(recorded_.sink(), std::move(receiver)));
  ASSERT_TRUE(rt::block_on(runtime_.handle(), std::move(pump).join()).has_value());
  EXPECT_EQ(recorded_.seen(), (std::vector<std::string>{
                                  R"(contact_keys_changed {"updated":["alice.abcd","bob.efgh"],)"
                                  R"("devicesChanged":["bob.efgh"],"keyChanges":["carol.ijkl"],)"
                                  R"("deleted":["dave.mnop"],"rejected":2})"}));
}

TEST_F(EventPumpsTest, EachArrivalReachesTheHookAfterItsEvent) {
  auto channel = rt::broadcast<api::ArrivalOutcome>(8);
  ASSERT_TRUE(channel);
  auto [sender, receiver] = std::move(*channel);
  std::vector<std::string> order;
  std::mutex m;
  auto sink = [&](std::string_view event, std::string) {
    std::lock_guard lock(m);
    order.push_back(std::string(event));
  };
  auto hook = [&](const api::ArrivalOutcome& o) {
    std::lock_guard lock(m);
    order.push_back("hook " + std::to_string(o.flag) + " " + std::to_string(o.item[0]));
  };
  api::ArrivalOutcome quiet{1, {}};
  quiet.item[0] = 7;
  api::ArrivalOutcome loud{0, {}};
  loud.item[0] = 9;
  ASSERT_TRUE(sender.send(api::ArrivalOutcome{loud}));
  ASSERT_TRUE(sender.send(api::ArrivalOutcome{quiet}));
  { auto gone = std::move(sender); }
  auto pump = runtime_.spawn("pump", received_event_pump(sink, std::move(receiver), hook));
  ASSERT_TRUE(rt::block_on(runtime_.handle(), std::move(pump).join()).has_value());
  EXPECT_EQ(order,
            (std::vector<std::string>{"mail_changed", "hook 0 9", "mail_changed", "hook 1 7"}));
}

constexpr std::string_view kInstallPass = "session install pass";

class SessionInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events_ = std::make_shared<SessionEvents>(recorded_.sink());
    set_session_events(world_.slot(), events_);
    auto pending = api::create_account(world_.account_dir(), "alice", "http://127.0.0.1:9");
    ASSERT_TRUE(pending);
    ASSERT_TRUE(confirm_asked_words(*pending));
    api::set_pending_passphrase(*pending, kInstallPass);
    ASSERT_TRUE(api::install_new_account(*pending));
  }
  std::string unlock() {
    return world_.call("session_unlock", R"({"secret":")" + std::string(kInstallPass) + R"("})");
  }
  Recorded recorded_;
  OnboardingWorld world_{"http://127.0.0.1:9"};
  std::shared_ptr<SessionEvents> events_;
};

TEST_F(SessionInstallTest, OneSetOfPumpsPerSessionAndNoTaskKeepsItAlive) {
  ASSERT_TRUE(unlock().starts_with("ok:"));
  const std::weak_ptr<api::AppSession> first = api::slot_current(world_.slot());
  ASSERT_FALSE(first.expired());
  auto app = first.lock();
  EXPECT_FALSE(install_session(world_.slot(), app));  // installed by the unlock
  // Locked into the background and adopted again: still one set.
  api::set_deliver_while_locked(world_.slot(), true);
  ASSERT_TRUE(world_.call("session_lock").starts_with("ok:"));
  ASSERT_TRUE(unlock().starts_with("ok:"));
  EXPECT_EQ(api::slot_current(world_.slot()), app);
  EXPECT_FALSE(install_session(world_.slot(), app));
  // One arrival reaches the interface once.
  ASSERT_TRUE(app->session->changes.send(api::ArrivalOutcome{}));
  ASSERT_TRUE(vantrel::testing::eventually([&] { return recorded_.seen().size() == 1; }));
  EXPECT_EQ(recorded_.seen()[0], R"(mail_changed {"reason":"received"})");
  // A full lock: the pumps end with the channels and nothing keeps the session.
  api::set_deliver_while_locked(world_.slot(), false);
  app.reset();
  ASSERT_TRUE(world_.call("session_lock").starts_with("ok:"));
  EXPECT_TRUE(vantrel::testing::eventually([&] { return first.expired(); }));
  EXPECT_EQ(first.lock(), nullptr);
}

// The idle lock on manual time: the runtime's sleeps and the session's clock move together.
class SessionInstallAutoLock : public SessionInstallTest {};

TEST_F(SessionInstallAutoLock, LocksAfterTheLimitAndEmitsTheCause) {
  OnboardingWorld timed{"http://127.0.0.1:9", true};
  std::filesystem::copy(world_.account_dir(), timed.account_dir(),
                        std::filesystem::copy_options::recursive);
  Recorded locked;
  ASSERT_TRUE(timed.call("session_unlock", R"({"secret":")" + std::string(kInstallPass) + R"("})")
                  .starts_with("ok:"));
  auto app = api::slot_current(timed.slot());
  ASSERT_TRUE(app);
  app->auto_lock_minutes.store(1);
  std::atomic<int> refreshed{0};
  std::atomic<int> protected_rounds{0};
  auto rounds = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto task = start_auto_lock(
      timed.handle(), timed.slot(), locked.sink(), [&] { ++refreshed; }, rounds,
      [&] { ++protected_rounds; });
  // One round per 5 s: each step moves time and waits until the task waits again. A step that
  // came before the task's timer was queued moves time once more; so does a step whose round is
  // still running after a second (a loaded machine), which can run a second round. The idle time
  // is counted as it was moved, so the checks hold either way: no lock before 60 s, the lock in a
  // round at or past them.
  std::uint64_t idle_secs = 0;
  ASSERT_TRUE(vantrel::testing::eventually([&] { return rounds->load() >= 1; }));
  const auto step = [&] {
    const std::uint64_t target = rounds->load() + 1;
    timed.time().advance(std::chrono::seconds(5));
    idle_secs += 5;
    if (!vantrel::testing::eventually([&] { return rounds->load() >= target; },
                                      std::chrono::seconds(1))) {
      timed.time().advance(std::chrono::seconds(5));
      idle_secs += 5;
      ASSERT_TRUE(vantrel::testing::eventually([&] { return rounds->load() >= target; }));
    }
  };
  while (idle_secs < 60) {
    ASSERT_NO_FATAL_FAILURE(step());
    if (idle_secs >= 60) break;
    EXPECT_TRUE(locked.seen().empty()) << "locked after " << idle_secs << " s";
    EXPECT_TRUE(api::slot_current(timed.slot()));
    // The window protection is applied again after every round, a quiet one too.
    EXPECT_TRUE(vantrel::testing::eventually(
        [&] { return protected_rounds.load() == static_cast<int>(rounds->load() - 1); }));
  }
  // A round at 60 s or later locks; when the last round's check read the clock before a second
  // move, the next round does.
  if (!vantrel::testing::eventually([&] { return !locked.seen().empty(); },
                                    std::chrono::seconds(2))) {
    ASSERT_NO_FATAL_FAILURE(step());
  }
  ASSERT_TRUE(vantrel::testing::eventually([&] { return !locked.seen().empty(); }));
  ASSERT_EQ(locked.seen(),
            (std::vector<std::string>{R"(session_locked {"kind":"locked","cause":"idle"})"}));
  EXPECT_EQ(refreshed.load(), 1);
  EXPECT_FALSE(api::slot_current(timed.slot()));
  task.abort();
}

}  // namespace
}  // namespace vantrel::shell::testing
