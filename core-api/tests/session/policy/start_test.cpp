/*
 * Checks how the policy service's address is taken from VANTREL_POLICY_URL and turned into a
 * client. An unset variable gives the loopback default, whereas one set to nothing gives an empty
 * address and no client.
 */
#include "vantrel/api/session/policy/start.hpp"

#include <gtest/gtest.h>

#include "vantrel/testing/scoped_env.hpp"

namespace vantrel::api {
namespace {
namespace start_tests {

// Without an installed deployment: the variable, else the loopback default.
TEST(PolicyWatchStartTest, TheAddressFollowsTheVariableThenTheLoopbackDefault) {
  struct Case {
    const char* name;
    const char* value;  // null: unset
    std::string address;
    bool client;
  };
  const std::vector<Case> cases = {
      {"unset", nullptr, "http://127.0.0.1:8085", true},
      {"empty", "", "", false},
      {"set", "http://127.0.0.1:9911", "http://127.0.0.1:9911", true},
      {"trailing slashes", "http://127.0.0.1:9911//", "http://127.0.0.1:9911//", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env("VANTREL_POLICY_URL", c.value);
    // The address is reported exactly as set, with its trailing slashes; they are removed only
    // when the client is built from it.
    EXPECT_EQ(policy_base_address(), c.address);
    const auto client = policy_url();
    ASSERT_EQ(client.has_value(), c.client);
    if (!c.client) {
      EXPECT_EQ(client.error(), proto::ErrorKind::ServerUnreachable);
    } else if (c.value != nullptr) {
      EXPECT_EQ(client->base(), "http://127.0.0.1:9911");  // trailing "/" stripped
    }
  }
}

}  // namespace start_tests
}  // namespace
}  // namespace vantrel::api
