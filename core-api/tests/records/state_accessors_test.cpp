/*
 * Runs the load and save accessors of the app-state rows against a real delivery engine, checking
 * the value or error they answer and the change signals they leave. Accessors are awaited through
 * block_on on a two-worker runtime, while with_store reaches the engine's store directly, under
 * its lock, to plant or read rows. A save shows in two places: a Changed event on the engine's
 * receiver and a stored wake-up in the engine's change member. Counting events and taking the
 * wake-up both consume them, so the order of checks within a test matters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "records/records_fixture.hpp"
#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/api/records/state_accessors.hpp"
#include "vantrel/mail/delivery/send_entry.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/engine_keys.hpp"

namespace vantrel::api::records {
namespace {

using testing::RecordStoreTest;

class AccessorsClock final : public proto::Clock {
 public:
  std::string debug() const override { return "fixed"; }
  std::uint64_t now_unix_millis() const override { return 1'700'000'000'000; }
  proto::ClockDuration elapsed() const override { return {}; }
};

// A real engine over the test's store (the store moves into it).
class StateAccessorsTest : public RecordStoreTest {
 protected:
  void SetUp() override {
    RecordStoreTest::SetUp();
    auto in = mail::testing::engine_inputs(store_, std::make_shared<AccessorsClock>());
    engine_ = mail::make_delivery_engine(std::move(in)).value();
    // Taken before a test runs its first job, so the counts include that job's events.
    events_.emplace(mail::take_first_receiver(*engine_));
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the receiver, then the engine with its store, then the
    // base fixture.
    events_.reset();
    engine_.reset();
    RecordStoreTest::TearDown();
  }
  template <class A>
  auto await(A awaitable) {
    return rt::block_on(runtime_.handle(), std::move(awaitable));
  }
  template <class F>
  auto with_store(F&& f) {
    // The lock is held until f has returned. The result comes back by value, so f should return
    // copies and no pointers into the store.
    auto guard = engine_->store->lock_blocking();
    return f(*guard);
  }
  // Counts the Changed events since the last call and empties the queue, dropping events of other
  // kinds. It does not wait: only what is already queued counts, and a second call straight after
  // a first finds nothing old.
  int changed_events() {
    int n = 0;
    while (auto e = events_->try_recv()) {
      if (std::holds_alternative<mail::engine_event::Changed>(e->value)) ++n;
    }
    return n;
  }

  // Members are destroyed in reverse order, so the runtime declared first outlives the engine and
  // the receiver.
  rt::Runtime runtime_{rt::workers(2)};
  mail::EngineHandle engine_;
  std::optional<mail::EngineEventReceiver> events_;
};

// Two kinds of empty: family, sponsor and plan read as a default record, business and sso as
// nullopt, which keeps "never stored" apart from a stored default.
TEST_F(StateAccessorsTest, NeverStoredStateReadsItsEmptyValues) {
  EXPECT_EQ(await(load_family_state(engine_)).value(), proto::FamilyState{});
  EXPECT_EQ(await(load_business_state(engine_)).value(), std::nullopt);
  EXPECT_EQ(await(load_sso_state(engine_)).value(), std::nullopt);
  EXPECT_EQ(await(load_sponsor_state(engine_)).value(), proto::SponsorState{});
  EXPECT_EQ(await(load_plan_state(engine_)).value(), proto::PlanState{});
  EXPECT_EQ(changed_events(), 0);
}

TEST_F(StateAccessorsTest, AFamilyRowThatDoesNotDecodeIsStorageFailedAndStays) {
  with_store([](Store& s) {
    return mail::put_app_state(s, row_id_of(kFamilyRow), Bytes{0x01, 0x02}).value();
  });
  auto r = await(load_family_state(engine_));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), proto::ErrorKind::StorageFailed);
  // Reads the bytes without decoding them, which shows that the failed load neither cleared nor
  // rewrote the row.
  EXPECT_EQ(with_store([](Store& s) { return read_raw_row(s, kFamilyRow.byte).value(); }),
            std::optional<Bytes>(Bytes{0x01, 0x02}));
}

TEST_F(StateAccessorsTest, ABodyThatThrowsIsInternalWithoutAChangeEvent) {
  auto body = [](mail::MailState&, Store&,
                 const mail::StoreJobEnv&) -> std::expected<int, mail::DeliveryError> {
    throw std::runtime_error("body failed");
  };
  // The exception has to arrive as an error value; if it came out of await, it would end the test
  // here.
  auto r = await(run_accessor_job(engine_, body, true));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), proto::ErrorKind::Internal);
  EXPECT_EQ(changed_events(), 0);
  EXPECT_FALSE(engine_->change.has_stored());
}

TEST_F(StateAccessorsTest, ASaveSignalsOneChange) {
  EXPECT_FALSE(engine_->change.has_stored());
  proto::SsoGateState sso;
  sso.admin_sign_in_required = true;
  ASSERT_TRUE(await(save_sso_state(engine_, sso)).has_value());
  EXPECT_EQ(changed_events(), 1);
  EXPECT_TRUE(engine_->change.has_stored());
  // Were the wake-up left in place, the has_stored check after the load would still see the one
  // from the save.
  engine_->change.notified_blocking();  // takes the stored wake-up
  EXPECT_EQ(await(load_sso_state(engine_)).value(), std::optional(sso));
  EXPECT_EQ(changed_events(), 0);
  EXPECT_FALSE(engine_->change.has_stored());

  proto::PlanState plan;
  plan.has_account = true;
  ASSERT_TRUE(await(save_plan_state(engine_, plan)).has_value());
  EXPECT_EQ(changed_events(), 1);
  EXPECT_EQ(await(load_plan_state(engine_)).value(), plan);

  // This equals what a row never stored reads as, yet saving it still signals a change.
  ASSERT_TRUE(await(save_family_state(engine_, proto::FamilyState{})).has_value());
  EXPECT_EQ(changed_events(), 1);

  mail::OrgPins pins;
  pins.domains["example.org"].since = 7;
  ASSERT_TRUE(await(save_org_pins(engine_, pins)).has_value());
  EXPECT_EQ(changed_events(), 1);
}

// The plan record is saved by the plan row's store job: the whole record, its billing secret
// included, is what a store opened again reads, and a later save replaces it.
TEST_F(StateAccessorsTest, ASavedPlanIsWhatTheStoreOpenedAgainReads) {
  proto::PlanState plan;
  plan.status = proto::SubscriptionStatus{};
  plan.status->state = proto::SubscriptionState::Active;
  plan.status->plan = proto::PlanTier::Business;
  plan.status->max_users = 25;
  plan.status->paid_until = 1'800'000'000;
  plan.has_account = true;
  plan.billing_secret = proto::PlanSecret{};
  plan.billing_secret->bytes.fill(0xA6);
  ASSERT_TRUE(await(save_plan_state(engine_, plan)).has_value());
  EXPECT_EQ(changed_events(), 1);

  // The old engine must go before open() because it holds the store. The new engine has its own
  // receiver, so events are counted afresh after each reopening.
  const auto reopen = [&] {
    events_.reset();
    engine_.reset();  // the engine's store goes with it
    open();
    auto in = mail::testing::engine_inputs(store_, std::make_shared<AccessorsClock>());
    engine_ = mail::make_delivery_engine(std::move(in)).value();
    events_.emplace(mail::take_first_receiver(*engine_));
  };
  reopen();
  EXPECT_EQ(await(load_plan_state(engine_)).value(), plan);

  plan.status->state = proto::SubscriptionState::Grace;
  plan.status->grace_until = 1'800'100'000;
  ASSERT_TRUE(await(save_plan_state(engine_, plan)).has_value());
  reopen();
  EXPECT_EQ(await(load_plan_state(engine_)).value(), plan);
  // Reads the row past the accessor, so the accessor and the stored row are checked separately.
  EXPECT_EQ(with_store([](Store& s) { return read_plan_row(s).value(); }), std::optional(plan));
}

TEST_F(StateAccessorsTest, AFailedSponsorSaveLeavesTheEngineSponsorBook) {
  // An empty but non-null book serves as a marker: the later comparison is of pointers, so even an
  // equal book put in its place would be noticed.
  auto before = std::make_shared<const mail::SponsorBook>();
  engine_->sponsor_book.set_blocking(before);
  // A state with a text that is not UTF-8 cannot be encoded.
  proto::SponsorState state;
  state.own.emplace();
  // One byte fits the 512 limit, so from() accepts it and the failure comes only when the state is
  // encoded.
  state.own->note = proto::BoundedString<512>::from(std::string("\xFF", 1)).value();
  auto r = await(save_sponsor_state(engine_, state));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), proto::ErrorKind::StorageFailed);
  EXPECT_EQ(engine_->sponsor_book.get_blocking(), before);
  EXPECT_EQ(changed_events(), 0);

  // A stored one replaces both slots.
  proto::SponsorState ok;
  ok.own.emplace();
  ASSERT_TRUE(await(save_sponsor_state(engine_, ok)).has_value());
  // With no sponsor key and no grants there is no book, so the marker gives way to null; the own
  // record without a grant gives a non-null, empty set.
  EXPECT_EQ(engine_->sponsor_book.get_blocking(), nullptr);
  ASSERT_NE(engine_->own_grants.get_blocking(), nullptr);
  EXPECT_TRUE(engine_->own_grants.get_blocking()->grants.empty());
  EXPECT_EQ(await(load_sponsor_state(engine_)).value(), ok);
}

}  // namespace
}  // namespace vantrel::api::records
