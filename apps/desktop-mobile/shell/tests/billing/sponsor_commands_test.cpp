// The sponsorship commands through the dispatcher: no session answers not_initialized; an
// account outside any organisation sees no seats and its own sponsorship only, and every
// administrator's call is refused before anything is sent (the seat list itself is core-api's,
// tested there against the same double with an administrator's key set).

#include <gtest/gtest.h>

#include <string>

#include "billing_fixture.hpp"
#include "vantrel/shell/sponsor/sponsor_commands.hpp"

namespace vantrel::shell::testing {
namespace {

class SponsorCommandsTest : public BillingCommandsTest {
 protected:
  void SetUp() override {
    BillingCommandsTest::SetUp();
    add_sponsor_commands(world_.registry());
    world_.states().add(std::make_shared<SponsorLock>());
  }
  std::size_t sponsorship_calls() {
    std::size_t n = 0;
    for (const auto& c : billing_.calls()) n += c.path.starts_with("/v1/org/sponsorships") ? 1 : 0;
    return n;
  }
};

TEST_F(SponsorCommandsTest, AnAccountOutsideAnOrganisationSponsorsNothing) {
  struct Case {
    const char* command;
    const char* body;
    const char* code;  // after the unlock
  };
  const Case cases[] = {
      {"business_sponsor_billing", "{}", "not_admin"},
      {"business_sponsor_cancel", "{}", "not_admin"},
      {"business_sponsor_remove", R"({"id":"000102030405060708090a0b0c0d0e0f"})", "not_admin"},
      {"business_sponsor_remove", R"({"id":"not an id"})", "invalid_setting"},
      {"business_sponsor_invite", R"({"scope":"two_way","label":"Kim"})", "not_admin"},
      {"business_sponsor_invite", R"({"scope":"both","label":"Kim"})", "invalid_setting"},
      {"business_sponsor_checkout", R"({"reply_only":1,"two_way":0,"region":"de"})", "not_admin"},
      {"business_sponsor_checkout", R"({"reply_only":0,"two_way":0})", "invalid_setting"},
      {"business_sponsor_checkout", R"({"reply_only":1000,"two_way":25})", "invalid_setting"},
  };
  // A malformed seat id, scope or seat count is refused before the session is looked at.
  EXPECT_TRUE(call("business_sponsor_screen").starts_with(R"(err:{"code":"not_initialized")"));
  for (const Case& c : cases) {
    const std::string answer = call(c.command, c.body);
    const std::string code = c.code == std::string("invalid_setting") ? c.code : "not_initialized";
    EXPECT_TRUE(answer.starts_with(R"(err:{"code":")" + code + "\"")) << answer;
  }

  install_and_unlock();
  EXPECT_EQ(call("business_sponsor_screen"),
            R"(ok:{"may_sponsor":false,"seats":null,"own":null,"offline":false,)"
            R"("own_elsewhere":null})");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body);
    const std::string answer = call(c.command, c.body);
    EXPECT_TRUE(answer.starts_with(R"(err:{"code":")" + std::string(c.code) + "\"")) << answer;
  }
  EXPECT_EQ(sponsorship_calls(), 0u);
}

}  // namespace
}  // namespace vantrel::shell::testing
