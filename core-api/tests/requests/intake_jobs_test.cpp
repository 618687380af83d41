/*
 * Runs the store jobs behind contact requests against a record store and checks three things: the
 * result of a job, the views returned with it and the record left behind. SetUp moves the
 * fixture's store into a shared context, and the jobs are all given that context. A job is run to
 * its end before the test takes the store lock to look at what was written. Steps within a test
 * build on the record left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/records_fixture.hpp"
#include "vantrel/api/requests/intake_jobs.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/pending_frames.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::requests {
namespace {

using proto::Id16;
using proto::IncomingContactRequest;
using proto::NetworkContactRequests;
using proto::RequestDevice;
using proto::RequestStatus;

// Stands still at 1,700,000,000 seconds, given in milliseconds, so a job that reads the clock gets
// the same answer on each run. The times the tests compare are passed to the jobs as arguments.
class IntakeClock final : public proto::Clock {
 public:
  std::string debug() const override { return "fixed"; }
  std::uint64_t now_unix_millis() const override { return 1'700'000'000'000; }
  proto::ClockDuration elapsed() const override { return {}; }
};

const proto::DeviceId kOwnDevice = {0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const std::string kBen = "ben@example.test";
const std::string kCy = "cy@example.test";

// Derives the bytes of each field from n, so that a mixed-up device or field shows in a
// comparison. device(2) has an id of 0x02 bytes, a tag of 0x82 bytes and a secret of 0x42 bytes.
// Keep n below 0x40, or the set bits can make two devices share a secret.
RequestDevice device(std::uint8_t n) {
  RequestDevice d;
  d.device_id.fill(n);
  d.answer_tag.fill(static_cast<std::uint8_t>(0x80 | n));
  d.request_secret.bytes.fill(static_cast<std::uint8_t>(0x40 | n));
  return d;
}

// The store behind the store-job frame, as the session runs it.
class RequestIntakeTest : public records::testing::RecordStoreTest {
 protected:
  void SetUp() override {
    RecordStoreTest::SetUp();
    auto state = mail::open_mail_state(st(), std::nullopt);
    ASSERT_TRUE(state);
    ctx_.mail_state = std::make_shared<mail::MailStateLock>(std::move(*state));
    // The context becomes the owner of the store from here on, and the lock is the way to reach
    // it. The mail state is opened above, while the fixture still holds the store.
    ctx_.store = std::make_shared<mail::StoreLock>(std::move(*store_));
    store_.reset();
    ctx_.own_device = kOwnDevice;
    ctx_.clock = std::make_shared<IntakeClock>();
  }
  // For jobs that must succeed: it unwraps the outcome and hands back what the job returned. A
  // test that expects a failed job calls block_on itself and inspects the outcome.
  template <class A>
  auto run(A awaitable) {
    auto r = rt::block_on(runtime_.handle(), std::move(awaitable));
    EXPECT_TRUE(r.outcome) << "job failed";
    return std::move(*r.outcome);
  }
  // Loads a fresh copy of the record after a job has ended. The guard lives no longer than this
  // call, so the store is free again for the next job.
  NetworkContactRequests stored() {
    auto guard = ctx_.store->lock_blocking();
    auto r = load_network_contact_requests(*guard);
    EXPECT_TRUE(r);
    return r ? std::move(*r) : NetworkContactRequests{};
  }
  // Looks at the raw row because a loaded record cannot tell a missing row from an empty one. A
  // failed read also counts as not present.
  bool row_present() {
    auto guard = ctx_.store->lock_blocking();
    auto r = mail::read_raw_row(*guard, mail::app_state_row(proto::kNetworkContactRequestsRowByte));
    return r && r->has_value();
  }

  StoreJobContext ctx_;
  rt::Runtime runtime_{rt::workers(2)};
};

TEST_F(RequestIntakeTest, AMissingRowIsTheEmptyRecordAndEveryJobWritesIt) {
  EXPECT_FALSE(row_present());
  // This job merely asks a question, yet the row exists afterwards: lookups write the record back
  // as well.
  EXPECT_FALSE(run(history_contains_job(ctx_, Id16{})).result);
  EXPECT_TRUE(row_present());
  EXPECT_EQ(run(request_secret_job(ctx_, kBen, proto::DeviceId{})).result, std::nullopt);
  EXPECT_EQ(run(pending_entry_job(ctx_, kBen)).result, std::nullopt);
  // An empty list of allowed states sets no limit on the move, so the false result comes from
  // there being no request to kBen.
  auto status = run(set_status_job(ctx_, kBen, {}, RequestStatus::Delivered, 5));
  EXPECT_FALSE(status.result);
  EXPECT_EQ(status.views, RequestViews{});
  EXPECT_EQ(stored(), NetworkContactRequests{});
}

TEST_F(RequestIntakeTest, SentRequestSecretsStatusesAndViews) {
  auto sent = run(record_sent_job(ctx_, kBen, {device(1), device(2)}, 100, std::nullopt));
  EXPECT_EQ(sent.views.status_by_user.at(kBen), static_cast<std::uint8_t>(RequestStatus::Waiting));
  ASSERT_EQ(sent.views.open_answer_tags.size(), 2u);
  EXPECT_EQ(sent.views.open_answer_tags[1].first, device(2).answer_tag);

  auto secret = run(request_secret_job(ctx_, kBen, device(2).device_id)).result;
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, device(2).request_secret);
  // The contact has an open request, but device 3 was not among the devices it was recorded with.
  EXPECT_EQ(run(request_secret_job(ctx_, kBen, device(3).device_id)).result, std::nullopt);

  // waiting -> delivered on delivery; a delivered request is not expired by the expiry check.
  struct Step {
    std::vector<RequestStatus> allowed;
    RequestStatus to;
    bool moved;
    RequestStatus now;
  };
  // The steps share one record, so each starts from the state the last one left. Waiting becomes
  // Delivered; Expired is then refused because the state is no longer Waiting. With no limit
  // given, Delivered onto Delivered counts as no move, while Delivered to Expired goes through.
  const Step steps[] = {
      {{RequestStatus::Waiting}, RequestStatus::Delivered, true, RequestStatus::Delivered},
      {{RequestStatus::Waiting}, RequestStatus::Expired, false, RequestStatus::Delivered},
      {{}, RequestStatus::Delivered, false, RequestStatus::Delivered},
      {{}, RequestStatus::Expired, true, RequestStatus::Expired},
  };
  // Raised before each call, so the steps run at 201 to 204. The last one moves the state, which
  // is why status_at reads 204 below.
  std::uint64_t t = 200;
  for (const auto& s : steps) {
    auto r = run(set_status_job(ctx_, kBen, s.allowed, s.to, ++t));
    EXPECT_EQ(r.result, s.moved);
    EXPECT_EQ(r.views.status_by_user.at(kBen), static_cast<std::uint8_t>(s.now));
  }
  // An expired request's answer tags leave the key list; its state stays in the index.
  auto views = run(refresh_views_job(ctx_)).views;
  EXPECT_TRUE(views.open_answer_tags.empty());
  // The index holds the status as a number; 4 is Expired, the state left by the last step.
  EXPECT_EQ(views.status_by_user.at(kBen), 4);
  EXPECT_EQ(stored().outgoing.at(kBen).status_at, 204u);

  // A failed request keeps no secrets.
  run(record_failed_job(ctx_, kBen, 300));
  // The outgoing entry itself stays, as at() would throw without it. With its device list emptied,
  // even device 1, which was recorded above, yields no secret.
  EXPECT_TRUE(stored().outgoing.at(kBen).devices.empty());
  EXPECT_EQ(run(request_secret_job(ctx_, kBen, device(1).device_id)).result, std::nullopt);
}

TEST_F(RequestIntakeTest, IncomingRequestsCrossingAndForgetting) {
  std::array<std::uint8_t, 32> invite{};
  invite.fill(9);
  run(record_sent_job(ctx_, kBen, {device(1)}, 100, proto::WipedArray<32>(invite)));
  IncomingContactRequest from_ben;
  from_ben.handshake.sender_device = device(1).device_id;
  from_ben.handshake.sent_at = 150;
  IncomingContactRequest from_cy;
  from_cy.handshake.sender_device = device(1).device_id;
  // Crosses our request only when it comes from a device our request was sealed to.
  EXPECT_TRUE(run(store_incoming_job(ctx_, kBen, from_ben)).result);
  EXPECT_FALSE(run(store_incoming_job(ctx_, kCy, from_cy)).result);
  from_ben.handshake.sender_device = device(5).device_id;
  EXPECT_FALSE(run(store_incoming_job(ctx_, kBen, from_ben)).result);
  // The second request from kBen replaced the first: the pending entry is the one from device 5,
  // and the two incoming entries are one for kBen and one for kCy.
  EXPECT_EQ(run(pending_entry_job(ctx_, kBen)).result, std::optional(from_ben));
  EXPECT_EQ(stored().incoming.size(), 2u);

  // Finishing keeps the invite value; forgetting removes it; forgetting a stranger changes nothing.
  run(finish_requests_job(ctx_, kBen));
  auto after = stored();
  EXPECT_FALSE(after.outgoing.contains(kBen));
  EXPECT_FALSE(after.incoming.contains(kBen));
  EXPECT_TRUE(after.invite_values.contains(kBen));
  run(forget_contact_job(ctx_, kBen));
  EXPECT_FALSE(stored().invite_values.contains(kBen));
  // The request from kCy is still stored here, so comparing whole records also shows that
  // forgetting a stranger leaves other contacts alone.
  const auto before = stored();
  const auto views = run(forget_contact_job(ctx_, "nobody@example.test")).views;
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(views, request_views_of(before));
  // A later sent request without an invite value drops the earlier one.
  run(record_sent_job(ctx_, kCy, {device(3)}, 400, proto::WipedArray<32>(invite)));
  run(record_sent_job(ctx_, kCy, {device(3)}, 401, std::nullopt));
  EXPECT_FALSE(stored().invite_values.contains(kCy));
}

TEST_F(RequestIntakeTest, ReplayedRequestIdsAreSeen) {
  Id16 id{};
  id.fill(0x33);
  EXPECT_FALSE(run(history_contains_job(ctx_, id)).result);
  run(history_add_job(ctx_, id, 1'700'000'000, 1'700'000'000));
  EXPECT_TRUE(run(history_contains_job(ctx_, id)).result);
  // Adding the same id 500 seconds later neither makes a second entry nor moves the time: one
  // entry stays, at 1,700,000,000.
  run(history_add_job(ctx_, id, 1'700'000'500, 1'700'000'500));
  const auto seen = stored().seen;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at, 1'700'000'000u);
}

TEST_F(RequestIntakeTest, AnUnreadableRecordFailsTheJobAndStaysAsItWas) {
  const proto::Bytes junk = {0, 1, 2, 3};
  {
    // The block releases the lock before the job starts. A guard still held there could leave
    // block_on waiting for good.
    auto guard = ctx_.store->lock_blocking();
    ASSERT_TRUE(mail::put_app_state(
        *guard, mail::app_state_row(proto::kNetworkContactRequestsRowByte), junk));
  }
  // Calls block_on directly because run treats a failed outcome as a test failure.
  auto r = rt::block_on(runtime_.handle(), history_add_job(ctx_, Id16{}, 1, 1));
  ASSERT_FALSE(r.outcome);
  // get gives a null pointer when the error is of another kind, so this also pins that the failure
  // is reported as a storage error.
  const auto* storage = r.outcome.error().get<mail::delivery_error::Storage>();
  ASSERT_NE(storage, nullptr);
  EXPECT_TRUE(records::testing::is_malformed(storage->error, proto::kNetworkContactRequestsLabel));
  auto guard = ctx_.store->lock_blocking();
  // Compares raw bytes. A job that took an unreadable record for an empty one and wrote it back
  // would wipe out the stored requests.
  EXPECT_EQ(mail::read_raw_row(*guard, mail::app_state_row(proto::kNetworkContactRequestsRowByte))
                .value(),
            std::optional(junk));
}

TEST_F(RequestIntakeTest, AcceptancesAreQueuedForTheRequestsTask) {
  proto::PendingAcceptance acceptance;
  acceptance.user_id = proto::AddressText::from(kBen).value();
  acceptance.exchange_id.fill(0x21);
  acceptance.queued_at = 10;
  acceptance.expires_at = 20;
  run(queue_acceptance_job(ctx_, acceptance));
  auto guard = ctx_.store->lock_blocking();
  // Acceptances have a loader of their own. A row is a pair, and the acceptance is its second
  // half.
  auto rows = mail::load_pending_acceptances(*guard);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().second, acceptance);
}

}  // namespace
}  // namespace vantrel::api::requests
