#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "vantrel/crypto/account/unlock_guard.hpp"

namespace vantrel::crypto {
namespace {
namespace unlock_guard_policy_tests {

proto::PolicyDocument wiping_after(std::optional<std::uint8_t> limit) {
  proto::PolicyDocument d;
  d.security.wipe_after_failed_unlocks = limit;
  return d;
}

TEST(UnlockGuardPolicy, CountingAgainstThePolicyLimit) {
  proto::UnlockGuard three = unlock_guard_new(wiping_after(3));
  EXPECT_EQ(three.wipe_after, 3);
  EXPECT_EQ(three.failed_unlocks, 0);
  EXPECT_FALSE(count_failed_unlock(three));
  EXPECT_FALSE(count_failed_unlock(three));
  EXPECT_TRUE(count_failed_unlock(three));
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(count_failed_unlock(three));
  EXPECT_EQ(three.failed_unlocks, 255);

  // No limit, and a limit of 0 (which would wipe at the first mistyped password), never wipe.
  for (const auto& limit : {std::optional<std::uint8_t>{}, std::optional<std::uint8_t>{0}}) {
    proto::UnlockGuard g = unlock_guard_new(wiping_after(limit));
    EXPECT_EQ(g.wipe_after, std::nullopt);
    for (int i = 0; i < 300; ++i) EXPECT_FALSE(count_failed_unlock(g));
    EXPECT_EQ(g.failed_unlocks, 255);
  }
  // A stored limit of 0 read back from an older file counts as no limit as well.
  proto::UnlockGuard stored_zero{0, 0};
  EXPECT_FALSE(count_failed_unlock(stored_zero));
}

TEST(UnlockGuardPolicy, StoredBytesAndRefusals) {
  EXPECT_EQ(proto::encode_unlock_guard(unlock_guard_new(wiping_after(std::nullopt))),
            (proto::Bytes{0x00, 0x00, 0x00}));
  const proto::UnlockGuard five_two{5, 2};
  EXPECT_EQ(proto::encode_unlock_guard(five_two), (proto::Bytes{0x00, 0x01, 0x05, 0x02}));
  EXPECT_EQ(crypto::decode_unlock_guard(proto::Bytes{0x00, 0x01, 0x05, 0x02}).value(), five_two);

  const std::vector<proto::Bytes> refused = {
      {0x00, 0x02, 0x05, 0x02},        // option tag 2
      {0x00, 0x01, 0x05, 0x02, 0x00},  // an extra byte
      {0x01, 0x00, 0x00},              // another version
      {0x00, 0x01, 0x05},              // the count missing
      {},
  };
  for (const auto& bytes : refused) {
    auto r = crypto::decode_unlock_guard(bytes);
    ASSERT_FALSE(r) << bytes.size();
    EXPECT_EQ(r.error().kind, PolicyErrorKind::Malformed);
  }
}

}  // namespace unlock_guard_policy_tests
}  // namespace
}  // namespace vantrel::crypto
