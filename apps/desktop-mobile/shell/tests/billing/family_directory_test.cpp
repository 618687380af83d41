// The family commands that reach the directory, on an account onboarding registered with the
// directory double, with the billing double beside it: the organiser's own address published,
// its domain checked, its renewals read, a bound member revoked and removed; a member accepting
// its binding, and the family upkeep taking the bindings offered to it.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "billing_fixture.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/family/family_record.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/org/invitation.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/org/invitation.hpp"
#include "vantrel/proto/text/mail_address.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/shell/endpoints.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/fixed_identity.hpp"
#include "vantrel/testing/http_test_server.hpp"

namespace vantrel::shell::testing {
namespace {

class FamilyDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VANTREL_BILLING_URL", billing_.base_url().c_str(), 1);
    directory_ = onboarding_directory();
    world_ = std::make_unique<OnboardingWorld>(directory_->base_url());
    world_->with_session_directory();
    add_family_commands(world_->registry());
    add_plan_commands(world_->registry());
    world_->states().add(std::make_shared<FamilyLock>());
    world_->states().add(std::make_shared<PlanLock>());
    user_id_ = world_->begin_confirmed("alice");
    const std::string setup = world_->call(
        "onboarding_finish",
        R"({"method":"password","secret":"correct horse battery","autoLockMinutes":15})");
    ASSERT_TRUE(setup.starts_with("ok:")) << setup;
    ASSERT_NE(setup.find(R"("registered":true)"), std::string::npos) << setup;
  }
  void TearDown() override {
    world_.reset();
    directory_.reset();
    ::unsetenv("VANTREL_BILLING_URL");
  }
  std::string call(const std::string& command, const std::string& body = "{}") {
    return world_->call(command, body);
  }
  // A join request for the invited address of `invite_text` by a user of `seed`.
  static std::string join_request(const std::string& invite_text, std::uint8_t seed,
                                  std::string_view name) {
    auto invitation = api::family::read_family_invitation(invite_text, unix_now_secs());
    EXPECT_TRUE(invitation);
    auto mail = proto::parse_mail_address(invitation->mail_address.view());
    EXPECT_TRUE(mail);
    const auto user = crypto::user_fingerprint(
        vantrel::testing::fixed_identity(seed).public_key().view(), std::string(name));
    auto request = crypto::make_join_request(invitation->secret.bytes, *mail, user);
    return proto::encode_family_join_text(request.value()).value();
  }

  // Alice joins Olga's family (held here as `organiser_`, with her invitation and its seat);
  // Olga's binding text for her at `now`.
  std::string join_olgas_family(std::uint64_t now) {
    EXPECT_TRUE(api::family::create_family(organiser_, "smith.example"));
    auto invite = api::family::family_add_member(organiser_, "alice", olga(), now).value();
    const crypto::Key32 family_id(
        std::span<const std::uint8_t, 32>(api::family::family_id_of(organiser_).value()));
    auto client =
        net::billing_client_new(billing_.base_url(), net::ServiceClientOptions{nullptr, {}, {}});
    EXPECT_TRUE(client);
    EXPECT_TRUE(rt::block_on(
        world_->handle(),
        net::family_seats_call(
            *client, net::BillingAuth::bearer(family_id), invite.member.id,
            crypto::Key32(std::span<const std::uint8_t, 32>(invite.member.secret.bytes)))));
    EXPECT_TRUE(call("family_join", R"({"invite":")" + invite.text + R"("})").starts_with("ok:"));
    request_ = call("family_join_request");
    EXPECT_TRUE(request_.starts_with("ok:\""));
    request_ = request_.substr(4, request_.size() - 5);
    return api::family::approve_family_join(organiser_, request_, now).value();
  }
  static proto::UserAddress olga() {
    return crypto::user_fingerprint(vantrel::testing::fixed_identity(52).public_key().view(),
                                    "olga");
  }
  // `binding` offered to its user at the directory, as the organiser's program does.
  void offer(const proto::OrgBinding& binding) {
    auto client = net::directory_client_new(directory_->base_url());
    ASSERT_TRUE(client);
    ASSERT_TRUE(
        rt::block_on(world_->handle(), net::offer_org_binding(*client, "smith.example", binding)));
  }
  // One pass of the family upkeep on the running session, waited for.
  void offers_pass() {
    rt::block_on(world_->handle(), family_offers_task(api::slot_current(world_->slot()),
                                                      &world_->states().get<FamilyLock>()));
  }
  std::size_t published_bindings() {
    const auto listed = directory_->account(user_id_);
    return listed ? listed->bindings.size() : 0;
  }

  vantrel::testing::BillingDouble billing_;
  std::unique_ptr<vantrel::testing::DirectoryDouble> directory_;
  std::unique_ptr<OnboardingWorld> world_;
  std::string user_id_;
  proto::FamilyState organiser_;
  std::string request_;
};

TEST_F(FamilyDirectoryTest, TheOrganiserPublishesChecksRenewsAndRemoves) {
  ASSERT_TRUE(call("family_create", R"({"domain":"smith.example"})").starts_with("ok:"));
  // Nothing published yet: no own expiry, nothing to renew, nothing to send.
  EXPECT_EQ(call("family_renewals"),
            R"(ok:{"ownExpiresAt":null,"ownDue":false,"ownRenewed":false,"members":[]})");
  EXPECT_EQ(call("family_send_renewals"), "ok:0");

  const std::uint64_t before = unix_now_secs();
  const std::string published = call("family_publish_address", R"({"name":" alice "})");
  ASSERT_TRUE(published.starts_with(
      R"(ok:{"family":{"role":"organizer","domain":"smith.example","address":"alice@smith.example","bound":true,)"))
      << published;
  // The directory lists the binding for this account: the renewal view reads its expiry back,
  // 400 days from its signing, not due for a year.
  const std::string renewals = call("family_renewals");
  ASSERT_TRUE(renewals.starts_with(R"(ok:{"ownExpiresAt":)")) << renewals;
  const std::uint64_t expires =
      std::stoull(renewals.substr(std::string(R"(ok:{"ownExpiresAt":)").size()));
  EXPECT_GE(expires, before + api::family::kFamilyBindingLifetime);
  EXPECT_LE(expires, unix_now_secs() + api::family::kFamilyBindingLifetime);
  EXPECT_NE(renewals.find(R"("ownDue":false,"ownRenewed":false,"members":[]})"), std::string::npos);

  // The domain check: the directory finds another domain's proof until the family's is there.
  const std::string unverified = call("family_verify");
  ASSERT_TRUE(unverified.starts_with(R"(ok:{"dns":{"domain":"smith.example",)")) << unverified;
  EXPECT_TRUE(unverified.ends_with(R"(,"verified":false})")) << unverified;
  directory_->set_domain("smith.example", "smith.example");
  EXPECT_TRUE(call("family_verify").ends_with(R"(,"verified":true})"));

  // A member approved, then removed: the binding revoked, the seat released.
  const std::string invited = call("family_invite", R"({"name":"max"})");
  ASSERT_TRUE(invited.starts_with("ok:")) << invited;
  EXPECT_TRUE(call("family_publish_address", R"({"name":"max"})")
                  .starts_with(R"(err:{"code":"handle_unavailable")"));
  const std::string request = join_request(member_text(invited, "invite"), 71, "max");
  ASSERT_TRUE(call("family_approve", R"({"request":")" + request + R"("})").starts_with("ok:"));
  EXPECT_NE(call("family_screen").find(R"("status":"approved")"), std::string::npos);
  const std::string removed = call("family_remove", R"({"address":"max@smith.example"})");
  EXPECT_NE(removed.find(R"("status":"removed")"), std::string::npos) << removed;
  std::size_t released = 0;
  for (const auto& c : billing_.calls()) released += c.path == "/v1/family/seats/remove" ? 1 : 0;
  EXPECT_EQ(released, 1u);
}

TEST_F(FamilyDirectoryTest, AMemberAcceptsItsBindingAndPublishesIt) {
  const std::uint64_t now = unix_now_secs();
  const std::string binding = join_olgas_family(now);
  auto& organiser = organiser_;

  // Another user's binding at the same family is refused before anything is published.
  const std::string bob_request = join_request(
      api::family::family_add_member(organiser, "bob", olga(), now).value().text, 73, "bob");
  auto bob = api::family::approve_family_join(organiser, bob_request, now);
  ASSERT_TRUE(bob);
  EXPECT_TRUE(call("family_accept_binding", R"({"binding":")" + *bob + R"("})")
                  .starts_with(R"(err:{"code":"verification_failed")"));
  EXPECT_NE(call("family_screen").find(R"("bound":false)"), std::string::npos);

  const std::string accepted = call("family_accept_binding", R"({"binding":")" + binding + R"("})");
  ASSERT_TRUE(accepted.starts_with(
      R"(ok:{"family":{"role":"member","domain":"smith.example","address":"alice@smith.example","bound":true,)"))
      << accepted;
  // Published: the directory lists it for this account.
  const auto listed = directory_->account(user_id_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->bindings.size(), 1u);
  EXPECT_EQ(listed->bindings[0].mail_address.view(), "alice@smith.example");
  EXPECT_EQ(call("family_screen").substr(3), accepted.substr(3));
}

// Every event the family upkeep and the binding publication log, from info up.
struct UpkeepLog {
  UpkeepLog() { rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {layer}); }
  ~UpkeepLog() { rt::log::uninstall(); }
  std::size_t count(std::string_view event, std::string_view code = {}) const {
    std::size_t n = 0;
    for (const auto& r : layer->named(event)) {
      if (code.empty()) {
        ++n;
        continue;
      }
      for (const auto& [key, value] : r.fields) n += key == "code" && value == code ? 1 : 0;
    }
    return n;
  }
  std::shared_ptr<rt::log::CaptureLayer> layer = std::make_shared<rt::log::CaptureLayer>();
};

TEST_F(FamilyDirectoryTest, TheOffersPassTakesOnlyTheFamilysNewerBindingForThisAccount) {
  const std::uint64_t now = unix_now_secs();
  const auto good = crypto::parse_binding_text(join_olgas_family(now)).value();
  const auto alice_mail = proto::parse_mail_address(good.mail_address.view()).value();
  const auto alice_user = proto::parse_user_address(good.user_address.view()).value();
  const auto& family = std::get<proto::Organizer>(*organiser_);
  // Offered to this account and refused: another family address under the family's key, and
  // the own address under a key that is not the family's.
  const auto other_address = crypto::sign_org_binding(
      api::family::family_signing_key(family).value(),
      proto::parse_mail_address("max@smith.example").value(), alice_user, now, now + 86'400);
  const auto other_key = crypto::sign_org_binding(vantrel::testing::fixed_identity(90), alice_mail,
                                                  alice_user, now, now + 86'400);
  offer(other_address.value());
  offer(other_key.value());
  offer(good);

  UpkeepLog log;
  offers_pass();
  EXPECT_EQ(log.count("binding_offer_refused", "verification_failed"), 2u);
  EXPECT_EQ(log.count("binding_offer_accepted"), 1u);
  EXPECT_NE(call("family_screen").find(R"("bound":true)"), std::string::npos);
  ASSERT_EQ(published_bindings(), 1u);
  EXPECT_EQ(directory_->account(user_id_)->bindings[0].valid_until, good.valid_until);

  // The next pass finds the binding it holds: nothing is published again.
  offers_pass();
  EXPECT_EQ(log.count("binding_offer_accepted"), 1u);
  EXPECT_EQ(log.count("org_binding_published"), 1u);

  // A renewal offered later is newer: taken and published in its place.
  const auto renewal = crypto::parse_binding_text(
      api::family::approve_family_join(organiser_, request_, now + 60).value());
  offer(renewal.value());
  offers_pass();
  EXPECT_EQ(log.count("binding_offer_accepted"), 2u);
  EXPECT_EQ(directory_->account(user_id_)->bindings[0].valid_until, renewal->valid_until);
}

TEST_F(FamilyDirectoryTest, TheOffersThreadLogsAFailedPassAndRunsTheNext) {
  offer(crypto::parse_binding_text(join_olgas_family(unix_now_secs())).value());
  vantrel::testing::TestReply unavailable;
  unavailable.status = 503;
  directory_->set_fault("/v1/binding-offers", unavailable);
  UpkeepLog log;
  std::mutex m;
  std::condition_variable changed;
  unsigned rounds = 0;
  bool ended = false;
  FamilyOffersRounds timing;
  timing.period = std::chrono::milliseconds(10);
  timing.after_round = [&] {
    // The service answers again after the first pass.
    if (rounds == 0) directory_->clear_faults();
    std::lock_guard lock(m);
    ++rounds;
    changed.notify_all();
  };
  timing.on_end = [&] {
    std::lock_guard lock(m);
    ended = true;
    changed.notify_all();
  };
  start_family_offers(api::slot_current(world_->slot()), &world_->states().get<FamilyLock>(),
                      timing);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return rounds >= 2; }));
  }
  EXPECT_EQ(log.count("binding_offers_unavailable", "server_rejected"), 1u);
  EXPECT_EQ(log.count("binding_offer_accepted"), 1u);
  EXPECT_NE(call("family_screen").find(R"("bound":true)"), std::string::npos);

  // Locked: the session goes, and the thread with it.
  ASSERT_TRUE(call("session_lock").starts_with("ok:"));
  std::unique_lock lock(m);
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return ended; }));
}

}  // namespace
}  // namespace vantrel::shell::testing
