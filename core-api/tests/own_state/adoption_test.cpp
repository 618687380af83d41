/*
 * Checks that drafts placed in the synced state reach the local state through adoption, and that a
 * pass publishes the device's membership record. The first test runs the event task in the
 * background and steers it with a two-slot broadcast and a counting filter that can hold it still.
 * The second calls the pass directly and compares the synced record before and after a family
 * state is saved. Both put an app session with its own generated keys around the fixture's
 * session.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "own_state_fixture.hpp"
#include "vantrel/api/own_state/adoption.hpp"
#include "vantrel/api/own_state/membership.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::api::own_state {
namespace {

using testing::draft_id;
using testing::small_draft;
using vantrel::testing::eventually;

class OwnStateAdopt : public testing::OwnStateSession {
 protected:
  // The task works on the fixture's session, so it is aborted and joined before the base class
  // tears that down. A test that spawned none leaves the handle empty and skips this.
  void TearDown() override {
    if (task_) {
      task_->abort();
      (void)task_->join_blocking();
    }
    task_.reset();
    OwnStateSession::TearDown();
  }
  void set_remote_draft(std::uint8_t n) {
    set_synced_draft(draft_id(n),
                     encode_loaded_draft(small_draft("remote " + std::to_string(n), 10)).value());
  }
  // Reads the local side only, so a draft set as remote shows here once a pass has brought it
  // over.
  bool has(std::uint8_t n) { return local(draft_id(n)).has_value(); }

  std::optional<rt::TaskHandle<void>> task_;
};

TEST_F(OwnStateAdopt, TheTaskAdoptsAtItsStartOnItsEventAndAfterALag) {
  // The pass reads no account: the app session holds one of its own keys.
  Account own(crypto::generate_device_key_set(1'700'000'000).value(), new_event_channel());
  app_ = std::make_shared<AppSession>(std::move(own), session_, nullptr, nullptr, 0);
  auto [sender, receiver] = rt::broadcast<mail::EngineEvent>(2).value();
  // Atomic because the filter counts on the task's side while the test body polls the value.
  std::atomic<int> seen{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The session's own filter (the app-data event); the third event seen holds the task until
  // released.
  auto filter = [&seen, released](const mail::EngineEvent& e) {
    if (++seen == 3) released.wait();
    return own_state_changed_event(e);
  };
  set_remote_draft(1);
  task_ = session_->runtime.spawn("own_state_event_task",
                                  own_state_event_task(app_, std::move(receiver), filter));
  // The start adopts.
  ASSERT_TRUE(eventually([&] { return has(1); }));

  // Another event is dropped; the own-state event adopts.
  set_remote_draft(2);
  ASSERT_TRUE(sender.send(mail::EngineEvent{mail::engine_event::Changed{}}).has_value());
  ASSERT_TRUE(eventually([&] { return seen.load() >= 1; }));
  EXPECT_FALSE(has(2));
  ASSERT_TRUE(sender.send(mail::EngineEvent{mail::engine_event::AppDataChanged{}}).has_value());
  ASSERT_TRUE(eventually([&] { return has(2); }));

  // While the task is held, more events than the broadcast keeps: the lag adopts.
  ASSERT_TRUE(sender.send(mail::EngineEvent{mail::engine_event::Changed{}}).has_value());
  ASSERT_TRUE(eventually([&] { return seen.load() >= 3; }));
  // Set only after the third event is seen: the task is then blocked inside the filter, so no pass
  // already under way can pick this draft up early.
  set_remote_draft(3);
  // Four sends against a capacity of two overrun the held receiver. None is an app-data event, so
  // the filter would let none start a pass, and draft 3 can arrive only through the lag.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(sender.send(mail::EngineEvent{mail::engine_event::Changed{}}).has_value());
  }
  release.set_value();
  ASSERT_TRUE(eventually([&] { return has(3); }));
}

// A pass ends with this device's membership record published from its stored states.
TEST_F(OwnStateAdopt, APassPublishesThisDevicesMembershipRecord) {
  Account own(crypto::generate_device_key_set(1'700'000'000).value(), new_event_channel());
  app_ = std::make_shared<AppSession>(std::move(own), session_, nullptr, nullptr, 0);
  const auto key = membership_key(mail::engine_job_context(engine()).own_device);
  run(adopt_own_state(app_));
  // With no family state stored yet, the pass leaves the key absent instead of writing an empty
  // record.
  EXPECT_EQ(synced(key), std::nullopt);

  proto::Organizer organizer;
  organizer.domain = proto::BoundedString<proto::kFamilyDomainMaxLen>::from("fam.example").value();
  organizer.seed = proto::FamilySeed::from(proto::FamilySeed::storage_type(64, 1)).value();
  ASSERT_TRUE(run(records::save_family_state(engine(), proto::FamilyRecord{organizer})));
  run(adopt_own_state(app_));
  const auto published = synced(key);
  ASSERT_TRUE(published.has_value());
  const auto record = proto::membership_from_bytes(*published);
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(record->family.has_value());
  EXPECT_EQ(record->family->role, proto::FamilyRole::Organizer);
  EXPECT_EQ(record->family->domain->str(), "fam.example");
}

}  // namespace
}  // namespace vantrel::api::own_state
