// The peer address book: freshness at six hours, the candidates and their rotation, the
// dialable walk, and the bounded lists.

#include <gtest/gtest.h>

#include "vantrel/mail/delivery/address_book.hpp"

namespace vantrel::mail {
namespace {

DialInfo direct(std::uint8_t host) {
  DialInfo d;
  d.addrs.push_back(proto::SocketAddress::v4({10, 0, 0, host}, 4433));
  return d;
}
DialInfo relay(const std::string& url) {
  DialInfo d;
  d.relay = url;
  return d;
}
EndpointKey key_of(std::uint8_t b) {
  EndpointKey k{};
  k[0] = b;
  return k;
}

constexpr std::uint64_t kNow = 1'000'000;

TEST(AddressBook, FreshForSixHours) {
  EXPECT_TRUE(fresh(kNow - 21'600, kNow));
  EXPECT_FALSE(fresh(kNow - 21'601, kNow));
  EXPECT_TRUE(fresh(kNow + 50, kNow));
}

TEST(AddressBook, CandidatesTakeTheFreshCurrentInfoThenRecentOnes) {
  AddressBook book;
  push_current_endpoint(book, key_of(1), direct(1), kNow - 21'600);
  book.recent = {{relay("r0"), kNow - 90'000},  // the newest: always a candidate
                 {direct(2), kNow - 21'601},    // stale
                 {DialInfo{}, kNow},            // nothing to dial
                 {direct(1), kNow},             // already listed
                 {direct(3), kNow - 100}};
  EXPECT_EQ(dial_candidates(book, key_of(1), kNow),
            (std::vector<DialInfo>{direct(1), relay("r0"), direct(3)}));
  // One second later the current entry is stale: only recent infos.
  EXPECT_EQ(dial_candidates(book, key_of(1), kNow + 1),
            (std::vector<DialInfo>{relay("r0"), direct(1), direct(3)}));
  EXPECT_EQ(dial_candidates(book, key_of(2), kNow),
            (std::vector<DialInfo>{relay("r0"), direct(1), direct(3)}));
}

TEST(AddressBook, RotationKeepsTheFreshCurrentInfoFirst) {
  AddressBook book;
  push_current_endpoint(book, key_of(1), direct(1), kNow);
  book.recent = {{direct(2), kNow}, {direct(3), kNow}};
  struct Case {
    EndpointKey key;
    std::uint64_t counter;
    std::vector<DialInfo> order;
  };
  const std::vector<Case> cases{
      {key_of(1), 4, {direct(1), direct(2), direct(3)}},  // 4 mod 2 = 0
      {key_of(1), 5, {direct(1), direct(3), direct(2)}},
      {key_of(2), 4, {direct(2), direct(3)}},  // no current info: all rotate, 4 mod 2
      {key_of(2), 1, {direct(3), direct(2)}},
      {key_of(2), 2, {direct(2), direct(3)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ordered_dial_candidates(book, c.key, kNow, c.counter), c.order);
  }
}

TEST(AddressBook, NextDialableSkipsKeysOnHoldAndCountsTheOthers) {
  AddressBook book;
  push_current_endpoint(book, key_of(2), direct(2), kNow);
  push_current_endpoint(book, key_of(3), direct(3), kNow);
  book.recent = {{direct(9), kNow}};
  const auto on_hold = [](const EndpointKey& k) { return k == key_of(1); };
  auto next = next_dialable_endpoint({key_of(1), key_of(2)}, book, kNow, 1, on_hold);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first, key_of(2));
  // The counter of the first key considered (1): direct(2) stays first, one other left.
  EXPECT_EQ(next->second, (std::vector<DialInfo>{direct(2), direct(9)}));
  EXPECT_FALSE(next_dialable_endpoint({key_of(1)}, book, kNow, 0, on_hold));
  EXPECT_FALSE(next_dialable_endpoint({key_of(4)}, AddressBook{}, kNow, 0, {}));
}

TEST(AddressBook, SuccessAndLearning) {
  AddressBook book;
  push_current_endpoint(book, key_of(1), direct(1), 10);
  push_current_endpoint(book, key_of(2), direct(1), 11);  // same info: the first entry goes
  ASSERT_EQ(book.current.size(), 1u);
  note_dial_success(book, direct(1), 50);
  note_dial_success(book, direct(2), 60);
  note_dial_success(book, direct(1), 70);
  EXPECT_EQ(book.current[0].time, 70u);
  EXPECT_EQ(book.recent, (std::vector<RecentInfo>{{direct(1), 70}, {direct(2), 60}}));
  EXPECT_EQ(endpoint_for_info(book, direct(1), 70), key_of(2));
  EXPECT_FALSE(endpoint_for_info(book, direct(1), 70 + 21'601));
  EXPECT_FALSE(has_other_fresh_info(book, key_of(2), direct(1), 70));
  EXPECT_TRUE(has_other_fresh_info(book, key_of(2), direct(5), 70));

  // Learning twice leaves one entry in front; the 65th drops the oldest.
  learn_endpoint_info(book, key_of(2), direct(1), 80);
  EXPECT_TRUE(book.current.empty());
  learn_endpoint_info(book, key_of(2), direct(1), 90);
  ASSERT_EQ(book.learned.size(), 1u);
  EXPECT_EQ(book.learned[0].time, 90u);
  book.learned.clear();
  for (std::uint8_t i = 0; i < 65; ++i) learn_endpoint_info(book, key_of(i), direct(i), i);
  ASSERT_EQ(book.learned.size(), 64u);
  EXPECT_EQ(book.learned.front().key, key_of(64));
  EXPECT_EQ(book.learned.back().key, key_of(1));
  for (std::uint8_t i = 0; i < 20; ++i) note_dial_success(book, direct(i), i);
  EXPECT_EQ(book.recent.size(), 16u);
}

}  // namespace
}  // namespace vantrel::mail
