// The price list command through the dispatcher against the billing double, reached by the
// billing address the program resolves (VANTREL_BILLING_URL, no deployment installed).

#include "vantrel/shell/billing/plan_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "../invoke_fixture.hpp"
#include "../onboarding/onboarding_fixture.hpp"
#include "vantrel/testing/billing_double.hpp"

namespace vantrel::shell::testing {
namespace {

class PlanCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add_plan_commands(world_.registry());
    states_ = std::shared_ptr<const StateRegistry>(std::shared_ptr<void>{}, &world_.states());
    ::setenv("VANTREL_BILLING_URL", billing_.base_url().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VANTREL_BILLING_URL"); }
  std::string call(const std::string& body) {
    return invoke_and_wait(world_.registry(), answers_,
                           json_invocation(answers_, "plan_prices", body, states_));
  }

  vantrel::testing::BillingDouble billing_;
  OnboardingWorld world_{"http://127.0.0.1:9"};
  std::shared_ptr<const StateRegistry> states_;
  Answers answers_;
};

TEST_F(PlanCommandsTest, PricesForTheRegionAndTheServicesFailures) {
  proto::PlanPriceEntry family;
  family.head.tier = proto::PlanTier::Family;
  family.head.monthly_cents = 500;
  family.head.min_seats = 1;
  family.head.max_users = 6;
  family.currency = proto::Currency::Eur;
  family.monthly_minor = 480;
  billing_.set_regional_prices(proto::PlanPriceList::from({family}).value());

  EXPECT_EQ(call(R"({"region":"de"})"),
            R"(ok:[{"plan":"family","monthly_cents":500,"yearly_monthly_cents":null,)"
            R"("per_seat":false,"min_seats":1,"max_users":6,"quoted":false,"buy_in":"family",)"
            R"("currency":"eur","tax_inclusive":false,"monthly_minor":480,"yearly_minor":null}])");
  EXPECT_EQ(billing_.calls().back().query, "region=DE");
  EXPECT_TRUE(call("{}").starts_with("ok:[{"));
  EXPECT_EQ(billing_.calls().back().query, "");

  billing_.script("/v1/plans/regional", {vantrel::testing::BillingDouble::refusal(429, 6)});
  EXPECT_TRUE(call("{}").starts_with(R"(err:{"code":"rate_limited")"));
  billing_.script("/v1/plans/regional", {vantrel::testing::TestReply::with_body(200, {0, 0, 1})});
  EXPECT_TRUE(call("{}").starts_with(R"(err:{"code":"verification_failed")"));
  billing_.server().stop();
  EXPECT_TRUE(call("{}").starts_with(R"(err:{"code":"server_unreachable")"));
}

}  // namespace
}  // namespace vantrel::shell::testing
