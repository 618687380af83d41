// The plan commands through the dispatcher against the billing double, reached by the billing
// address the program resolves (VANTREL_BILLING_URL, no deployment installed).

#include "vantrel/shell/billing/plan_commands.hpp"

#include <gtest/gtest.h>

#include <string>

#include "billing_fixture.hpp"

namespace vantrel::shell::testing {
namespace {

using PlanCommandsTest = BillingCommandsTest;

// Compared as exact text, so field order and the null and zero defaults are part of the check. The
// refresh returns it as the whole answer and the screen nests it under "plan".
constexpr std::string_view kNoPlan =
    R"({"has_account":false,"plan":null,"interval":null,"state":"none","mode":"unpaid",)"
    R"("paid_until":0,"grace_until":0,"refundable_until":0,"cancel_at":0,"covered_by":null})";

// Runs without an unlocked session: the price list answers before any account exists. Stopping the
// server comes last because no later call could reach it.
TEST_F(PlanCommandsTest, PricesForTheRegionAndTheServicesFailures) {
  // The yearly prices are left unset and must come back as null, not 0. The two monthly figures
  // differ on purpose, 500 cents against 480 in euro minor units, so a mix-up of the fields would
  // show.
  proto::PlanPriceEntry family;
  family.head.tier = proto::PlanTier::Family;
  family.head.monthly_cents = 500;
  family.head.min_seats = 1;
  family.head.max_users = 6;
  family.currency = proto::Currency::Eur;
  family.monthly_minor = 480;
  billing_.set_regional_prices(proto::PlanPriceList::from({family}).value());

  EXPECT_EQ(call("plan_prices", R"({"region":"de"})"),
            R"(ok:[{"plan":"family","monthly_cents":500,"yearly_monthly_cents":null,)"
            R"("per_seat":false,"min_seats":1,"max_users":6,"quoted":false,"buy_in":"family",)"
            R"("currency":"eur","tax_inclusive":false,"monthly_minor":480,"yearly_minor":null}])");
  // The region goes out in upper case, "de" becoming "DE"; without a region the query is left
  // empty and a list still comes back.
  EXPECT_EQ(billing_.calls().back().query, "region=DE");
  EXPECT_TRUE(call("plan_prices").starts_with("ok:[{"));
  EXPECT_EQ(billing_.calls().back().query, "");

  billing_.script("/v1/plans/regional", {vantrel::testing::BillingDouble::refusal(429, 6)});
  EXPECT_TRUE(call("plan_prices").starts_with(R"(err:{"code":"rate_limited")"));
  // Status 200 with a body that does not decode as a price list: reported as a failed
  // verification, distinct from a refusal or an unreachable service.
  billing_.script("/v1/plans/regional", {vantrel::testing::TestReply::with_body(200, {0, 0, 1})});
  EXPECT_TRUE(call("plan_prices").starts_with(R"(err:{"code":"verification_failed")"));
  billing_.server().stop();
  EXPECT_TRUE(call("plan_prices").starts_with(R"(err:{"code":"server_unreachable")"));
}

TEST_F(PlanCommandsTest, TheScreenShowsOffersThePlanAndWhetherTheServiceAnswered) {
  EXPECT_TRUE(call("plan_screen").starts_with(R"(err:{"code":"not_initialized")"));
  install_and_unlock();
  // The service on the loopback is the development checkout; no deployment: the portal mode.
  const std::string tail = R"(,"plan":)" + std::string(kNoPlan) +
                           R"(,"offline":false,"dev_checkout":true,)" +
                           R"("checkout_mode":"portal"})";
  // An empty list means the service answered with no offers, while null below means no list could
  // be read. Only that field differs between the first two answers, so they share the tail.
  EXPECT_EQ(call("plan_screen", R"({"region":"gb"})"), "ok:{\"offers\":[]" + tail);
  EXPECT_EQ(billing_.calls().back().query, "region=GB");
  // A list that does not read: no offers, but the service answered.
  billing_.script("/v1/plans/regional", {vantrel::testing::TestReply::with_body(200, {0, 0, 1})});
  EXPECT_EQ(call("plan_screen"), "ok:{\"offers\":null" + tail);
  billing_.server().stop();
  // Spelled out instead of using the tail, since "offline" is now true. The screen still succeeds
  // with the service gone.
  EXPECT_EQ(call("plan_screen"),
            R"(ok:{"offers":null,"plan":)" + std::string(kNoPlan) +
                R"(,"offline":true,"dev_checkout":true,"checkout_mode":"portal"})");
}

TEST_F(PlanCommandsTest, CheckoutTiesThePlanToOneSecretThatCancelAndRefundPresent) {
  install_and_unlock();
  // No plan at the service yet: nothing to cancel or refund, the refresh asks nothing.
  EXPECT_EQ(call("plan_refresh"), "ok:" + std::string(kNoPlan));
  // With no secret drawn there is nothing to present, so both are refused locally, as the empty
  // call list below confirms.
  EXPECT_TRUE(call("plan_cancel").starts_with(R"(err:{"code":"not_found")"));
  EXPECT_TRUE(call("plan_refund").starts_with(R"(err:{"code":"not_found")"));
  EXPECT_TRUE(billing_.calls().empty());
  // Each body has one bad value, an unknown plan or an unknown interval, so each check is
  // exercised alone.
  for (const char* body :
       {R"({"plan":"gold","interval":"monthly"})", R"({"plan":"personal","interval":"daily"})"}) {
    SCOPED_TRACE(body);
    EXPECT_TRUE(call("plan_checkout", body).starts_with(R"(err:{"code":"invalid_setting")"));
  }
  EXPECT_TRUE(billing_.calls().empty());

  // The first checkout draws the secret and saves it before the call; the second presents it.
  const std::string body = R"({"plan":"personal","interval":"monthly","region":" de "})";
  // The session id varies, so only the text around it is compared. The spaces around the region
  // are trimmed: " de " is sent as "DE".
  const std::string opened = call("plan_checkout", body);
  EXPECT_TRUE(opened.starts_with(R"(ok:{"provider":"mock","session_id":"cs_)")) << opened;
  EXPECT_TRUE(opened.ends_with(R"(","window":false,"test_page":false})")) << opened;
  // The whole header value is kept, as the double files the subscription under it and later calls
  // are compared with it.
  const std::string payer = last_authorization("/v1/checkout");
  ASSERT_TRUE(payer.starts_with("Bearer ")) << payer;
  EXPECT_EQ(billing_.calls().back().query, "region=DE");
  ASSERT_TRUE(call("plan_checkout", body).starts_with("ok:"));
  EXPECT_EQ(last_authorization("/v1/checkout"), payer);

  // The service's status becomes the stored plan.
  proto::SubscriptionStatus paid = billing_.subscription(payer).value();
  paid.paid_until = 2'000'000'000;
  paid.grace_until = 2'000'100'000;
  paid.refundable_until = 1'900'000'000;
  billing_.set_subscription(payer, paid);
  // Stops just before the value of cancel_at: the refresh completes it with 0, the cancel with
  // 2000000000, which equals paid_until. A cancelled plan thus stays active until the paid time
  // ends.
  const std::string active =
      R"(ok:{"has_account":true,"plan":"personal","interval":"monthly","state":"active",)"
      R"("mode":"active","paid_until":2000000000,"grace_until":2000100000,)"
      R"("refundable_until":1900000000,"cancel_at":)";
  EXPECT_EQ(call("plan_refresh"), active + R"(0,"covered_by":null})");
  EXPECT_EQ(call("plan_cancel"), active + R"(2000000000,"covered_by":null})");
  EXPECT_EQ(last_authorization("/v1/cancel"), payer);
  const std::string refunded =
      R"(ok:{"has_account":true,"plan":"personal","interval":"monthly","state":"refunded",)"
      R"("mode":"read_only",)";
  EXPECT_TRUE(call("plan_refund").starts_with(refunded));
  EXPECT_EQ(last_authorization("/v1/refund"), payer);
  // A refusal keeps what was stored.
  EXPECT_TRUE(call("plan_refund").starts_with(R"(err:{"code":"server_rejected")"));
  billing_.server().stop();
  EXPECT_TRUE(call("plan_refresh").starts_with(R"(err:{"code":"server_unreachable")"));
  // Read from the stored plan, since the server is stopped: neither the refused second refund nor
  // the failed refresh has overwritten the refunded state.
  EXPECT_NE(call("plan_screen").find(R"("state":"refunded","mode":"read_only")"),
            std::string::npos);
}

}  // namespace
}  // namespace vantrel::shell::testing
