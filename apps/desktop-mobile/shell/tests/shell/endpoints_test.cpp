/*
 * Checks how the shell picks its service addresses from three sources: a deployment, environment
 * variables and built-in loopback defaults. The relay and presence tests pass the deployment in as
 * an argument, while the billing and pairing tests first assert that none is installed. Variables
 * are set through scoped EnvVar objects, where nullptr means unset, so each block or loop pass
 * puts back what it changed. The remaining tests cover the parsing of administrator roles, the
 * policy client's base address and the clock.
 */
#include "vantrel/shell/shell/endpoints.hpp"

#include <gtest/gtest.h>

#include "shell/shell_fixture.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"

namespace vantrel::shell {
namespace {

using testing::EnvVar;

TEST(ShellEndpoints, BillingScimUrlWithAndWithoutTrailingSlashes) {
  ASSERT_EQ(config::installed_deployment(), nullptr);
  {
    EnvVar billing("VANTREL_BILLING_URL", nullptr);
    EXPECT_EQ(billing_scim_url(), "http://127.0.0.1:8084/scim/v2");
  }
  // Both spellings must give one address: the three trailing slashes are dropped before "/scim/v2"
  // is added. The first result is kept as a string because the second EnvVar then replaces the
  // same variable; the two are undone in reverse order at the end of the test.
  EnvVar billing("VANTREL_BILLING_URL", "https://billing.example///");
  const std::string with = billing_scim_url();
  EnvVar plain("VANTREL_BILLING_URL", "https://billing.example");
  EXPECT_EQ(with, billing_scim_url());
  EXPECT_EQ(with, "https://billing.example/scim/v2");
}

TEST(ShellEndpoints, RelayListsKeepTheDeploymentsOrderAndTheToken) {
  config::Deployment d;
  // Listed b before a, so a list sorted by address would fail the checks below.
  d.endpoints.relays = {"https://relay-b.example:443", "https://relay-a.example:443"};
  const RelayList list = relay_endpoint(&d, std::string("tok"));
  ASSERT_EQ(list.relays.size(), 2u);
  EXPECT_EQ(list.relays[0].url, "https://relay-b.example:443");
  EXPECT_EQ(list.relays[1].url, "https://relay-a.example:443");
  EXPECT_EQ(list.relays[0].token, "tok");
  EXPECT_EQ(list.relays[1].token, "tok");
  {
    EnvVar relay("VANTREL_RELAY_URL", "https://127.0.0.1:4443");
    const RelayList one = relay_endpoint(nullptr, std::nullopt);
    ASSERT_EQ(one.relays.size(), 1u);
    EXPECT_EQ(one.relays[0].url, "https://127.0.0.1:4443");
    EXPECT_FALSE(one.relays[0].token);
    // The spaces around the value are trimmed: " secret " arrives as "secret".
    EnvVar token("VANTREL_SERVICE_TOKEN", " secret ");
    const RelayList overridden = relay_endpoint_with_override();
    ASSERT_EQ(overridden.relays.size(), 1u);
    EXPECT_EQ(overridden.relays[0].token, "secret");
  }
  // A variable that is set but empty gives no relay at all, even when a token is passed.
  EnvVar empty("VANTREL_RELAY_URL", "");
  EnvVar token("VANTREL_SERVICE_TOKEN", nullptr);
  EXPECT_TRUE(relay_endpoint(nullptr, std::string("t")).relays.empty());
  const RelayList none = relay_endpoint_with_override();
  EXPECT_TRUE(none.relays.empty());
}

TEST(ShellEndpoints, PresenceFromTheDeploymentTheVariableOrTheLoopbackDefault) {
  config::Deployment managed;
  managed.endpoints.presence = "wss://presence.example/v1/presence";
  config::Deployment without;
  config::Deployment sovereign;
  sovereign.mode = config::Mode::Sovereign;
  // A managed deployment's address wins over the variable, and a deployment without one falls back
  // to the loopback default. The sovereign deployment yields no address even with the variable
  // set. With no deployment, an empty variable yields none either, unlike an unset one, which
  // gives the default.
  const struct {
    const config::Deployment* deployment;
    const char* variable;
    std::optional<std::string> url;
  } cases[] = {
      {nullptr, nullptr, "ws://127.0.0.1:8081/v1/presence"},
      {nullptr, "ws://127.0.0.1:9/v1/presence", "ws://127.0.0.1:9/v1/presence"},
      {nullptr, "", std::nullopt},
      {&managed, "ws://127.0.0.1:9/v1/presence", "wss://presence.example/v1/presence"},
      {&without, nullptr, "ws://127.0.0.1:8081/v1/presence"},
      {&sovereign, "ws://127.0.0.1:9/v1/presence", std::nullopt},
  };
  for (const auto& c : cases) {
    EnvVar presence("VANTREL_PRESENCE_URL", c.variable);
    EXPECT_EQ(presence_endpoint_url(c.deployment), c.url)
        << (c.variable != nullptr ? c.variable : "(unset)");
  }
}

TEST(ShellEndpoints, PairingListTakesTheSessionsTokenFirst) {
  ASSERT_EQ(config::installed_deployment(), nullptr);
  EnvVar relay("VANTREL_RELAY_URL", "https://127.0.0.1:4443");
  // The session's token is used even when the variable holds another. Without either, the relay is
  // still listed, only with no token.
  const struct {
    std::optional<std::string> session_token;
    const char* variable;
    std::optional<std::string> token;
  } cases[] = {{"from-session", " secret ", "from-session"},
               {std::nullopt, " secret ", "secret"},
               {std::nullopt, nullptr, std::nullopt}};
  for (const auto& c : cases) {
    EnvVar token("VANTREL_SERVICE_TOKEN", c.variable);
    const RelayList list = relay_endpoint_for_pairing(c.session_token);
    ASSERT_EQ(list.relays.size(), 1u);
    EXPECT_EQ(list.relays[0].url, "https://127.0.0.1:4443");
    EXPECT_EQ(list.relays[0].token, c.token) << c.session_token.value_or("(none)");
    // Pairing must carry the same CA file setting as the general relay list.
    EXPECT_EQ(list.relay_ca_file, relay_endpoint(std::nullopt).relay_ca_file);
  }
}

// Matching is case-sensitive, so "Owner" is refused although "owner" is a role.
TEST(ShellEndpoints, AdminRolesAreExact) {
  const struct {
    std::string_view text;
    std::optional<AdminRole> role;
  } cases[] = {{"owner", AdminRole::Owner},
               {"policy_admin", AdminRole::PolicyAdmin},
               {"seat_admin", AdminRole::SeatAdmin},
               {"auditor", AdminRole::Auditor},
               {"Owner", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) {
    const auto got = parse_admin_role(c.text);
    if (c.role) {
      EXPECT_EQ(got, *c.role) << c.text;
    } else {
      // This must stop the test on failure, since the error read below exists only when parsing
      // failed.
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().code, "invalid_settings");
      EXPECT_EQ(got.error().message, "That setting is not valid.");
    }
  }
}

TEST(ShellEndpoints, PolicyClientForTheResolvedUrl) {
  EnvVar policy("VANTREL_POLICY_URL", nullptr);
  auto client = policy_endpoint();
  EXPECT_TRUE(client);
  EXPECT_EQ(client->base(), "http://127.0.0.1:8085");
}

TEST(ShellEndpoints, ClockInSeconds) {
  const auto now = unix_now_secs();
  EXPECT_GT(now, 1'700'000'000u);
  // The second reading may fall within the same second, so equality has to pass.
  EXPECT_LE(now, unix_now_secs());
}

}  // namespace
}  // namespace vantrel::shell
