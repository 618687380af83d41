// The sponsorship commands through the dispatcher: no session answers not_initialized; an
// account outside any organisation sees no seats and its own sponsorship only, and every
// administrator's call is refused before anything is sent (the seat list itself is core-api's,
// tested there against the same double with an administrator's key set).

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "billing_fixture.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/proto/billing/sponsor_statement.hpp"
#include "vantrel/runtime/bridge.hpp"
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
      {"business_sponsor_issue",
       R"({"id":"000102030405060708090a0b0c0d0e0f","user":"kim.aaaa-bbbb-cccc"})", "not_admin"},
      {"business_sponsor_issue", R"({"id":"0001","user":"kim.aaaa-bbbb-cccc"})", "invalid_setting"},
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

// An organisation registered a two-way seat at the double and made the invite text for it; the
// account redeems it once and then shows the pending sponsorship. The second redeem, and one
// of a text that is not an invite, change nothing.
TEST_F(SponsorCommandsTest, ARedeemedInviteIsTheAccountsPendingSponsorship) {
  const std::uint64_t now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  const crypto::Key32 org_key = crypto::random_key32().value();
  const crypto::Key32 secret = crypto::random_key32().value();
  proto::SponsorshipRequest seat;
  seat.id = proto::Id16{0x33};
  const auto digest = net::family_seat_digest(secret);
  std::copy(digest.begin(), digest.end(), seat.subject.begin());
  seat.scope = proto::SponsorScope::TwoWay;
  {
    rt::Runtime runtime{rt::workers(1)};
    auto client =
        net::billing_client_new(billing_.base_url(), net::ServiceClientOptions{nullptr, {}, {}});
    ASSERT_TRUE(client);
    ASSERT_TRUE(rt::block_on(runtime.handle(),
                             net::sponsorship_invite_call(std::move(*client), org_key, seat)));
  }
  proto::SponsorInvite invite;
  invite.sponsor_name = *proto::BoundedString<512>::copy("Acme");
  invite.sponsor_id[0] = 0xAC;
  invite.label = *proto::BoundedString<64>::copy("Ada");
  invite.two_way = true;
  invite.secret = proto::WipedArray<32>(secret.view());
  invite.expires_at = now + 86'400;
  const std::string text = proto::encode_sponsor_invite_text(invite).value();
  const std::string body = R"({"invite":")" + text + R"(\n"})";

  EXPECT_TRUE(
      call("business_sponsor_redeem", body).starts_with(R"(err:{"code":"not_initialized")"));
  install_and_unlock();
  EXPECT_TRUE(call("business_sponsor_refresh").starts_with(R"(err:{"code":"not_found")"));
  EXPECT_TRUE(call("business_sponsor_upgrade_checkout", R"({"interval":"monthly"})")
                  .starts_with(R"(err:{"code":"not_found")"));
  EXPECT_TRUE(call("business_sponsor_upgrade_finish").starts_with(R"(err:{"code":"not_found")"));
  EXPECT_TRUE(call("business_sponsor_redeem", R"({"invite":"vantrel-family:AAAA"})")
                  .starts_with(R"(err:{"code":"invalid_invite")"));
  EXPECT_EQ(calls_of("/v1/family/claim"), 0u);

  EXPECT_EQ(call("business_sponsor_redeem", body),
            R"(ok:{"org_name":"Acme","scope":"two_way","contact_invite":""})");
  EXPECT_TRUE(last_authorization("/v1/family/claim").starts_with("Seat "));
  const std::string screen = call("business_sponsor_screen");
  EXPECT_NE(screen.find(R"("own":{"org_name":"Acme")"), std::string::npos) << screen;
  EXPECT_NE(screen.find(R"("state":"pending")"), std::string::npos) << screen;

  EXPECT_TRUE(
      call("business_sponsor_redeem", body).starts_with(R"(err:{"code":"already_initialized")"));
  EXPECT_EQ(calls_of("/v1/family/claim"), 1u);
  // The account is not registered, so no directory answers it: the grant cannot be learnt and
  // the sponsorship stays pending (the service's sponsor key is at hand).
  billing_.set_sponsor_signer(
      std::make_shared<const crypto::IdentityKey>(crypto::generate_identity_key().value()), now);
  EXPECT_TRUE(call("business_sponsor_refresh").starts_with(R"(err:{"code":"server_unreachable")"));
  EXPECT_NE(call("business_sponsor_screen").find(R"("state":"pending")"), std::string::npos);

  // Leaving for a plan of its own: the plan secret is drawn once and presented on every checkout.
  EXPECT_TRUE(call("business_sponsor_upgrade_checkout", R"({"interval":"weekly"})")
                  .starts_with(R"(err:{"code":"invalid_setting")"));
  const std::size_t checkouts = calls_of("/v1/checkout");
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(
        call("business_sponsor_upgrade_checkout", R"({"interval":"monthly"})").starts_with("ok:"));
  }
  ASSERT_EQ(calls_of("/v1/checkout"), checkouts + 2);
  const std::string payer = last_authorization("/v1/checkout");
  EXPECT_TRUE(payer.starts_with("Bearer "));
  std::size_t same = 0;
  for (const auto& c : billing_.calls())
    same += c.path == "/v1/checkout" && c.authorization == payer;
  EXPECT_EQ(same, 2u);
  // Paid (the double's checkout makes the plan active); the statement goes to a directory the
  // unregistered account cannot reach, so the sponsorship is not marked upgraded.
  EXPECT_TRUE(
      call("business_sponsor_upgrade_finish").starts_with(R"(err:{"code":"server_unreachable")"));
  EXPECT_EQ(last_authorization("/v1/sponsor/upgrade"), payer);
  EXPECT_NE(call("business_sponsor_screen").find(R"("state":"pending")"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::shell::testing
