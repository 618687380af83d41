// A family between whole programs: the organiser's and the member's accounts are each a
// vantrel-command-host process with an app data folder of its own (the member's account on two
// devices), against the directory, presence and relay doubles and the billing double on
// 127.0.0.1. The organiser founds the family and pays for its plan; the member joins with the
// invitation, answers a join request the organiser approves and accepts the binding, which the
// directory then lists; the member sees the family's plan and its other device where the family
// is held; the organiser cancels the plan as the family's payer.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "org_programs_suite.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/testing/command_host_client.hpp"
#include "vantrel/testing/eventually.hpp"

namespace family_plan_e2e {

using namespace std::chrono_literals;
using vantrel::testing::CommandHostClient;
using vantrel::testing::ok_reply_json;
using vantrel::testing::one_text_arg;

constexpr const char* kSecret = "correct horse battery";
constexpr const char* kJoinArgs =
    R"({"method":"password","secret":"twelve chars","autoLockMinutes":15})";

// The JSON string a reply answers, or "" when it is no text.
std::string answered_text(const std::string& reply) {
  auto v = ok_reply_json(reply);
  return v ? std::string(v->root().as_string()) : std::string();
}

class FamilyPlanE2e : public vantrel::testing::OrgProgramsSuite<FamilyPlanE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-family-e2e";

 protected:
  static std::size_t calls_of(std::string_view path) {
    std::size_t n = 0;
    for (const auto& c : billing_->calls()) n += c.path == path ? 1 : 0;
    return n;
  }
};

TEST_F(FamilyPlanE2e, FoundPayInviteJoinApproveAndBindAcrossTwoAccounts) {
  CommandHostClient olga = program("olga");
  ASSERT_FALSE(vantrel::testing::onboarded(olga, "olga", kSecret).empty());
  CommandHostClient ben = program("ben");
  CommandHostClient ben_laptop = program("ben-laptop");
  ASSERT_TRUE(ben.start());
  ASSERT_TRUE(ben_laptop.start());
  ASSERT_TRUE(vantrel::testing::join_two_devices(ben, ben_laptop, "ben", kSecret, kJoinArgs));

  // The organiser: the family on its domain, its plan paid as the family (no window host here:
  // the double takes the checkout as paid).
  const std::string created = olga.call("family_create", R"({"domain":"smith.example"})");
  auto founded = ok_reply_json(created);
  ASSERT_TRUE(founded) << created;
  EXPECT_EQ(founded->root().find("family").find("role").as_string(), "organizer");
  ASSERT_TRUE(olga.call("billing_consent",
                        R"({"kind":"family","immediate_start":true,"withdrawal_ack":true})")
                  .starts_with("ok:"));
  const std::string paid = olga.call("family_checkout", R"({"interval":"monthly"})");
  EXPECT_TRUE(paid.starts_with("ok:")) << paid;
  EXPECT_EQ(calls_of("/v1/checkout"), 1u);

  // The invitation, handed over as text; the member joins with it and claims its seat, and sees
  // the family's plan.
  const std::string invited = olga.call("family_invite", R"({"name":"ben"})");
  auto invite = ok_reply_json(invited);
  ASSERT_TRUE(invite) << invited;
  const std::string joined =
      ben.call("family_join", one_text_arg("invite", invite->root().find("invite").as_string()));
  auto member = ok_reply_json(joined);
  ASSERT_TRUE(member) << joined;
  EXPECT_EQ(member->root().find("family").find("role").as_string(), "member");
  EXPECT_EQ(member->root().find("family").find("address").as_string(), "ben@smith.example");
  EXPECT_EQ(member->root().find("status").find("state").as_string(), "active") << joined;
  EXPECT_EQ(member->root().find("status").find("max_users").as_uint(), 6u) << joined;
  EXPECT_EQ(calls_of("/v1/family/claim"), 1u);

  // The join request approved by the organiser; the member accepts the binding, published at the
  // directory for the member's own user.
  const std::string request = answered_text(ben.call("family_join_request"));
  ASSERT_TRUE(request.starts_with("vantrel-family-join:")) << request;
  const std::string binding =
      answered_text(olga.call("family_approve", one_text_arg("request", request)));
  ASSERT_FALSE(binding.empty());
  const std::string accepted = ben.call("family_accept_binding", one_text_arg("binding", binding));
  auto bound = ok_reply_json(accepted);
  ASSERT_TRUE(bound) << accepted;
  EXPECT_TRUE(bound->root().find("family").find("bound").as_bool()) << accepted;
  auto organiser = ok_reply_json(olga.call("family_screen"));
  ASSERT_TRUE(organiser);
  ASSERT_EQ(organiser->root().find("members").size(), 1u);
  EXPECT_EQ(organiser->root().find("members").element(0).find("status").as_string(), "approved");

  // The member's plan screen: covered by the family. Its other device shows where the family is
  // held, from the membership record the first device published.
  auto plan = ok_reply_json(ben.call("plan_screen"));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->root().find("plan").find("covered_by").as_string(), "family");
  std::string elsewhere;
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] {
        elsewhere = ben_laptop.call("family_screen");
        return elsewhere.find(R"("elsewhere":{)") != std::string::npos;
      },
      60s))
      << elsewhere;
  auto laptop = ok_reply_json(elsewhere);
  ASSERT_TRUE(laptop) << elsewhere;
  EXPECT_EQ(laptop->root().find("family").find("role").as_string(), "none");
  EXPECT_EQ(laptop->root().find("elsewhere").find("membership").find("domain").as_string(),
            "smith.example")
      << elsewhere;

  // The organiser cancels as the family's payer: the plan runs to the end of its period.
  const std::string cancelled = olga.call("billing_cancel", R"({"kind":"family"})");
  auto state = ok_reply_json(cancelled);
  ASSERT_TRUE(state) << cancelled;
  EXPECT_EQ(state->root().find("state").as_string(), "active") << cancelled;
  EXPECT_EQ(calls_of("/v1/cancel"), 1u);
  olga.quit();
  ben.quit();
  ben_laptop.quit();
}

// A family plan checked out but never paid for: the organiser's program reads its state as
// "none" (nothing to cancel: the service refuses the cancel), and once paid as "active", whose
// cancel then names its end in the state read next.
TEST_F(FamilyPlanE2e, AnUnpaidFamilyPlanReadsNoneAndOnlyAPaidOneCancels) {
  CommandHostClient olga = program("olga-unpaid");
  ASSERT_FALSE(vantrel::testing::onboarded(olga, "olga", kSecret).empty());
  ASSERT_TRUE(olga.call("family_create", R"({"domain":"jones.example"})").starts_with("ok:"));
  billing_->set_paid_on_test_page(true);
  ASSERT_TRUE(olga.call("family_checkout", R"({"interval":"monthly"})").starts_with("ok:"));
  const std::string unpaid = olga.call("family_plan");
  auto none = ok_reply_json(unpaid);
  ASSERT_TRUE(none) << unpaid;
  EXPECT_EQ(none->root().find("state").as_string(), "none") << unpaid;
  EXPECT_EQ(none->root().find("max_users").as_uint(), 6u) << unpaid;
  const std::string refused = olga.call("billing_cancel", R"({"kind":"family"})");
  EXPECT_TRUE(refused.starts_with(R"(error:{"code":"server_rejected")")) << refused;

  billing_->set_paid_on_test_page(false);
  ASSERT_TRUE(olga.call("family_checkout", R"({"interval":"monthly"})").starts_with("ok:"));
  auto active = ok_reply_json(olga.call("family_plan"));
  ASSERT_TRUE(active);
  EXPECT_EQ(active->root().find("state").as_string(), "active");
  EXPECT_EQ(active->root().find("cancel_at").as_uint(), 0u);
  const std::string cancelled = olga.call("billing_cancel", R"({"kind":"family"})");
  ASSERT_TRUE(cancelled.starts_with("ok:")) << cancelled;
  EXPECT_EQ(olga.call("family_plan"), cancelled);
  olga.quit();
}

}  // namespace family_plan_e2e
