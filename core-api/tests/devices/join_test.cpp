/*
 * Checks the state a device holds while it waits to join an account: where a join may start, and
 * what its successive pairing codes have in common. Codes from one join keep their device id,
 * endpoint key and secret, and only their expiry moves.
 */
#include "vantrel/api/devices/join.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "vantrel/api/account/helpers.hpp"
#include "vantrel/testing/account_fixture.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;

class JoinRecordTest : public testing::AccountFixture {};

TEST_F(JoinRecordTest, AFolderWithAnAccountIsRefusedAndNothingIsCreated) {
  std::filesystem::create_directories(dir());
  { std::ofstream(dir() / "master.key") << "x"; }
  auto join = new_join(dir(), proto::DeviceKind::Desktop, proto::Platform::Linux);
  ASSERT_FALSE(join);
  EXPECT_EQ(join.error(), ErrorKind::AlreadyInitialized);
  // The single entry is the key file written above, so the refused join left nothing behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(JoinRecordTest, CodesOfOneJoinShareTheirKeysAndExpireSixHundredSecondsLater) {
  auto join = new_join(dir("fresh"), proto::DeviceKind::Desktop, proto::Platform::Linux);
  ASSERT_TRUE(join) << proto::error_code(join.error());
  // A new join has no endpoint yet, so asking for its addresses is an error and not an empty
  // answer.
  EXPECT_FALSE(join_endpoint(*join));
  auto no_endpoint = join_own_addresses(*join);
  ASSERT_FALSE(no_endpoint);
  EXPECT_EQ(no_endpoint.error(), ErrorKind::NotInitialized);

  const std::uint64_t t = now_secs_from_ms();
  auto first = join_pairing_code(*join, {}, t);
  ASSERT_TRUE(first);
  // Copied, because the next call replaces the code stored in the join.
  const auto first_code = *join->pairing_code;
  auto second = join_pairing_code(*join, {}, t + 5);
  ASSERT_TRUE(second);
  const auto second_code = *join->pairing_code;

  EXPECT_EQ(first->expires_at, t + 600);
  EXPECT_EQ(second->expires_at, t + 605);
  EXPECT_EQ(first_code.device_id, second_code.device_id);
  EXPECT_EQ(first_code.endpoint_key, second_code.endpoint_key);
  EXPECT_EQ(first_code.pairing_secret, second_code.pairing_secret);
  auto decoded = proto::parse_pairing_code(first->text, proto::kPairingScheme);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, first_code);
}

}  // namespace
}  // namespace vantrel::api
