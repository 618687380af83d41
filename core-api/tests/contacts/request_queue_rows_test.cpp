/*
 * Runs the jobs that queue contact frames, acceptances and introductions against a live session's
 * engine, then lists what is pending. The listing decides whether a waiting request may expire, so
 * the last test builds requests and queue rows together and checks both the store's answer and the
 * state in memory. Each test unlocks its own account in the shared world, which keeps the rows of
 * one out of the listing of another.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../session/shared_world.hpp"
#include "vantrel/api/contacts/contacts_ops.hpp"
#include "vantrel/api/contacts/request_queue.hpp"
#include "vantrel/api/contacts/request_record.hpp"
#include "vantrel/api/requests/intake_jobs.hpp"
#include "vantrel/api/requests/request_sealing.hpp"
#include "vantrel/api/requests/request_status.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {
namespace {

testing::SessionWorld& queue_world() { return shared_session_world(); }

// The byte changes only the payload, so two frames made here agree in user, key and times yet
// compare unequal. That lets a test tell which of two rows survived.
proto::PendingContactFrame frame_of(std::uint8_t byte) {
  proto::PendingContactFrame f;
  f.user_id = *proto::AddressText::from("bob.abcd-efgh-jkmn");
  f.peer_key[0] = 1;
  f.payload = *decltype(f.payload)::from(proto::Bytes{byte, byte});
  f.queued_at = 10;
  f.expires_at = 20;
  return f;
}

TEST(RequestQueueJobsTest, AFrameQueuedTwiceLeavesTheSecondAndFramesComeFirst) {
  auto account = queue_world().unlock("queue-rows");
  auto session = queue_world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  const auto engine = session_engine(**session);
  // A fresh account lists nothing, so the two sends counted below can only come from this test.
  auto none = queue_world().run(pending_contact_sends_job(engine));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(queue_world().run(contact_frame_queue_job(engine, frame_of(1))));
  ASSERT_TRUE(queue_world().run(contact_frame_queue_job(engine, frame_of(2))));
  proto::PendingAcceptance acceptance;
  acceptance.user_id = *proto::AddressText::from("carol.0123-4567-89ab");
  ASSERT_TRUE(queue_world().run(contact_acceptance_queue_job(engine, acceptance)));
  auto sends = queue_world().run(pending_contact_sends_job(engine));
  ASSERT_TRUE(sends);
  ASSERT_EQ(sends->size(), 2u);
  // std::get throws when the variant holds the other type, so these two lines check the order as
  // well as the content.
  EXPECT_EQ(std::get<proto::PendingContactFrame>((*sends)[0]), frame_of(2));
  EXPECT_EQ(std::get<proto::PendingAcceptance>((*sends)[1]), acceptance);
  queue_world().stop(*session);
}

TEST(RequestQueueJobsTest, AnIntroductionForAnOverlongAddressIsNotQueued) {
  auto layer = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {layer});
  auto account = queue_world().unlock("queue-intro");
  auto session = queue_world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  // 16 two-byte characters: 32 bytes of handle, 48 bytes of text.
  proto::UserAddress address = *proto::parse_user_address("bob.abcd-efgh-jkmn");
  address.handle.clear();
  for (int i = 0; i < 16; ++i) address.handle += "\xC3\xA9";
  // This byte brings the handle to 33; with the dot and the 14 characters of "abcd-efgh-jkmn" the
  // text is 48 bytes, one above the 47 asserted next.
  address.handle += "a";
  ASSERT_GT(proto::fmt_user_address(address).size(), 47u);
  // The task gives the caller no error to check, so the refusal is visible only as a log event.
  queue_world().run(queue_introduction_task((*session)->contacts_state, address, {}));
  EXPECT_EQ(layer->named("introduction_not_queued").size(), 1u);
  // Takes the capture layer out again, so that later tests do not log into it.
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Warn), {});
  queue_world().stop(*session);
}

// The step after a user's frames were given up: only a user with nothing pending at all (no
// frame to any device, no acceptance) has its waiting request expired.
TEST(RequestQueueJobsTest, AWaitingRequestExpiresOnlyWithNothingPendingForItsUser) {
  auto account = queue_world().unlock("queue-expiry");
  auto session = queue_world().start(account);
  ASSERT_TRUE(session) << proto::error_code(session.error());
  const auto engine = session_engine(**session);
  ContactsState& state = *(*session)->contacts_state;
  constexpr std::string_view kFrame = "bob.abcd-efgh-jkmn";     // a frame to its second device
  constexpr std::string_view kAccept = "carol.0123-4567-89ab";  // an acceptance owed to it
  constexpr std::string_view kNothing = "dora.abcd-efgh-jkmn";  // nothing left
  for (auto user : {kFrame, kAccept, kNothing}) {
    // Puts a waiting request for each user into the store, with no devices and time 100.
    auto r = queue_world().run(requests::record_sent_job(mail::engine_job_context(engine),
                                                         std::string(user), {}, 100, std::nullopt));
    ASSERT_TRUE(r.outcome);
    // The job only hands back views of the record; installing them brings the session's memory in
    // line with the store.
    install_request_views(state, std::move(r.outcome->views));
  }
  // Nothing queued at all: the listing is empty and the update expires the request.
  auto none = queue_world().run(pending_contact_sends_job(engine));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Expires this request before the table runs, so that its row there covers a second call on a
  // request already expired.
  auto expired =
      queue_world().run(requests::expire_unless_pending(*session, std::string(kNothing)));
  ASSERT_TRUE(expired);
  EXPECT_TRUE(*expired);
  auto frame = frame_of(3);
  // The id is built from the same user and device 2. The address that frame_of sets is already
  // kFrame's.
  frame.exchange_id = requests::contact_frame_id(kFrame, proto::DeviceId{0x02});
  // frame_of gives an expiry of 20; the maximum keeps this frame from running out at whatever time
  // the steps below take place.
  frame.expires_at = UINT64_MAX;
  ASSERT_TRUE(queue_world().run(contact_frame_queue_job(engine, frame)));
  proto::PendingAcceptance acceptance;
  acceptance.user_id = *proto::AddressText::from(std::string(kAccept));
  ASSERT_TRUE(queue_world().run(contact_acceptance_queue_job(engine, acceptance)));
  auto sends = queue_world().run(pending_contact_sends_job(engine));
  ASSERT_TRUE(sends);
  struct Case {
    std::string_view user;
    bool pending;
    std::uint8_t after;  // the request's state once the step ran
  };
  // State 1 is waiting and 4 is expired. The first two users are kept by a frame and by an
  // acceptance; the third has nothing pending but stays at 4 from the call above.
  const Case cases[] = {{kFrame, true, 1}, {kAccept, true, 1}, {kNothing, false, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(has_pending_send(*sends, c.user), c.pending);
    auto changed =
        queue_world().run(requests::expire_unless_pending(*session, std::string(c.user)));
    ASSERT_TRUE(changed);
    // The result tells whether this call changed the request, not whether the request is expired:
    // kNothing answers false here although its state is 4.
    EXPECT_FALSE(*changed);  // kept waiting, or already expired
    EXPECT_EQ(contacts_ops_of(**session).request_state_of(std::string(c.user)), c.after);
  }
  queue_world().stop(*session);
}

}  // namespace
}  // namespace vantrel::api
