// The outgoing requests' status as the engine's delivery events move it, on a running session of
// the shared session world. The status task reads a broadcast of the test's own, so closing it
// ends the task once every event sent before was handled.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../session/shared_world.hpp"
#include "vantrel/api/contacts/contacts_ops.hpp"
#include "vantrel/api/contacts/contacts_service.hpp"
#include "vantrel/api/requests/intake_jobs.hpp"
#include "vantrel/api/requests/request_status.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/pending_frames.hpp"

namespace vantrel::api::requests {
namespace {

using proto::RequestStatus;
using DeliveredEvent = mail::engine_event::ContactFrameDelivered;
using DroppedEvent = mail::engine_event::ContactFramesDropped;

constexpr std::string_view kWaiting = "erin.abcd-efgh-jkmn";
constexpr std::string_view kStillQueued = "finn.abcd-efgh-jkmn";

testing::SessionWorld& status_world() { return shared_session_world(); }

// Runs each test on its own session. Requests are written by store jobs, status changes come from
// the task or from update_request_status, and the tests read the outcome through state_of and the
// change broadcast.
class OutgoingRequestsStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    // The account is named after the running test, so the tests don't meet each other's requests
    // in the shared world.
    account_.emplace(
        status_world().unlock(std::string("outgoing-") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    auto session = status_world().start(*account_);
    ASSERT_TRUE(session) << proto::error_code(session.error());
    session_ = *session;
    // Subscribed before the test body runs, so that drain_changes sees the changes it causes.
    changes_.emplace(session_->contacts_state->changes.subscribe());
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when there may be no session to stop.
    if (session_) status_world().stop(session_);
  }
  mail::StoreJobContext ctx() const { return mail::engine_job_context(session_engine(*session_)); }
  // Stores the request, then installs the views the job returned, because state_of reads the
  // session's contacts state. Calling it again for a delivered request sets it back to waiting,
  // and this step announces no change.
  void record_waiting(std::string_view user) {
    auto r = status_world().run(record_sent_job(ctx(), std::string(user), {}, 100, std::nullopt));
    ASSERT_TRUE(r.outcome);
    install_request_views(*session_->contacts_state, std::move(r.outcome->views));
  }
  // Leaves one pending frame for the user directly in the store. Its payload is three arbitrary
  // bytes, as only the row's presence matters here.
  void queue_frame(std::string_view user) {
    auto body =
        [user = std::string(user)](
            mail::MailState&, store::Store& store,
            const mail::StoreJobEnv&) -> std::expected<std::monostate, mail::DeliveryError> {
      proto::PendingContactFrame f;
      f.user_id = *proto::AddressText::from(user);
      f.exchange_id[0] = 5;
      f.payload = *decltype(f.payload)::from(proto::Bytes{1, 2, 3});
      // The latest possible expiry, so the row can't run out by time during the test.
      f.expires_at = UINT64_MAX;
      if (auto r = mail::queue_contact_frame_row(store, f); !r) {
        return std::unexpected(mail::DeliveryError::mail(std::move(r.error())));
      }
      return std::monostate{};
    };
    ASSERT_TRUE(status_world().run(mail::engine_job(session_engine(*session_), std::move(body))));
  }
  // Runs the status task over `events` to their end.
  void run_task(std::vector<mail::EngineEvent> events) {
    // Room for far more events than a test sends (six at most), so none is lost if the task starts
    // reading late.
    auto channel = rt::broadcast<mail::EngineEvent>(64);
    ASSERT_TRUE(channel);
    auto [sender, receiver] = std::move(*channel);
    auto task = status_world().handle().spawn(
        "status", request_status_task(std::move(receiver), std::weak_ptr<Session>(session_)));
    for (auto& e : events) ASSERT_TRUE(sender.send(std::move(e)));
    { auto closing = std::move(sender); }
    // Waiting for the task's end is what lets the caller check states right after run_task,
    // without polling.
    ASSERT_TRUE(task.join_blocking());
  }
  // Gives the status as its raw number: 1 waiting, 2 delivered, 3 failed, 4 expired.
  std::optional<std::uint8_t> state_of(std::string_view user) const {
    return contacts_ops_of(*session_).request_state_of(std::string(user));
  }
  // Empties the receiver, so each comparison covers just the changes since the previous drain.
  std::vector<ContactChange> drain_changes() {
    std::vector<ContactChange> out;
    while (auto c = changes_->try_recv()) out.push_back(std::move(*c));
    return out;
  }

  std::optional<Account> account_;
  SessionHandle session_;
  std::optional<rt::BroadcastReceiver<ContactChange>> changes_;
};

TEST_F(OutgoingRequestsStatus, DeliveryAndExpiryMoveAWaitingRequest) {
  record_waiting(kWaiting);
  record_waiting(kStillQueued);
  queue_frame(kStillQueued);
  EXPECT_EQ(state_of(kWaiting), 1);
  run_task({
      {mail::engine_event::Changed{}},                // not a request event
      {DroppedEvent{std::string(kStillQueued), {}}},  // a frame still waits: stays waiting
      {DeliveredEvent{std::string(kWaiting), {}}},    // waiting -> delivered
      {DeliveredEvent{std::string(kWaiting), {}}},    // already delivered: nothing
      {DroppedEvent{std::string(kWaiting), {}}},      // delivered is not waiting: nothing
      {DroppedEvent{"nobody.abcd-efgh-jkmn", {}}},    // no request: nothing
  });
  EXPECT_EQ(state_of(kWaiting), 2);
  EXPECT_EQ(state_of(kStillQueued), 1);
  // Six events give a single change: the ones that move nothing must not be announced either.
  EXPECT_EQ(drain_changes(),
            (std::vector<ContactChange>{{1, std::string(kWaiting), 2, std::nullopt}}));

  // Once nothing of it is pending, the dropped frames expire the request.
  record_waiting(kWaiting);
  // The same kind of event left the other request waiting above; here no frame was queued for the
  // user, so the request expires.
  run_task({{DroppedEvent{std::string(kWaiting), {}}}});
  EXPECT_EQ(state_of(kWaiting), 4);
  EXPECT_EQ(drain_changes(),
            (std::vector<ContactChange>{{1, std::string(kWaiting), 4, std::nullopt}}));
}

TEST_F(OutgoingRequestsStatus, UpdateKeepsTheAllowedList) {
  record_waiting(kWaiting);
  // The contacts overview lists the request with its recorded time.
  const auto overview =
      session_contacts_service(session_)->contacts_overview(session_now_secs(*session_));
  EXPECT_EQ(overview.outgoing, (std::vector<ipc::OutgoingRequestView>{
                                   {std::string(kWaiting), 100, ipc::OutgoingStatus::Waiting}}));
  struct Case {
    std::vector<RequestStatus> allowed;
    RequestStatus to;
    bool changed;
    std::uint8_t after;
  };
  // The cases share one request and build on each other: it stays at 1 twice, the empty list lets
  // it move to 3, and the last case is refused because Failed is not Waiting. Reordering them
  // changes the expected values.
  const Case cases[] = {
      {{RequestStatus::Delivered}, RequestStatus::Expired, false, 1},  // waiting not allowed
      {{RequestStatus::Waiting}, RequestStatus::Waiting, false, 1},    // the same status
      {{}, RequestStatus::Failed, true, 3},                            // any status
      {{RequestStatus::Waiting}, RequestStatus::Delivered, false, 3},
  };
  for (const auto& c : cases) {
    auto r =
        status_world().run(update_request_status(session_, std::string(kWaiting), c.allowed, c.to));
    // A refused update is still a successful call; it returns false rather than an error, so the
    // two are checked separately.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.changed);
    EXPECT_EQ(state_of(kWaiting), c.after);
  }
  EXPECT_EQ(drain_changes(),
            (std::vector<ContactChange>{{1, std::string(kWaiting), 3, std::nullopt}}));
}

}  // namespace
}  // namespace vantrel::api::requests
