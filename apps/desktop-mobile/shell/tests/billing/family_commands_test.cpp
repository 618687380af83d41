// The family screen and creation through the dispatcher, on an unlocked passphrase account that
// is not registered (nothing leaves the machine).

#include "vantrel/shell/billing/family_commands.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../invoke_fixture.hpp"
#include "../onboarding/onboarding_fixture.hpp"
#include "vantrel/api/account/account_jobs.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/api/family/family_record.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/org/invitation.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/proto/org/invitation.hpp"
#include "vantrel/proto/text/mail_address.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/shell/shell/endpoints.hpp"
#include "vantrel/shell/startup/program.hpp"
#include "vantrel/testing/billing_double.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace vantrel::shell::testing {
namespace {

constexpr std::string_view kPass = "family commands pass";

class FamilyCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add_family_commands(world_.registry());
    world_.states().add(std::make_shared<FamilyLock>());
    states_ = std::shared_ptr<const StateRegistry>(std::shared_ptr<void>{}, &world_.states());
  }
  void install_and_unlock() {
    auto pending = api::create_account(world_.account_dir(), "ada", "http://127.0.0.1:9");
    ASSERT_TRUE(pending);
    ASSERT_TRUE(confirm_asked_words(*pending));
    api::InstallLock lock;
    lock.method = proto::LockMethod::Password;
    lock.secret = crypto::SecretBytes(kPass.begin(), kPass.end());
    lock.minutes = 15;
    {
      auto account = api::install_pending_account(*pending, lock);
      ASSERT_TRUE(account) << account.error().code;
    }
    const std::string unlocked =
        world_.call("session_unlock", R"({"secret":")" + std::string(kPass) + R"("})");
    ASSERT_TRUE(unlocked.find(R"("unlocked":true)") != std::string::npos) << unlocked;
  }
  std::string call(const std::string& command, const std::string& body = "{}") {
    return invoke_and_wait(world_.registry(), answers_,
                           json_invocation(answers_, command, body, states_));
  }

  OnboardingWorld world_{"http://127.0.0.1:9"};
  std::shared_ptr<const StateRegistry> states_;
  Answers answers_;
};

TEST_F(FamilyCommandsTest, CreateOnceAndTheScreenShowsTheOrganiser) {
  const std::string not_initialized = R"(err:{"code":"not_initialized")";
  EXPECT_TRUE(call("family_screen").starts_with(not_initialized));
  EXPECT_TRUE(call("family_create", R"({"domain":"smith.example"})").starts_with(not_initialized));

  install_and_unlock();
  EXPECT_EQ(call("family_screen"),
            R"(ok:{"role":"none","domain":null,"address":null,"bound":false,)"
            R"("organizer":null,"members":[],"max_users":0})");
  EXPECT_TRUE(call("family_create", R"({"domain":"not a domain"})")
                  .starts_with(R"(err:{"code":"invalid_address")"));
  const std::string created = call("family_create", R"({"domain":" Smith.Example. "})");
  ASSERT_TRUE(created.starts_with(R"(ok:{"domain":"smith.example","org_fp":")")) << created;
  EXPECT_NE(created.find(R"("txt_name":"_vantrel.smith.example.")"), std::string::npos);
  EXPECT_NE(created.find(R"("well_known_url":"https://smith.example/.well-known/vantrel")"),
            std::string::npos);
  // Saved: the screen reads it back, and a second family is refused.
  EXPECT_EQ(call("family_screen"),
            R"(ok:{"role":"organizer","domain":"smith.example","address":null,"bound":false,)"
            R"("organizer":null,"members":[],"max_users":6})");
  EXPECT_TRUE(call("family_create", R"({"domain":"other.example"})")
                  .starts_with(R"(err:{"code":"already_initialized")"));
}

TEST_F(FamilyCommandsTest, JoinSavesTheMemberOnlyAfterTheClaim) {
  vantrel::testing::BillingDouble billing;
  ::setenv("VANTREL_BILLING_URL", billing.base_url().c_str(), 1);
  const std::unique_ptr<void, void (*)(void*)> unset(
      &billing, [](void*) { ::unsetenv("VANTREL_BILLING_URL"); });
  // Another account's family: a paid plan, an invitation and its seat.
  proto::FamilyState organiser;
  ASSERT_TRUE(api::family::create_family(organiser, "smith.example"));
  const auto olga =
      crypto::user_fingerprint(vantrel::testing::fixed_identity(51).public_key().view(), "olga");
  const std::uint64_t now = unix_now_secs();
  auto invite = api::family::family_add_member(organiser, "ada", olga, now).value();
  const crypto::Key32 family_id(
      std::span<const std::uint8_t, 32>(api::family::family_id_of(organiser).value()));
  proto::SubscriptionStatus plan;
  plan.state = proto::SubscriptionState::Active;
  plan.plan = proto::PlanTier::Family;
  plan.paid_until = now + 86'400;
  billing.set_subscription(*net::billing_auth_header(net::BillingAuth::bearer(family_id)), plan);
  {
    rt::Runtime runtime{rt::workers(1)};
    auto client =
        net::billing_client_new(billing.base_url(), net::ServiceClientOptions{nullptr, {}, {}});
    ASSERT_TRUE(client);
    ASSERT_TRUE(rt::block_on(
        runtime.handle(),
        net::family_seats_call(
            *client, net::BillingAuth::bearer(family_id), invite.member.id,
            crypto::Key32(std::span<const std::uint8_t, 32>(invite.member.secret.bytes)))));
  }
  install_and_unlock();
  const std::string body = R"({"invite":")" + invite.text + R"("})";

  billing.script("/v1/family/claim", {vantrel::testing::BillingDouble::refusal(409, 0)});
  EXPECT_TRUE(call("family_join", body).starts_with(R"(err:{"code":"invite_used")"));
  EXPECT_TRUE(call("family_screen").starts_with(R"(ok:{"role":"none")"));

  const std::string joined = call("family_join", body);
  EXPECT_EQ(joined, R"(ok:{"state":"active","paid_until":)" + std::to_string(now + 86'400) +
                        R"(,"grace_until":0,"cancel_at":0,"refundable_until":0,"max_users":6})");
  const std::string screen = call("family_screen");
  EXPECT_TRUE(screen.starts_with(
      R"(ok:{"role":"member","domain":"smith.example","address":"ada@smith.example","bound":false,)"))
      << screen;
  EXPECT_TRUE(call("family_join", body).starts_with(R"(err:{"code":"already_initialized")"));

  // The member's join request is one the organiser approves.
  const std::string request = call("family_join_request");
  ASSERT_TRUE(request.starts_with(R"(ok:"vantrel-family-join:)")) << request;
  const std::string text = request.substr(4, request.size() - 5);
  EXPECT_TRUE(api::family::approve_family_join(organiser, text, now));
}

TEST_F(FamilyCommandsTest, AnInvitationIsKeptOnlyWithItsSeat) {
  vantrel::testing::BillingDouble billing;
  billing.set_seat_limit(1);
  ::setenv("VANTREL_BILLING_URL", billing.base_url().c_str(), 1);
  const std::unique_ptr<void, void (*)(void*)> unset(
      &billing, [](void*) { ::unsetenv("VANTREL_BILLING_URL"); });
  install_and_unlock();
  EXPECT_TRUE(call("family_invite", R"({"name":"max"})").starts_with(R"(err:{"code":"not_found")"));
  ASSERT_TRUE(call("family_create", R"({"domain":"smith.example"})").starts_with("ok:"));

  const std::string invited = call("family_invite", R"({"name":" max "})");
  ASSERT_TRUE(invited.starts_with(R"(ok:{"address":"max@smith.example","invite":"vantrel-family:)"))
      << invited;
  ASSERT_EQ(billing.calls().size(), 1u);
  EXPECT_EQ(billing.calls()[0].path, "/v1/family/seats");
  EXPECT_TRUE(billing.calls()[0].authorization.starts_with("Bearer "));
  // The service has no seat left: family_full, and the second invitation is not kept.
  EXPECT_TRUE(
      call("family_invite", R"({"name":"ann"})").starts_with(R"(err:{"code":"family_full")"));
  const std::string screen = call("family_screen");
  EXPECT_NE(screen.find("max@smith.example"), std::string::npos);
  EXPECT_EQ(screen.find("ann@smith.example"), std::string::npos);

  // Max's join request, made from the invitation text, is approved once for one user.
  const std::size_t start = invited.find("vantrel-family:");
  const std::string invite_text = invited.substr(start, invited.find('"', start) - start);
  auto invitation = api::family::read_family_invitation(invite_text, unix_now_secs());
  ASSERT_TRUE(invitation);
  auto max_mail = proto::parse_mail_address(invitation->mail_address.view());
  ASSERT_TRUE(max_mail);
  const auto join_text = [&](std::uint8_t seed, std::string_view name) {
    const auto user = crypto::user_fingerprint(
        vantrel::testing::fixed_identity(seed).public_key().view(), std::string(name));
    auto request = crypto::make_join_request(invitation->secret.bytes, *max_mail, user);
    return R"({"request":")" + proto::encode_family_join_text(request.value()).value() + R"("})";
  };
  const std::string max_request = join_text(61, "max");
  const std::string bound = call("family_approve", max_request);
  EXPECT_TRUE(bound.starts_with(R"(ok:"vantrel-binding:)")) << bound;
  // Saved: a repeat for the same user answers again, another user is refused.
  EXPECT_TRUE(call("family_approve", max_request).starts_with(R"(ok:"vantrel-binding:)"));
  EXPECT_TRUE(
      call("family_approve", join_text(62, "eve")).starts_with(R"(err:{"code":"invite_used")"));
  EXPECT_TRUE(call("family_approve", R"({"request":"vantrel-family-join:bad"})")
                  .starts_with(R"(err:{"code":")"));
  EXPECT_TRUE(call("family_join_request").starts_with(R"(err:{"code":"not_found")"));
}

}  // namespace
}  // namespace vantrel::shell::testing
