#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vantrel/api/requests/request_record.hpp"

namespace vantrel::api::requests {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000;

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
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].request_id, id_of(2));
}

TEST(RequestHistoryTest, PastTheBoundTheOldestGo) {
  std::vector<SeenRequest> history;
  for (std::uint32_t i = 0; i < kHistoryMax; ++i) {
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
  NetworkContactRequests record;
  const RequestStatus statuses[] = {RequestStatus::Sending, RequestStatus::Waiting,
                                    RequestStatus::Delivered, RequestStatus::Failed,
                                    RequestStatus::Expired};
  std::uint8_t n = 0;
  for (auto status : statuses) {
    OutgoingContactRequest request;
    request.status = status;
    for (int d = 0; d < 2; ++d) {
      RequestDevice device;
      device.device_id[0] = ++n;
      device.answer_tag[0] = n;
      request.devices.push_back(device);
    }
    record.outgoing.emplace(
        std::string("u") + std::to_string(static_cast<int>(status)) + "@example.test", request);
  }
  const auto views = request_views(record);
  ASSERT_EQ(views.states.size(), 5u);
  EXPECT_EQ(views.states.at("u3@example.test"), RequestStatus::Failed);
  EXPECT_EQ(views.states.at("u4@example.test"), RequestStatus::Expired);
  ASSERT_EQ(views.answer_tags.size(), 6u);
  for (std::size_t i = 0; i < views.answer_tags.size(); ++i) {
    EXPECT_EQ(views.answer_tags[i].answer_tag[0], i + 1);
  }
  EXPECT_EQ(views.answer_tags[5].user_id, "u2@example.test");
}

TEST(RequestHistoryTest, RecordRoundTripsAndRefusesOtherForms) {
  NetworkContactRequests record;
  RequestDevice device;
  device.device_id.fill(1);
  device.answer_tag.fill(2);
  device.request_secret.bytes.fill(3);
  record.outgoing["ben@example.test"] = {{device}, RequestStatus::Delivered, 42};
  IncomingContactRequest incoming;
  incoming.sender_device_id.fill(4);
  incoming.kem_ciphertext.fill(5);
  incoming.sent_at = 99;
  record.incoming["cy@example.test"] = incoming;
  record.seen.push_back({id_of(1), 7});
  record.invite_values["ben@example.test"].bytes.fill(6);
  auto bytes = encode_network_contact_requests(record);
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], 0);
  auto back = decode_network_contact_requests(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, record);

  auto trailing = *bytes;
  trailing.push_back(0);
  auto version = *bytes;
  version[0] = 1;
  const proto::Bytes empty;
  for (const auto& bad : {trailing, version, empty}) {
    EXPECT_FALSE(decode_network_contact_requests(bad));
  }
  // A status byte past "expired" does not read.
  auto status = encode_network_contact_requests(
      NetworkContactRequests{{{"a@example.test", {{}, RequestStatus::Expired, 0}}}, {}, {}, {}});
  ASSERT_TRUE(status);
  // version, count, key length, key (14), device count, status.
  (*status)[1 + 1 + 1 + 14 + 1] = 5;
  EXPECT_FALSE(decode_network_contact_requests(*status));
}

}  // namespace
}  // namespace vantrel::api::requests
