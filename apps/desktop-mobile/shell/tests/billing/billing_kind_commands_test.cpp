// The billing calls by kind through the dispatcher, against the billing double: the own plan's
// payer is the one plan secret the checkout also presents; a family or an organisation the
// account does not run has no payer here, and an unknown kind sends nothing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "billing_fixture.hpp"
#include "vantrel/shell/billing/billing_kind_commands.hpp"

namespace vantrel::shell::testing {
namespace {

class BillingKindCommandsTest : public BillingCommandsTest {
 protected:
  void SetUp() override {
    BillingCommandsTest::SetUp();
    add_billing_kind_commands(world_.registry());
  }
  static bool refused(const std::string& answer, const std::string& code) {
    return answer.starts_with(R"(err:{"code":")" + code + "\"");
  }
};

TEST_F(BillingKindCommandsTest, EachKindNamesItsPayerAndTheOwnPlanHasOneSecret) {
  EXPECT_TRUE(refused(call("billing_cancel", R"({"kind":"plan"})"), "not_initialized"));
  EXPECT_TRUE(refused(call("billing_renewal"), "not_initialized"));
  install_and_unlock();
  struct Case {
    const char* command;
    const char* kind;
    const char* code;
  };
  const Case cases[] = {
      {"billing_cancel", "gold", "invalid_setting"},
      {"billing_refund", "", "invalid_setting"},
      {"billing_cancel", "family", "not_found"},
      {"billing_refund", "organization", "not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.kind);
    const std::string answer = call(c.command, std::string(R"({"kind":")") + c.kind + "\"}");
    EXPECT_TRUE(refused(answer, c.code)) << answer;
  }
  EXPECT_TRUE(billing_.calls().empty());

  // The renewal draws the plan secret; the checkout and the cancel present the same one.
  EXPECT_TRUE(call("billing_renewal").starts_with(R"(ok:{"renewsAt":)"));
  const std::string payer = last_authorization("/v1/subscription/renewal");
  ASSERT_TRUE(payer.starts_with("Bearer "));
  ASSERT_TRUE(
      call("plan_checkout", R"({"plan":"personal","interval":"monthly"})").starts_with("ok:"));
  EXPECT_EQ(last_authorization("/v1/checkout"), payer);
  const std::string cancelled = call("billing_cancel", R"({"kind":"plan"})");
  EXPECT_TRUE(cancelled.starts_with(R"(ok:{"state":"active")")) << cancelled;
  EXPECT_NE(cancelled.find(R"("max_users":1)"), std::string::npos) << cancelled;
  const std::string refunded = call("billing_refund", R"({"kind":"personal"})");
  EXPECT_TRUE(refunded.starts_with(R"(ok:{"state":"refunded")")) << refunded;
  EXPECT_EQ(last_authorization("/v1/refund"), payer);
  // A refunded plan cannot be cancelled: the service's refusal is the answer.
  EXPECT_TRUE(refused(call("billing_cancel", R"({"kind":"plan"})"), "server_rejected"));

  // The family this account organises pays as its family id, the one its checkout presents.
  ASSERT_TRUE(call("family_create", R"({"domain":"smith.example"})").starts_with("ok:"));
  ASSERT_TRUE(call("family_checkout", R"({"interval":"yearly"})").starts_with("ok:"));
  const std::string family = last_authorization("/v1/checkout");
  ASSERT_NE(family, payer);
  const std::string family_cancelled = call("billing_cancel", R"({"kind":"family"})");
  EXPECT_TRUE(family_cancelled.starts_with(R"(ok:{"state":"active")")) << family_cancelled;
  EXPECT_NE(family_cancelled.find(R"("max_users":6)"), std::string::npos) << family_cancelled;
  EXPECT_EQ(last_authorization("/v1/cancel"), family);

  // The consent goes out as the kind's payer with the documents' date and is recorded.
  for (const char* kind : {"personal", "gold"}) {
    const std::string body =
        std::string(R"({"kind":")") + kind + R"(","immediate_start":true,"withdrawal_ack":true})";
    EXPECT_TRUE(refused(call("billing_consent", body), "invalid_setting")) << kind;
  }
  // The two acknowledgements go together (an immediate start waives the withdrawal right): a
  // consent with one alone cannot be recorded and is not sent.
  EXPECT_TRUE(refused(
      call("billing_consent", R"({"kind":"plan","immediate_start":true,"withdrawal_ack":false})"),
      "invalid_settings"));
  EXPECT_EQ(calls_of("/v1/checkout/consent"), 0u);
  EXPECT_EQ(
      call("billing_consent", R"({"kind":"family","immediate_start":true,"withdrawal_ack":true})"),
      "ok:null");
  EXPECT_EQ(last_authorization("/v1/checkout/consent"), family);
  const auto consent = billing_.calls().back();
  auto sent = proto::decode_versioned<proto::ConsentRequest>(proto::ByteView(consent.body));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, (proto::ConsentRequest{"2026-12-15", true, true}));
  const std::string status = world_.call("legal_status", "{}");
  EXPECT_NE(status.find(R"("checkout":{"kind":"family","terms_version":"2026-12-15",)"
                        R"("immediate_start":true,"withdrawal_ack":true,"at":)"),
            std::string::npos)
      << status;
}

// The portal: a one-time code asked for as the kind's payer, its sign-in address on the
// deployment's portal address handed to the program's browser with the kind.
TEST_F(BillingKindCommandsTest, ThePortalOpensTheSignInAddressForTheKindsPayer) {
  install_and_unlock();
  ::unsetenv("VANTREL_PORTAL_URL");
  EXPECT_TRUE(refused(call("billing_portal_open", R"({"kind":"plan"})"), "portal_unavailable"));
  EXPECT_TRUE(billing_.calls().empty()) << "no portal address: nothing asked for";

  ::setenv("VANTREL_PORTAL_URL", "http://127.0.0.1:9/portal/", 1);
  struct Opened {
    std::string kind;
    std::string link;
  };
  std::vector<Opened> opened;
  bool browser = true;
  PlanLock* plan = world_.states().find<PlanLock>();
  ASSERT_NE(plan, nullptr);
  plan->open_portal = [&](std::string kind,
                          std::string_view link) -> std::expected<void, ipc::UiError> {
    if (!browser)
      return std::unexpected(ipc::UiError::from_kind(proto::ErrorKind::PortalUnavailable));
    opened.push_back({std::move(kind), std::string(link)});
    return {};
  };
  EXPECT_TRUE(refused(call("billing_portal_open", R"({"kind":"gold"})"), "invalid_setting"));
  EXPECT_EQ(call("billing_portal_open", R"({"kind":"plan"})"), "ok:null");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].kind, "plan");
  EXPECT_TRUE(opened[0].link.starts_with("http://127.0.0.1:9/portal/signin?code=portal"))
      << opened[0].link;
  EXPECT_EQ(opened[0].link.size(),
            std::string("http://127.0.0.1:9/portal/signin?code=").size() + 43);
  const auto asked = billing_.calls().back();
  EXPECT_EQ(asked.path, "/v1/portal/link");
  auto sent = proto::decode_versioned<proto::PortalLinkRequest>(proto::ByteView(asked.body));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->kind, "plan");
  // The payer is the own plan's one secret, the one its renewal presents.
  ASSERT_TRUE(call("billing_renewal").starts_with("ok:"));
  EXPECT_EQ(asked.authorization, last_authorization("/v1/subscription/renewal"));

  // No browser to open it in: portal_unavailable.
  browser = false;
  EXPECT_TRUE(refused(call("billing_portal_open", R"({"kind":"personal"})"), "portal_unavailable"));
  EXPECT_EQ(opened.size(), 1u);
  plan->open_portal = nullptr;
  ::unsetenv("VANTREL_PORTAL_URL");
}

}  // namespace
}  // namespace vantrel::shell::testing
