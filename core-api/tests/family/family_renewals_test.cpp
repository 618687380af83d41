#include "vantrel/api/family/family_renewals.hpp"

#include <gtest/gtest.h>

#include "vantrel/api/account/binding_publish.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/registration.hpp"
#include "vantrel/api/family/family_join.hpp"
#include "vantrel/api/family/family_record.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/testing/account_fixture.hpp"
#include "vantrel/testing/billing_double.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace vantrel::api::family {
namespace {

using proto::ErrorKind;

// Bindings of one family key, for the pure choice of the latest.
TEST(FamilyRenewalsTest, TheLatestBindingIsTheGreatestIssueThenExpiry) {
  const crypto::IdentityKey family_key = ::vantrel::testing::fixed_identity(31);
  const crypto::IdentityKey other_key = ::vantrel::testing::fixed_identity(32);
  const auto user =
      crypto::user_fingerprint(::vantrel::testing::fixed_identity(33).public_key().view(), "u");
  const auto sign = [&](const crypto::IdentityKey& k, const char* mail, std::uint64_t from,
                        std::uint64_t until) {
    return crypto::sign_org_binding(k, proto::parse_mail_address(mail).value(), user, from, until)
        .value();
  };
  const auto pub = crypto::identity_public_key_bytes(family_key);
  const proto::Digest32 digest = crypto::blake3_hash(proto::ByteView(pub));
  const std::vector<proto::OrgBinding> bindings{
      sign(family_key, "a@f.example", 100, 200), sign(family_key, "a@f.example", 100, 300),
      sign(family_key, "a@f.example", 90, 400),  sign(family_key, "b@f.example", 150, 160),
      sign(other_key, "a@f.example", 500, 600),
  };
  struct Case {
    std::optional<std::string_view> address;
    std::uint64_t from;
    std::uint64_t until;
  };
  for (const Case& c : {Case{"a@f.example", 100, 300}, Case{std::nullopt, 150, 160},
                        Case{"b@f.example", 150, 160}}) {
    auto latest = latest_family_binding(bindings, digest, c.address);
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->valid_from, c.from);
    EXPECT_EQ(latest->valid_until, c.until);
  }
  EXPECT_FALSE(latest_family_binding(bindings, digest, "c@f.example"));
}

// Two registered passphrase accounts of a directory double (key transparency on): the organiser
// "ada" and the member "max".
class FamilyRenewalsE2e : public ::vantrel::testing::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    ::vantrel::testing::DirectoryDouble::Options options;
    options.start_unix_secs = ::vantrel::testing::wall_secs();
    directory_.emplace(options);
    now_ = options.start_unix_secs;
    ada_ = open("ada-acct", "ada");
    max_ = open("max-acct", "max");
    ASSERT_TRUE(create_family(organiser_, "smith.example"));
    ASSERT_TRUE(set_family_own_address(organiser_, "ada@smith.example"));
    family_key_ = family_signing_key(std::get<proto::Organizer>(*organiser_)).value();
    directory_->server().clear_log();
  }
  void TearDown() override {
    ada_.reset();
    max_.reset();
    runtime_.reset();
    directory_.reset();
    AccountFixture::TearDown();
  }
  template <class T>
  T run(rt::awaitable<T> op) {
    return rt::block_on(runtime_->handle(), std::move(op));
  }
  std::unique_ptr<Account> open(const char* name, const char* handle) {
    auto pending = confirmed_pending(name, handle, "renewal-pass", directory_->base_url());
    auto account = install_new_account(pending);
    if (!account) throw std::runtime_error("install");
    auto client = net::directory_client_new(directory_->base_url());
    if (!client) throw std::runtime_error("client");
    std::shared_ptr<net::AccountDirectory> layer;
    {
      AccountRegistrant registrant(*account);
      layer = registrant.account_directory(*client);
      layer->signer.emplace(net::SigningIdentity{registrant.signing_key(), registrant.device_id()});
    }
    auto registered = run(register_account_once(*account, "", layer));
    if (!registered) throw std::runtime_error("register: " + directory_->last_refusal());
    layer->signer.reset();
    account->directory_layer = layer;
    return std::make_unique<Account>(std::move(*account));
  }
  static std::string user_of(const Account& a) { return proto::fmt_user_address(a.user_address); }
  proto::OrgBinding binding(const char* mail, const Account& to, std::uint64_t from,
                            std::uint64_t until) {
    return crypto::sign_org_binding(family_key_, proto::parse_mail_address(mail).value(),
                                    to.user_address, from, until)
        .value();
  }
  std::size_t lookups() {
    std::size_t n = 0;
    for (const auto& r : directory_->server().requests()) n += r.target.starts_with("/v1/lookup/");
    return n;
  }
  // The organiser's family with max approved (and `extra` members as given).
  void approve(const char* name, const Account& who) {
    auto invite = family_add_member(organiser_, name, ada_->user_address, now_ - 100).value();
    auto& org = std::get<proto::Organizer>(*organiser_);
    auto list = std::move(org.members).into_vector();
    list.back().user = proto::BoundedString<proto::kFamilyUserMaxLen>::copy(user_of(who)).value();
    org.members =
        proto::BoundedList<proto::FamilyMember, proto::kFamilyMembersMax>::from(std::move(list))
            .value();
    (void)invite;
  }

  std::optional<::vantrel::testing::DirectoryDouble> directory_;
  std::optional<rt::Runtime> runtime_{std::in_place, rt::workers(2)};
  std::unique_ptr<Account> ada_;
  std::unique_ptr<Account> max_;
  proto::FamilyState organiser_;
  crypto::IdentityKey family_key_ = ::vantrel::testing::fixed_identity(40);
  std::uint64_t now_ = 0;
};

TEST_F(FamilyRenewalsE2e, NoFamilyAsksNothingAndAMemberGetsItsOwnStatus) {
  auto empty = run(family_renewal_request(*max_, proto::FamilyState{}, now_));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, FamilyRenewals{});
  EXPECT_TRUE(directory_->server().requests().empty());

  // The member account: its own entry's binding decides, nothing is published.
  proto::Member member;
  member.address =
      proto::BoundedString<proto::kFamilyAddressMaxLen>::copy("max@smith.example").value();
  member.organizer = proto::BoundedString<proto::kFamilyUserMaxLen>::copy(user_of(*ada_)).value();
  member.org_digest = family_org_digest(organiser_).value();
  const proto::FamilyState member_state = proto::FamilyRecord(member);
  for (const auto& [age, due] :
       std::vector<std::pair<std::uint64_t, bool>>{{kYearSecs, true}, {kYearSecs - 1, false}}) {
    const std::uint64_t issued = now_ - age;
    ASSERT_TRUE(directory_->set_bindings(
        user_of(*max_),
        {binding("max@smith.example", *max_, issued, issued + kFamilyBindingLifetime)}));
    auto status = run(family_renewal_request(*max_, member_state, now_));
    ASSERT_TRUE(status) << proto::error_code(status.error());
    EXPECT_EQ(status->own_expires_at, issued + kFamilyBindingLifetime) << age;
    EXPECT_EQ(status->own_due, due) << age;
    EXPECT_FALSE(status->own_renewed);
    EXPECT_TRUE(status->members.empty());
  }
  for (const auto& r : directory_->server().requests()) {
    EXPECT_EQ(r.target.find("/binding"), std::string::npos) << r.target;
  }
}

TEST_F(FamilyRenewalsE2e, TheOrganiserRenewsItsOwnAndPreparesTheMembers) {
  const std::uint64_t year_ago = now_ - kYearSecs;
  // The organiser's own binding is due; max's is a year old; ada listed as a second member
  // entry has no binding for that address; an unregistered member's lookup fails.
  ASSERT_TRUE(directory_->set_bindings(
      user_of(*ada_),
      {binding("ada@smith.example", *ada_, year_ago, year_ago + kFamilyBindingLifetime)}));
  ASSERT_TRUE(directory_->set_bindings(
      user_of(*max_), {binding("max@smith.example", *max_, year_ago, year_ago + 40'000)}));
  approve("max", *max_);
  approve("spare", *ada_);
  {
    auto invite = family_add_member(organiser_, "ghost", ada_->user_address, now_ - 100).value();
    (void)invite;
    auto& org = std::get<proto::Organizer>(*organiser_);
    auto list = std::move(org.members).into_vector();
    const auto stranger = crypto::user_fingerprint(
        ::vantrel::testing::fixed_identity(41).public_key().view(), "ghost");
    list.back().user =
        proto::BoundedString<proto::kFamilyUserMaxLen>::copy(proto::fmt_user_address(stranger))
            .value();
    org.members =
        proto::BoundedList<proto::FamilyMember, proto::kFamilyMembersMax>::from(std::move(list))
            .value();
  }

  auto renewals = run(family_renewal_request(*ada_, organiser_, now_));
  ASSERT_TRUE(renewals) << proto::error_code(renewals.error());
  EXPECT_TRUE(renewals->own_renewed);
  EXPECT_FALSE(renewals->own_due);
  ASSERT_EQ(renewals->members.size(), 1u);
  EXPECT_EQ(renewals->members[0].address, "max@smith.example");
  EXPECT_EQ(renewals->members[0].expires_at, year_ago + 40'000);
  auto text = crypto::parse_binding_text(renewals->members[0].renewal_text);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->valid_from, now_);
  EXPECT_EQ(text->user_address.view(), user_of(*max_));

  // The published own binding is read back from the directory, with the expiry reported.
  const auto requests = directory_->server().requests();
  EXPECT_EQ(
      std::count_if(requests.begin(), requests.end(),
                    [](const auto& r) { return r.target == "/v1/org/smith.example/binding"; }),
      1);
  auto again = run(family_renewal_request(*ada_, organiser_, now_ + 10));
  ASSERT_TRUE(again) << proto::error_code(again.error());
  EXPECT_FALSE(again->own_renewed);
  EXPECT_FALSE(again->own_due);
  EXPECT_EQ(again->own_expires_at, renewals->own_expires_at);
  EXPECT_EQ(renewals->own_expires_at, now_ + kFamilyBindingLifetime);
}

// The whole path between two accounts: the organiser creates the family and invites, the other
// account joins with the invitation at the billing double, asks to join, accepts the approved
// binding and publishes it; its directory entry then lists it, and the organiser sees it bound.
class FamilyE2e : public FamilyRenewalsE2e {};

TEST_F(FamilyE2e, CreateInviteJoinBindAndLookUp) {
  ::vantrel::testing::BillingDouble billing;
  const auto billing_client = [&] {
    return net::billing_client_new(billing.base_url(), net::ServiceClientOptions{nullptr, {}, {}})
        .value();
  };
  // The organiser: a paid family plan under the family id, a member invited and its seat bought.
  const crypto::Key32 family_id(
      std::span<const std::uint8_t, 32>(family_id_of(organiser_).value()));
  auto checkout = run(net::checkout_session(
      billing_client(), net::BillingAuth::bearer(family_id),
      proto::CheckoutRequest{proto::PlanTier::Family, proto::BillingInterval::Yearly, 6},
      std::nullopt));
  ASSERT_TRUE(checkout);
  auto invite = family_add_member(organiser_, "max", ada_->user_address, now_).value();
  ASSERT_TRUE(run(net::family_seats_call(
      billing_client(), net::BillingAuth::bearer(family_id), invite.member.id,
      crypto::Key32(std::span<const std::uint8_t, 32>(invite.member.secret.bytes)))));

  // The other account joins: the claim answers the family plan.
  proto::FamilyState member_state;
  auto joined = run(join_family_with_invite(member_state, billing_client(), invite.text, now_));
  ASSERT_TRUE(joined) << proto::error_code(joined.error());
  EXPECT_EQ(joined->state, proto::SubscriptionState::Active);
  EXPECT_EQ(joined->max_users, 6u);

  // Join request, approval, acceptance, publication.
  auto request = family_join_request_text(member_state, max_->user_address).value();
  auto binding_text = approve_family_join(organiser_, request, now_).value();
  auto binding = accept_family_binding_text(member_state, binding_text, max_->user_address);
  ASSERT_TRUE(binding) << proto::error_code(binding.error());
  auto publisher = binding_publisher(*max_);
  ASSERT_TRUE(publisher);
  auto published = run(family_binding_publish(std::move(*publisher), *binding));
  ASSERT_TRUE(published) << proto::error_code(published.error());
  EXPECT_EQ(*published, "max@smith.example");
  ASSERT_TRUE(family_mark_bound(member_state));
  EXPECT_TRUE(family_membership_record(member_state, now_).bound);

  // The member's entry lists the binding under the family key, as the organiser looks it up.
  auto entry =
      run(net::account_lookup_user(own_directory_lookup(*ada_).directory, max_->user_address));
  ASSERT_TRUE(entry) << proto::error_code(entry.error());
  auto listed = latest_family_binding(entry->answer.bindings.items(),
                                      family_org_digest(organiser_).value(), "max@smith.example");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->valid_from, now_);
  EXPECT_TRUE(crypto::verify_bound_address(*listed, max_->identity_key->public_key().view(), now_));
  const auto view = family_membership_record(organiser_, now_);
  ASSERT_EQ(view.members.size(), 1u);
  EXPECT_EQ(view.members[0].status, ipc::MemberInviteStatus::Approved);
  EXPECT_EQ(view.members[0].user_id, user_of(*max_));
}

}  // namespace
}  // namespace vantrel::api::family
