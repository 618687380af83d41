/*
 * Checks the list of seen request ids and the views derived from stored outgoing requests. The
 * history tests pass a plain vector through request_history_note, which takes an id, the time it
 * was seen and the current time, and leaves the vector pruned, sorted by time and bounded. Both
 * times are arguments, so no result depends on the real clock. The last test fills a record by
 * hand and reads back what request_views_of makes of it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vantrel/api/requests/intake_jobs.hpp"

namespace vantrel::api::requests {
namespace {

using proto::Id16;
using proto::RequestDevice;
using proto::RequestStatus;
using proto::SeenRequest;
constexpr std::size_t kHistoryMax = proto::kSeenRequestsMax;
constexpr std::uint64_t kHistoryMaxAge = proto::kSeenRequestsMaxAge;

bool request_history_contains(const std::vector<SeenRequest>& history, const Id16& id) {
  for (const auto& e : history) {
    if (e.request_id == id) return true;
  }
  return false;
}

constexpr std::uint64_t kNow = 1'700'000'000;

// Puts n into the first four bytes, lowest byte first, so different numbers give different ids:
// 999'999 is 0x0F423F and becomes 3F 42 0F 00. The fixed last byte keeps id_of(0) from being all
// zeros.
Id16 id_of(std::uint32_t n) {
  Id16 id{};
  for (int i = 0; i < 4; ++i)
    id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  id[15] = 0x5A;
  return id;
}

TEST(RequestHistoryTest, AnIdAddedTwiceStaysOnceWithItsFirstTime) {
  std::vector<SeenRequest> history;
  request_history_note(history, id_of(1), kNow - 100, kNow);
  request_history_note(history, id_of(2), kNow - 50, kNow);
  // Noted again later with a newer time: not refreshed, and the list is still pruned and sorted.
  request_history_note(history, id_of(1), kNow, kNow + 10);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0], (SeenRequest{id_of(1), kNow - 100}));
  EXPECT_EQ(history[1], (SeenRequest{id_of(2), kNow - 50}));
  // Its first time still makes it expire 31 days after it was first seen.
  request_history_note(history, id_of(1), kNow + kHistoryMaxAge, kNow - 100 + kHistoryMaxAge + 1);
  // The cut-off is now kNow - 99, so id 1 at kNow - 100 is one second too old and id 2 at kNow -
  // 50 stays. The duplicate has to be recognised before the pruning, or id 1 would come back with
  // its new time and the size would be 2.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].request_id, id_of(2));
}

TEST(RequestHistoryTest, PastTheBoundTheOldestGo) {
  std::vector<SeenRequest> history;
  for (std::uint32_t i = 0; i < kHistoryMax; ++i) {
    // The times rise by one second from kNow - kHistoryMax to kNow - 1, which makes id 0 the
    // single oldest entry.
    request_history_note(history, id_of(i), kNow - kHistoryMax + i, kNow);
  }
  ASSERT_EQ(history.size(), kHistoryMax);
  request_history_note(history, id_of(999'999), kNow, kNow);
  ASSERT_EQ(history.size(), kHistoryMax);
  EXPECT_FALSE(request_history_contains(history, id_of(0)));
  EXPECT_TRUE(request_history_contains(history, id_of(1)));
  EXPECT_EQ(history.back().request_id, id_of(999'999));
}

TEST(RequestHistoryTest, AgeCutOffSortAndEqualTimes) {
  struct Case {
    const char* name;
    std::uint64_t time;
    std::uint64_t now;
    bool kept;
  };
  // In the third case an unsigned 1'000 minus the maximum age would wrap to a huge cut-off and
  // drop the entry.
  const Case cases[] = {
      {"older than 31 days: appended and pruned at once", kNow - kHistoryMaxAge - 1, kNow, false},
      {"exactly at the cut-off stays", kNow - kHistoryMaxAge, kNow, true},
      {"now below 31 days: the cut-off is 0", 0, 1'000, true},
      {"a time ahead of now stays", kNow + 60, kNow, true},
  };
  for (const auto& c : cases) {
    std::vector<SeenRequest> history;
    request_history_note(history, id_of(7), c.time, c.now);
    EXPECT_EQ(request_history_contains(history, id_of(7)), c.kept) << c.name;
  }
  // Out-of-order times are sorted; equal times keep the order they were noted in.
  std::vector<SeenRequest> history;
  request_history_note(history, id_of(1), kNow - 10, kNow);
  request_history_note(history, id_of(2), kNow - 30, kNow);
  request_history_note(history, id_of(3), kNow - 10, kNow);
  request_history_note(history, id_of(4), kNow - 30, kNow);
  const std::vector<SeenRequest> want = {
      {id_of(2), kNow - 30}, {id_of(4), kNow - 30}, {id_of(1), kNow - 10}, {id_of(3), kNow - 10}};
  EXPECT_EQ(history, want);
}

TEST(RequestHistoryTest, ViewsListEveryStatusAndOnlyOpenAnswerTags) {
  proto::NetworkContactRequests record;
  const RequestStatus statuses[] = {RequestStatus::Sending, RequestStatus::Waiting,
                                    RequestStatus::Delivered, RequestStatus::Failed,
                                    RequestStatus::Expired};
  // Numbers the devices 1 to 10 across the statuses: Sending gets 1 and 2, Waiting 3 and 4,
  // Delivered 5 and 6. Those six tags count as open; 7 to 10 belong to Failed and Expired and must
  // not appear.
  std::uint8_t n = 0;
  for (auto status : statuses) {
    proto::OutgoingContactRequest request;
    request.status = static_cast<std::uint8_t>(status);
    for (int d = 0; d < 2; ++d) {
      RequestDevice device;
      device.device_id[0] = ++n;
      device.answer_tag[0] = n;
      request.devices.push_back(device);
    }
    record.outgoing.emplace(
        std::string("u") + std::to_string(static_cast<int>(status)) + "@example.test", request);
  }
  const auto views = request_views_of(record);
  ASSERT_EQ(views.status_by_user.size(), 5u);
  EXPECT_EQ(views.status_by_user.at("u3@example.test"), 3);
  EXPECT_EQ(views.status_by_user.at("u4@example.test"), 4);
  ASSERT_EQ(views.open_answer_tags.size(), 6u);
  for (std::size_t i = 0; i < views.open_answer_tags.size(); ++i) {
    EXPECT_EQ(views.open_answer_tags[i].first[0], i + 1);
  }
  EXPECT_EQ(views.open_answer_tags[5].second, "u2@example.test");
}

}  // namespace
}  // namespace vantrel::api::requests
