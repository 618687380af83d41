// The single-sign-on screen commands through the dispatcher: their arguments read strictly, no
// session answered not_initialized, and an account on a device without a key store for
// organisation keys refused at that step, with nothing sent to the billing service (the screens'
// work itself is core-api's, tested there against the same double).

#include <gtest/gtest.h>

#include <string>

#include "../billing/billing_fixture.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/sso/sso_commands.hpp"

namespace vantrel::shell::testing {
namespace {

class SsoCommandsTest : public BillingCommandsTest {
 protected:
  void SetUp() override {
    BillingCommandsTest::SetUp();
    add_sso_commands(world_.registry());
    world_.states().add(std::make_shared<BusinessLock>());
    if (world_.states().find<Mail>() == nullptr) world_.states().add(std::make_shared<Mail>());
  }
};

constexpr std::string_view kOidc =
    R"({"oidc":{"issuer":"https://idp.example","client_id":"c","user_claim":"sub"}})";

TEST_F(SsoCommandsTest, WithoutASessionOrAKeyStoreNothingIsAsked) {
  const std::string configure =
      R"({"idp":)" + std::string(kOidc) + R"(,"loopbackPort":53682,"adminSignIn":false})";
  EXPECT_TRUE(call("business_sso_screen").starts_with(R"(err:{"code":"not_initialized")"));
  EXPECT_TRUE(
      call("business_sso_configure", configure).starts_with(R"(err:{"code":"not_initialized")"));
  // The account key store opens before the membership is looked at: this device has no chip and
  // the development deployment no software keys.
  install_and_unlock();
  const std::string refused = R"(err:{"code":"hardware_unavailable")";
  EXPECT_TRUE(call("business_sso_screen").starts_with(refused));
  EXPECT_TRUE(call("business_sso_configure", configure).starts_with(refused));
  EXPECT_TRUE(call("business_scim_token").starts_with(refused));
  EXPECT_TRUE(call("business_sso_sync").starts_with(refused));
  // The administrator sign-in presents no organisation key: this account never had the screen
  // store a single-sign-on id.
  EXPECT_TRUE(call("business_sso_admin_sign_in", R"({"done":"Done"})")
                  .starts_with(R"(err:{"code":"sso_required")"));
  EXPECT_EQ(calls_of("/v1/org/sso"), 0u);
  EXPECT_EQ(calls_of("/v1/org/scim/token"), 0u);
  EXPECT_EQ(calls_of("/v1/org/sso/users"), 0u);
}

TEST_F(SsoCommandsTest, MalformedArgumentsAreRefusedBeforeAnythingRuns) {
  install_and_unlock();
  const std::string oidc(kOidc);
  const std::string cases[] = {
      R"({"idp":{"protocol":"oidc"},"loopbackPort":1,"adminSignIn":false})",
      R"({"idp":{"oidc":{"issuer":"i","client_id":"c"}},"loopbackPort":1,"adminSignIn":false})",
      R"({"idp":)" + oidc + R"(,"loopbackPort":65536,"adminSignIn":false})",
      R"({"idp":)" + oidc + R"(,"loopbackPort":-1,"adminSignIn":false})",
      R"({"idp":)" + oidc + R"(,"loopbackPort":1,"adminSignIn":"yes"})",
      R"({"idp":)" + oidc + R"(,"adminSignIn":false})",
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body);
    const std::string answer = call("business_sso_configure", body);
    EXPECT_TRUE(answer.starts_with("err:")) << answer;
    EXPECT_EQ(answer.find("hardware_unavailable"), std::string::npos) << answer;
  }
  EXPECT_EQ(calls_of("/v1/org/sso"), 0u);
}

}  // namespace
}  // namespace vantrel::shell::testing
