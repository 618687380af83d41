// The family commands through the dispatcher, on an unlocked passphrase account that is not
// registered (nothing leaves the machine but the billing calls), against the billing double.

#include "vantrel/shell/billing/family_commands.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "billing_fixture.hpp"
#include "vantrel/api/family/family_record.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/org/invitation.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/proto/org/invitation.hpp"
#include "vantrel/proto/text/mail_address.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/shell/billing/billing_kind_commands.hpp"
#include "vantrel/shell/shell/endpoints.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace vantrel::shell::testing {
namespace {

using FamilyCommandsTest = BillingCommandsTest;

// Compared as a whole string, so the order of the keys and the explicit nulls are part of what the
// tests fix.
constexpr std::string_view kNoFamily =
    R"({"family":{"role":"none","domain":null,"address":null,"bound":false,"organizer":null,)"
    R"("members":[],"max_users":0},"status":null,"dns":null,"members":null,"elsewhere":null})";

TEST_F(FamilyCommandsTest, CreateOnceAndTheScreenShowsTheOrganiser) {
  const std::string not_initialized = R"(err:{"code":"not_initialized")";
  EXPECT_TRUE(call("family_screen").starts_with(not_initialized));
  EXPECT_TRUE(call("family_create", R"({"domain":"smith.example"})").starts_with(not_initialized));

  install_and_unlock();
  EXPECT_EQ(call("family_screen"), "ok:" + std::string(kNoFamily));
  EXPECT_TRUE(call("family_create", R"({"domain":"not a domain"})")
                  .starts_with(R"(err:{"code":"invalid_address")"));
  // The domain is normalised before it is saved: outer spaces and the trailing dot go and the
  // letters become lower case, so " Smith.Example. " is stored as smith.example.
  const std::string created = call("family_create", R"({"domain":" Smith.Example. "})");
  const std::string organiser =
      R"(ok:{"family":{"role":"organizer","domain":"smith.example","address":null,"bound":false,)"
      R"("organizer":null,"members":[],"max_users":6},"status":null,)"
      R"("dns":{"domain":"smith.example","org_fp":")";
  // The reply is checked by its start, two inner pieces and its end, because the org_fp value in
  // the middle comes from the new family and is not known beforehand.
  ASSERT_TRUE(created.starts_with(organiser)) << created;
  EXPECT_NE(created.find(R"("txt_name":"_vantrel.smith.example.")"), std::string::npos);
  EXPECT_NE(created.find(R"("well_known_url":"https://smith.example/.well-known/vantrel")"),
            std::string::npos);
  EXPECT_TRUE(created.ends_with(R"("members":[],"elsewhere":null})")) << created;
  // Saved: the screen reads it back, and a second family is refused.
  EXPECT_EQ(call("family_screen"), created);
  EXPECT_TRUE(call("family_create", R"({"domain":"other.example"})")
                  .starts_with(R"(err:{"code":"already_initialized")"));
}

TEST_F(FamilyCommandsTest, JoinSavesTheMemberOnlyAfterTheClaim) {
  // Another account's family: a paid plan, an invitation and its seat.
  proto::FamilyState organiser;
  // This state is held by the test alone and plays the organiser's side; the account under test
  // learns of the family through the invitation text.
  ASSERT_TRUE(api::family::create_family(organiser, "smith.example"));
  const auto olga =
      crypto::user_fingerprint(vantrel::testing::fixed_identity(51).public_key().view(), "olga");
  // Taken once and reused, since the expected reply below has to contain exactly now + 86400 as
  // paid_until.
  const std::uint64_t now = unix_now_secs();
  auto invite = api::family::family_add_member(organiser, "ada", olga, now).value();
  // The fixed-extent span needs an id of exactly 32 bytes. The same key pays for the plan and
  // registers the seat, which puts both under one payer at the double.
  const crypto::Key32 family_id(
      std::span<const std::uint8_t, 32>(api::family::family_id_of(organiser).value()));
  proto::SubscriptionStatus plan;
  plan.state = proto::SubscriptionState::Active;
  plan.plan = proto::PlanTier::Family;
  plan.paid_until = now + 86'400;
  // The double files the plan under the authorization header, so it must be built from the same
  // family id that the seat call below presents.
  billing_.set_subscription(*net::billing_auth_header(net::BillingAuth::bearer(family_id)), plan);
  {
    // The seat is registered straight through the network client, with a runtime of its own that
    // ends with this block. The client is declared after the runtime and so is destroyed before
    // it.
    rt::Runtime runtime{rt::workers(1)};
    auto client =
        net::billing_client_new(billing_.base_url(), net::ServiceClientOptions{nullptr, {}, {}});
    ASSERT_TRUE(client);
    // Registers the member id and secret that the invitation carries, giving the later claim a
    // seat to match. For a family run by the account itself, family_invite makes this call.
    ASSERT_TRUE(rt::block_on(
        runtime.handle(),
        net::family_seats_call(
            *client, net::BillingAuth::bearer(family_id), invite.member.id,
            crypto::Key32(std::span<const std::uint8_t, 32>(invite.member.secret.bytes)))));
  }
  install_and_unlock();
  const std::string body = R"({"invite":")" + invite.text + R"("})";

  // The scripted refusal answers one claim only. The 409 becomes invite_used, the screen still
  // shows no family, and the same invitation then succeeds on the next call, so a failed claim
  // leaves nothing behind that blocks a retry.
  billing_.script("/v1/family/claim", {vantrel::testing::BillingDouble::refusal(409, 0)});
  EXPECT_TRUE(call("family_join", body).starts_with(R"(err:{"code":"invite_used")"));
  EXPECT_EQ(call("family_screen"), "ok:" + std::string(kNoFamily));

  const std::string joined = call("family_join", body);
  const std::string member =
      R"({"family":{"role":"member","domain":"smith.example","address":"ada@smith.example",)"
      R"("bound":false,"organizer":")" +
      proto::fmt_user_address(olga) + R"(","members":[],"max_users":6},)";
  // The join reply carries the plan status learned from the service, with the organiser shown by
  // address. A member sees an empty member list and no dns part.
  EXPECT_EQ(joined, "ok:" + member + R"("status":{"state":"active","mode":"active",)" +
                        R"("can_send":true,"paid_until":)" + std::to_string(now + 86'400) +
                        R"(,"grace_until":0,"max_users":6,"cancel_at":0,"refundable_until":0},)" +
                        R"("dns":null,"members":null,"elsewhere":null})");
  // The screen shows the saved membership but a null status: the plan state returned by the join
  // is not part of what it reads back.
  EXPECT_EQ(call("family_screen"),
            "ok:" + member + R"("status":null,"dns":null,"members":null,"elsewhere":null})");
  EXPECT_TRUE(call("family_join", body).starts_with(R"(err:{"code":"already_initialized")"));
  // The family pays for its member: the plan screen says what covers the account.
  EXPECT_NE(call("plan_screen").find(R"("covered_by":"family")"), std::string::npos);

  // The member's join request is one the organiser approves; the binding it answers is checked
  // against the member's family before anything is published, and publishing it needs an
  // account the directory knows: the member stays unbound.
  const std::string request = call("family_join_request");
  ASSERT_TRUE(request.starts_with(R"(ok:"vantrel-family-join:)")) << request;
  // Strips the reply down to the bare text: four characters for ok:" in front and one closing
  // quote behind. For ok:"abc", of size 8, substr(4, 3) gives abc.
  const std::string text = request.substr(4, request.size() - 5);
  auto binding = api::family::approve_family_join(organiser, text, now);
  ASSERT_TRUE(binding);
  proto::FamilyState other;
  ASSERT_TRUE(api::family::create_family(other, "jones.example"));
  (void)api::family::family_add_member(other, "ada", olga, now).value();
  struct Case {
    const char* what;
    std::string text;
    const char* reply;
  };
  // The cases run from unreadable to readable. A prefix with no content and a text with an added =
  // both fail as invalid_link, while the real binding gets past parsing despite the leading spaces
  // and the trailing newline (\\n here is a JSON escape) and stops at not_registered.
  const Case cases[] = {
      {"not a binding text", "vantrel-binding:", R"(err:{"code":"invalid_link")"},
      {"a padded text", *binding + "=", R"(err:{"code":"invalid_link")"},
      {"its own binding, on an account the directory does not know", "  " + *binding + "\\n",
       R"(err:{"code":"not_registered")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reply = call("family_accept_binding", R"({"binding":")" + c.text + R"("})");
    EXPECT_TRUE(reply.starts_with(c.reply)) << reply;
    // Checked after each case, so a refusal that had already marked the member as bound would show
    // up under the case that caused it.
    EXPECT_NE(call("family_screen").find(R"("bound":false)"), std::string::npos);
  }
}

TEST_F(FamilyCommandsTest, AnInvitationIsKeptOnlyWithItsSeat) {
  // One seat is enough for max and makes the next invitation, for ann, run into the service's
  // limit.
  billing_.set_seat_limit(1);
  install_and_unlock();
  EXPECT_TRUE(call("family_invite", R"({"name":"max"})").starts_with(R"(err:{"code":"not_found")"));
  ASSERT_TRUE(call("family_create", R"({"domain":"smith.example"})").starts_with("ok:"));

  const std::string invited = call("family_invite", R"({"name":" max "})");
  ASSERT_TRUE(invited.starts_with(R"(ok:{"address":"max@smith.example","invite":"vantrel-family:)"))
      << invited;
  // The count covers everything since the start of the test, so it also shows that the refused
  // invitation and family_create sent nothing to the billing service.
  ASSERT_EQ(billing_.calls().size(), 1u);
  EXPECT_EQ(billing_.calls()[0].path, "/v1/family/seats");
  EXPECT_TRUE(billing_.calls()[0].authorization.starts_with("Bearer "));
  // The service has no seat left: family_full, and the second invitation is not kept.
  EXPECT_TRUE(
      call("family_invite", R"({"name":"ann"})").starts_with(R"(err:{"code":"family_full")"));
  const std::string screen = call("family_screen");
  EXPECT_NE(screen.find("max@smith.example"), std::string::npos);
  EXPECT_EQ(screen.find("ann@smith.example"), std::string::npos);

  // Max's join request, made from the invitation text, is approved once for one user.
  const std::string invite_text = member_text(invited, "invite");
  // Reads the text the way the invited person's side would, which gives the test the secret and
  // mail address needed to build join requests.
  auto invitation = api::family::read_family_invitation(invite_text, unix_now_secs());
  ASSERT_TRUE(invitation);
  auto max_mail = proto::parse_mail_address(invitation->mail_address.view());
  ASSERT_TRUE(max_mail);
  // Builds the body for family_approve. Both users below present the same invitation secret and
  // address and differ only in identity and name, so eve's refusal comes from the invitation
  // already belonging to max and not from a bad request.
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
  // The organiser has a family but did not join one, so there is no join request to hand out.
  EXPECT_TRUE(call("family_join_request").starts_with(R"(err:{"code":"not_found")"));
}

TEST_F(FamilyCommandsTest, RemovingReleasesTheSeatBeforeTheMemberGoes) {
  install_and_unlock();
  EXPECT_TRUE(call("family_remove", R"({"address":"max@smith.example"})")
                  .starts_with(R"(err:{"code":"not_found")"));
  ASSERT_TRUE(call("family_create", R"({"domain":"smith.example"})").starts_with("ok:"));
  ASSERT_TRUE(call("family_invite", R"({"name":"max"})").starts_with("ok:"));
  // Kept as the key for looking up seats at the double, which files them by the authorization that
  // registered them.
  const std::string payer = last_authorization("/v1/family/seats");
  ASSERT_EQ(billing_.seats(payer).size(), 1u);

  // The service refuses: the member stays, with its seat.
  billing_.script("/v1/family/seats/remove", {vantrel::testing::BillingDouble::refusal(409, 5)});
  // A 409 becomes server_rejected here, while the same status on a claim becomes invite_used: the
  // meaning of a refusal depends on the call it answers.
  EXPECT_TRUE(call("family_remove", R"({"address":"max@smith.example"})")
                  .starts_with(R"(err:{"code":"server_rejected")"));
  EXPECT_NE(call("family_screen").find(R"("status":"invited")"), std::string::npos);

  // Never approved, so nothing to revoke: the seat is released as the family id, then the
  // member is marked removed and saved.
  const std::string removed = call("family_remove", R"({"address":" max@smith.example "})");
  ASSERT_TRUE(removed.starts_with(R"(ok:{"family":{"role":"organizer")")) << removed;
  EXPECT_NE(removed.find(R"("status":"removed")"), std::string::npos) << removed;
  EXPECT_EQ(last_authorization("/v1/family/seats/remove"), payer);
  EXPECT_TRUE(billing_.seats(payer).empty());
  // Both sides drop the three characters ok: and must otherwise match, which shows that the
  // removal was saved and not merely reported.
  EXPECT_EQ(call("family_screen").substr(3), removed.substr(3));
  // The removed member is still listed with the status removed, yet a second removal treats the
  // address as not found.
  EXPECT_TRUE(call("family_remove", R"({"address":"max@smith.example"})")
                  .starts_with(R"(err:{"code":"not_found")"));
}

TEST_F(FamilyCommandsTest, TheFamilyCheckoutPaysAsTheFamilyId) {
  install_and_unlock();
  const std::string body = R"({"interval":"yearly","region":"de"})";
  EXPECT_TRUE(call("family_checkout", body).starts_with(R"(err:{"code":"not_found")"));
  ASSERT_TRUE(call("family_create", R"({"domain":"smith.example"})").starts_with("ok:"));
  ASSERT_TRUE(call("family_invite", R"({"name":"max"})").starts_with("ok:"));
  EXPECT_TRUE(call("family_checkout", R"({"interval":"weekly"})")
                  .starts_with(R"(err:{"code":"invalid_setting")"));
  // Neither the missing family nor the unknown interval reached the service: both are refused
  // before a checkout is sent.
  EXPECT_EQ(calls_of("/v1/checkout"), 0u);

  // No window host here: the session is answered, no window opened.
  const std::string opened = call("family_checkout", body);
  EXPECT_TRUE(opened.starts_with(R"(ok:{"provider":"mock","session_id":"cs_)")) << opened;
  EXPECT_TRUE(opened.ends_with(R"(","window":false,"test_page":false})")) << opened;
  const std::string payer = last_authorization("/v1/checkout");
  // Seats and checkout must present the same payer, or the paid plan and the seats it covers would
  // be filed under different accounts at the service.
  EXPECT_EQ(payer, last_authorization("/v1/family/seats"));
  // The region was given as de and goes out in upper case. Using back() also shows that the
  // checkout was the last billing call the command made.
  EXPECT_EQ(billing_.calls().back().query, "region=DE");
  const auto plan = billing_.subscription(payer);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->plan, proto::PlanTier::Family);
  EXPECT_EQ(plan->interval, proto::BillingInterval::Yearly);

  billing_.script("/v1/checkout", {vantrel::testing::BillingDouble::refusal(402, 4)});
  EXPECT_TRUE(call("family_checkout", body).starts_with(R"(err:{"code":"payment_required")"));
}

// The family plan's state at the service, as the family id: checked out but never paid for it is
// "none" and a cancel is the service's refusal; paid, it is active and the cancel names its end.
TEST_F(FamilyCommandsTest, TheFamilyPlanSaysWhetherItIsPaidForAndSoWhetherItCancels) {
  // The fixture's SetUp registers only the family and plan commands, and billing_cancel belongs to
  // this further set.
  add_billing_kind_commands(world_.registry());
  EXPECT_TRUE(call("family_plan").starts_with(R"(err:{"code":"not_initialized")"));
  install_and_unlock();
  EXPECT_TRUE(call("family_plan").starts_with(R"(err:{"code":"not_found")"));
  EXPECT_TRUE(billing_.calls().empty());
  ASSERT_TRUE(call("family_create", R"({"domain":"smith.example"})").starts_with("ok:"));
  // With this switch on, a checkout is answered but leaves the plan unpaid, which is how the state
  // none arises below. The user limit is still reported as 6.
  billing_.set_paid_on_test_page(true);
  ASSERT_TRUE(call("family_checkout", R"({"interval":"yearly"})").starts_with("ok:"));
  const std::string unpaid = call("family_plan");
  EXPECT_EQ(unpaid, R"(ok:{"state":"none","paid_until":0,"grace_until":0,"cancel_at":0,)"
                    R"("refundable_until":0,"max_users":6})");
  EXPECT_TRUE(call("billing_cancel", R"({"kind":"family"})")
                  .starts_with(R"(err:{"code":"server_rejected")"));

  billing_.set_paid_on_test_page(false);
  // A second checkout for the same family, now with the switch off, is what turns the plan active.
  ASSERT_TRUE(call("family_checkout", R"({"interval":"yearly"})").starts_with("ok:"));
  const std::string payer = last_authorization("/v1/checkout");
  EXPECT_TRUE(call("family_plan").starts_with(R"(ok:{"state":"active",)"));
  EXPECT_EQ(last_authorization("/v1/subscription"), payer);
  const std::string cancelled = call("billing_cancel", R"({"kind":"family"})");
  ASSERT_TRUE(cancelled.starts_with(R"(ok:{"state":"active",)")) << cancelled;
  // The cancel answers with a plan that is still active, and asking again gives the identical
  // text, so the cancellation is held by the service.
  EXPECT_EQ(call("family_plan"), cancelled);
}

}  // namespace
}  // namespace vantrel::shell::testing
