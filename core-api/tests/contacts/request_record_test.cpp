/*
 * Checks the stored record of contact requests, job by job, and how its views reach memory. The
 * record holds outgoing requests, incoming ones, invite values and seen ids in a single row, which
 * every job loads and decodes before it answers. Jobs return a result together with fresh views,
 * and install_request_views copies such views into ContactsState. The first tests work on the
 * fixture's store with times passed in by hand; the last two need no store at all.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../records/records_fixture.hpp"
#include "vantrel/api/contacts/request_record.hpp"

namespace vantrel::api {
namespace {

using proto::RequestStatus;
using records::testing::is_malformed;

constexpr std::string_view kUser = "bob.abcd-efgh-jkmn";
// Large enough that taking 31 days and a second off it, 10'000'000 - 2'678'401, stays above zero
// in unsigned arithmetic.
constexpr std::uint64_t kRecordNow = 10'000'000;

// Builds the same device for the same n, so a second call can serve as the expected value. The
// secret is filled with 0x80 + n: 0x81 for device 1, 0x82 for device 2.
proto::RequestDevice device(std::uint8_t n) {
  proto::RequestDevice d;
  d.device_id[0] = n;
  d.answer_tag[0] = n;
  std::array<std::uint8_t, 32> secret{};
  secret.fill(static_cast<std::uint8_t>(0x80 + n));
  d.request_secret = proto::WipedArray<32>(std::span<const std::uint8_t, 32>(secret));
  return d;
}

// Only the sending device varies, since that is what an incoming request is matched on against the
// devices of our own request.
proto::IncomingContactRequest incoming_from(std::uint8_t device_byte) {
  proto::IncomingContactRequest r;
  r.handshake.sender_device[0] = device_byte;
  r.handshake.sent_at = 77;
  r.value[0] = 5;
  r.number = 9;
  return r;
}

// Writes n into the first four bytes, lowest first: 99'999 is 0x1869F and gives 9F 86 01 00, then
// zeros. Different numbers therefore give different ids.
proto::Id16 id_of(std::uint32_t n) {
  proto::Id16 id{};
  for (int i = 0; i < 4; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

class RequestRecordTest : public records::testing::RecordStoreTest {
 protected:
  // Loads the row anew on each call, so it shows what was written and not what a job returned. A
  // load failure is reported with EXPECT, because ASSERT cannot be used in a function that returns
  // a value, and yields an empty record.
  proto::NetworkContactRequests stored() {
    auto r = load_network_contact_requests(st());
    EXPECT_TRUE(r);
    return r ? std::move(*r) : proto::NetworkContactRequests{};
  }
  // Records a request for kUser. A failed ASSERT in here leaves only this helper; the calling test
  // goes on.
  void sent(std::vector<proto::RequestDevice> devices, std::uint64_t at = 100,
            std::optional<proto::WipedArray<32>> invite = std::nullopt) {
    ASSERT_TRUE(record_sent_request(st(), kUser, std::move(devices), at, std::move(invite)));
  }
};

// Even jobs that only look something up write the row when it is absent, and none of them may add
// an entry for an unknown user while doing so.
TEST_F(RequestRecordTest, AnEmptyStoreGivesNoneAndEveryJobWritesTheRow) {
  struct Case {
    std::string name;
    std::function<bool(store::Store&)> job;  // true when the job answered none / false
  };
  const std::vector<Case> cases = {
      {"forget", [](store::Store& s) { return forget_contact_requests(s, kUser).has_value(); }},
      {"find secret",
       [](store::Store& s) {
         // Two things are checked in this form: the job itself succeeded, and its answer was empty
         // or false.
         auto r = find_request_secret(s, kUser, proto::DeviceId{1});
         return r && !r->result;
       }},
      {"devices",
       [](store::Store& s) {
         auto r = outgoing_request_devices(s, kUser);
         return r && !r->result;
       }},
      {"incoming",
       [](store::Store& s) {
         auto r = pending_incoming_request(s, kUser);
         return r && !r->result;
       }},
      {"status",
       [](store::Store& s) {
         auto r = set_outgoing_request_status(s, kUser, {}, RequestStatus::Delivered, 5);
         return r && !r->result;
       }},
      {"seen",
       [](store::Store& s) {
         auto r = request_id_seen(s, id_of(1));
         return r && !r->result;
       }},
      {"finish", [](store::Store& s) { return finish_contact_requests(s, kUser).has_value(); }},
      {"refresh", [](store::Store& s) { return refresh_contact_request_views(s).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Renews the store by hand, so that each job meets one without the row. With a shared store,
    // only the first job would prove that it writes it. The framework's own TearDown then pairs
    // with the last SetUp.
    TearDown();
    SetUp();
    ASSERT_FALSE(raw(proto::kNetworkContactRequestsRowByte));
    EXPECT_TRUE(c.job(st()));
    const auto row = raw(proto::kNetworkContactRequestsRowByte);
    ASSERT_TRUE(row);
    // The same bytes for every job, so setting a status for an unknown user has not created an
    // entry.
    EXPECT_EQ(*row, (proto::Bytes{0, 0, 0, 0, 0}));
  }
}

// A status changes when it differs from the new one and the allowed list either is empty or
// contains it. A refused change is still a successful call: the result is false, and status and
// time stay.
TEST_F(RequestRecordTest, StatusChangesFollowTheAllowedList) {
  struct Case {
    std::string name;
    RequestStatus start;
    std::vector<RequestStatus> allowed;
    RequestStatus next;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"empty allowed list changes another status",
       RequestStatus::Waiting,
       {},
       RequestStatus::Failed,
       true},
      {"the same status changes nothing",
       RequestStatus::Waiting,
       {},
       RequestStatus::Waiting,
       false},
      {"waiting becomes delivered",
       RequestStatus::Waiting,
       {RequestStatus::Waiting},
       RequestStatus::Delivered,
       true},
      {"delivered stays under allowed waiting",
       RequestStatus::Delivered,
       {RequestStatus::Waiting},
       RequestStatus::Expired,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Recording again puts the entry back to Waiting, whatever the previous case left there.
    sent({device(1)}, 100);
    if (c.start != RequestStatus::Waiting) {
      // Time 150 lies between the send and the change under test. In the last case the entry is
      // Delivered at 150, the change to Expired at 200 is refused, and the time must still read
      // 150.
      ASSERT_TRUE(set_outgoing_request_status(st(), kUser, {}, c.start, 150));
    }
    const std::uint64_t before = stored().outgoing.at(std::string(kUser)).status_at;
    auto r = set_outgoing_request_status(st(), kUser, c.allowed, c.next, 200);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, c.changed);
    const auto entry = stored().outgoing.at(std::string(kUser));
    EXPECT_EQ(entry.request_status(), c.changed ? c.next : c.start);
    EXPECT_EQ(entry.status_at, c.changed ? 200 : before);
    // The views come back even when nothing changed, and must agree with the stored entry.
    EXPECT_EQ(r->views.status_by_user.at(std::string(kUser)),
              static_cast<std::uint8_t>(entry.request_status()));
  }
}

// The arguments are the id, the time it was seen and the current time. Entries more than 31 days
// (2'678'400 seconds) older than the current time go, and beyond 4'096 entries the oldest goes.
TEST_F(RequestRecordTest, SeenIdsKeepTheirTimeAndArePrunedByAgeAndCount) {
  ASSERT_TRUE(note_request_seen(st(), id_of(1), kRecordNow - 10, kRecordNow));
  // Noting a known id again neither adds an entry nor moves its time, so a repeated request cannot
  // prolong its own entry.
  ASSERT_TRUE(note_request_seen(st(), id_of(1), kRecordNow - 5, kRecordNow));
  ASSERT_EQ(stored().seen.size(), 1u);
  EXPECT_EQ(stored().seen[0].at, kRecordNow - 10);
  EXPECT_TRUE(request_id_seen(st(), id_of(1))->result);
  // 31 days and a second: dropped by its own call; the old entry still pruned later.
  ASSERT_TRUE(note_request_seen(st(), id_of(2), kRecordNow - 2'678'401, kRecordNow));
  EXPECT_FALSE(request_id_seen(st(), id_of(2))->result);
  // Its time stays kRecordNow - 10: an entry exactly at the cut-off stays, a second later it goes.
  ASSERT_TRUE(note_request_seen(st(), id_of(1), kRecordNow, kRecordNow - 10 + 2'678'400));
  EXPECT_TRUE(request_id_seen(st(), id_of(1))->result);
  // The cut-off is now 12'678'391 - 2'678'400 = 9'999'991, one above the entry's 9'999'990. Had
  // the call before refreshed the time to 10'000'000, the id would still be here.
  ASSERT_TRUE(note_request_seen(st(), id_of(3), kRecordNow + 1, kRecordNow - 9 + 2'678'400));
  EXPECT_FALSE(request_id_seen(st(), id_of(1))->result);

  // Saved as a whole, this replaces the entries above with a full list: ids 100 to 4'195 at rising
  // times.
  proto::NetworkContactRequests full;
  for (std::uint32_t i = 0; i < 4'096; ++i)
    full.seen.push_back({id_of(100 + i), kRecordNow + 1 + i});
  ASSERT_TRUE(save_network_contact_requests(st(), full));
  // The 4'097th entry. All times lie within the last 5'000 seconds, so age removes nothing and the
  // count limit alone drops id 100.
  ASSERT_TRUE(note_request_seen(st(), id_of(99'999), kRecordNow + 5'000, kRecordNow + 5'000));
  const auto seen = stored().seen;
  ASSERT_EQ(seen.size(), 4'096u);
  EXPECT_EQ(seen.front().request_id, id_of(101));  // the smallest time went
  EXPECT_TRUE(std::ranges::is_sorted(seen, {}, &proto::SeenRequest::at));
}

// One record is carried through its whole life, so the steps depend on each other and on their
// order.
TEST_F(RequestRecordTest, SentFailedIncomingFinishAndForget) {
  std::array<std::uint8_t, 32> invite{};
  invite.fill(3);
  sent({device(1), device(2)}, 100,
       proto::WipedArray<32>(std::span<const std::uint8_t, 32>(invite)));
  {
    auto r = find_request_secret(st(), kUser, device(2).device_id);
    ASSERT_TRUE(r && r->result);
    EXPECT_EQ(*r->result, device(2).request_secret);
    // One open tag for each device that the waiting request was sealed to.
    EXPECT_EQ(r->views.open_answer_tags.size(), 2u);
  }
  // A later request without an invite removes the old value.
  sent({device(1)}, 110);
  EXPECT_FALSE(stored().invite_values.contains(std::string(kUser)));
  sent({device(1)}, 120, proto::WipedArray<32>(std::span<const std::uint8_t, 32>(invite)));

  // Crossing answers the secret of the copy sealed to the sending device.
  EXPECT_EQ(store_incoming_request(st(), kUser, incoming_from(1))->result,
            std::optional(device(1).request_secret));
  // Device 7 got no copy of our request, so there is no secret to answer. The incoming request is
  // stored all the same and replaces the one from device 1, as the next line shows.
  EXPECT_FALSE(store_incoming_request(st(), kUser, incoming_from(7))->result);
  EXPECT_EQ(pending_incoming_request(st(), kUser)->result, incoming_from(7));
  // A request recorded while the user's own waits tells so (it arrived while ours was made).
  EXPECT_TRUE(record_sent_request(st(), kUser, {device(1)}, 121, std::nullopt)->result);
  // No request from this user is waiting, hence false. The empty device list is accepted.
  EXPECT_FALSE(record_sent_request(st(), "nobody.abcd-efgh-jkmn", {}, 121, std::nullopt)->result);

  auto failed = record_failed_request(st(), kUser, 130);
  ASSERT_TRUE(failed);
  // Failing the request drops its devices and with them their tags. The "nobody" entry has no
  // devices either, so no tag is left in the views.
  EXPECT_TRUE(failed->views.open_answer_tags.empty());
  EXPECT_EQ(failed->views.status_by_user.at(std::string(kUser)), 3);
  const auto entry = stored().outgoing.at(std::string(kUser));
  EXPECT_TRUE(entry.devices.empty());
  EXPECT_EQ(entry.status_at, 130u);
  EXPECT_FALSE(find_request_secret(st(), kUser, device(1).device_id)->result);
  // A request that is no longer open crosses nothing.
  sent({device(1)}, 125, proto::WipedArray<32>(std::span<const std::uint8_t, 32>(invite)));
  ASSERT_TRUE(set_outgoing_request_status(st(), kUser, {}, RequestStatus::Expired, 126));
  // This also stores an incoming request again, which gives the finish step below something to
  // remove.
  EXPECT_FALSE(store_incoming_request(st(), kUser, incoming_from(1))->result);

  auto finished = finish_contact_requests(st(), kUser);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->result, std::optional(proto::WipedArray<32>(invite)));
  EXPECT_FALSE(stored().outgoing.contains(std::string(kUser)));
  EXPECT_FALSE(stored().incoming.contains(std::string(kUser)));
  // Finishing hands out the invite value but keeps the stored one, while both requests are gone.
  // Forgetting removes the value as well.
  EXPECT_TRUE(stored().invite_values.contains(std::string(kUser)));
  ASSERT_TRUE(forget_contact_requests(st(), kUser));
  EXPECT_FALSE(stored().invite_values.contains(std::string(kUser)));
}

// Tries one job that changes the record and one that only asks. Both must pass on the decoding
// error and leave the bytes alone; going on with an empty record would overwrite what the row
// holds.
TEST_F(RequestRecordTest, ARowThatDoesNotDecodeFailsEveryJobAndStays) {
  const proto::Bytes junk{0, 1, 0xFF};
  put_raw(proto::kNetworkContactRequestsRowByte, junk);
  const auto r = record_failed_request(st(), kUser, 5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_malformed(r.error(), "network contact requests"));
  const auto seen = request_id_seen(st(), id_of(1));
  ASSERT_FALSE(seen);
  EXPECT_TRUE(is_malformed(seen.error(), "network contact requests"));
  EXPECT_EQ(raw(proto::kNetworkContactRequestsRowByte), junk);
}

TEST(RequestRecordViewsTest, InstallingReplacesStatusesAndTags) {
  ContactsState state(nullptr, std::nullopt);
  // Absent from the views, so installing must drop it: the views replace the whole map and are not
  // merged into it.
  state.requests.emplace("old.user", static_cast<std::uint8_t>(RequestStatus::Failed));
  RequestViews views;
  views.status_by_user.emplace(std::string(kUser), 1);
  std::array<std::uint8_t, 32> tag{};
  tag[0] = 4;
  views.open_answer_tags.emplace_back(tag, std::string(kUser));
  install_request_views(state, views);
  EXPECT_EQ(state.requests, views.status_by_user);
  ASSERT_EQ(state.answer_tags.size(), 1u);
  // The views list tags as pairs, whereas the state keys them by tag, so an answer's tag leads
  // straight to its user.
  EXPECT_EQ(state.answer_tags.at(tag), kUser);
}

// A request being sent is held in memory only until its record is written: a view read from the
// store before that (the send's own first read among them) leaves it Sending; a status the store
// recorded at or after the send's start replaces it.
TEST(RequestRecordViewsTest, ARequestBeingSentStaysSendingUntilTheStoreRecordsItsOutcome) {
  constexpr auto kSending = static_cast<std::uint8_t>(RequestStatus::Sending);
  constexpr auto kWaiting = static_cast<std::uint8_t>(RequestStatus::Waiting);
  constexpr auto kFailed = static_cast<std::uint8_t>(RequestStatus::Failed);
  const std::string user(kUser);
  struct Case {
    const char* name;
    std::optional<std::pair<std::uint8_t, std::uint64_t>> stored;  // status and time in the view
    std::uint8_t expected;
  };
  // Each view is weighed against a send started at 100. A failure at 90 is older and leaves the
  // entry Sending; 100 and 101 are not older and replace it, so an equal time counts as this
  // send's outcome.
  const Case cases[] = {
      {"not in the store yet", std::nullopt, kSending},
      {"an earlier failure of the same address", std::pair{kFailed, std::uint64_t{90}}, kSending},
      {"recorded as sent by this send", std::pair{kWaiting, std::uint64_t{100}}, kWaiting},
      {"recorded as failed after it started", std::pair{kFailed, std::uint64_t{101}}, kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContactsState state(nullptr, std::nullopt);
    state.requests.emplace(user, kSending);
    state.request_times.emplace(user, 100);
    state.requests.emplace("other.user", kFailed);
    RequestViews views;
    if (c.stored) {
      views.status_by_user.emplace(user, c.stored->first);
      views.status_at_by_user.emplace(user, c.stored->second);
    }
    install_request_views(state, views);
    EXPECT_EQ(state.requests.at(user), c.expected);
    // The first case has no stored value, but it expects kSending, so the conditional never
    // reaches the empty optional.
    EXPECT_EQ(state.request_times.at(user), c.expected == kSending ? 100u : c.stored->second);
    EXPECT_FALSE(state.requests.contains("other.user"));  // what is not being sent is replaced
  }
}

}  // namespace
}  // namespace vantrel::api
