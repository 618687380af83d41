// The organisation's sponsorship calls against the billing double: each goes out as the
// sponsorship key of the key set an administrator's device opens, and nothing goes out for an
// account that cannot open it.

#include "vantrel/api/business/sponsor_billing.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "business/org_admin_fixture.hpp"
#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/billing_double.hpp"

namespace vantrel::api::business {
namespace {

using proto::ErrorKind;

class SponsorBillingTest : public ::testing::Test {
 public:  // the cases' set-up steps reach the members
  void SetUp() override {
    for (std::size_t i = 0; i < sponsorship_.size(); ++i)
      sponsorship_[i] = static_cast<std::uint8_t>(0x40 + i);
    state_ = org_fixture::admin_business_state(store_, sponsorship_, vantrel::testing::kOwnerUser);
  }
  net::BillingClient client() {
    return net::billing_client_new(billing_.base_url(), net::ServiceClientOptions{nullptr, {}, {}})
        .value();
  }
  std::string sponsorship_auth() const {
    return *net::billing_auth_header(net::BillingAuth::bearer(sponsorship_));
  }

  rt::Runtime runtime_{rt::workers(1)};
  vantrel::testing::BillingDouble billing_;
  org_fixture::SoftwareStore store_;
  crypto::Key32 sponsorship_;
  proto::BusinessState state_;
};

TEST_F(SponsorBillingTest, EachCallGoesOutAsTheSponsorshipKey) {
  proto::SponsorshipRequest invite;
  invite.id = proto::Id16{0x5A};
  invite.scope = proto::SponsorScope::ReplyOnly;
  auto listed = rt::block_on(
      runtime_.handle(),
      sponsor_billing_call(state_, store_, client(), [&](net::BillingClient c, crypto::Key32 key) {
        return net::sponsorship_invite_call(std::move(c), std::move(key), invite);
      }));
  ASSERT_TRUE(listed) << int(listed.error());
  ASSERT_EQ(listed->size(), 1u);
  auto billing =
      rt::block_on(runtime_.handle(),
                   sponsor_billing_call(state_, store_, client(), &net::sponsorship_billing_call));
  ASSERT_TRUE(billing) << int(billing.error());
  const auto calls = billing_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/v1/org/sponsorships");
  EXPECT_EQ(calls[1].path, "/v1/org/sponsorships/billing");
  for (const auto& c : calls) EXPECT_EQ(c.authorization, sponsorship_auth());
}

TEST_F(SponsorBillingTest, FailuresAnswerTheirKindsAndAKeyThatDoesNotOpenSendsNothing) {
  struct Case {
    const char* what;
    std::function<void(SponsorBillingTest&)> setup;
    ErrorKind expected;
    std::size_t calls;
  };
  const Case cases[] = {
      {"a member's state", [](SponsorBillingTest& t) { t.state_.org = proto::MemberState{}; },
       ErrorKind::NotAdmin, 0},
      {"the device key is gone", [](SponsorBillingTest& t) { t.store_.forget(); },
       ErrorKind::HardwareUnavailable, 0},
      {"the service is busy",
       [](SponsorBillingTest& t) {
         t.billing_.script("/v1/org/sponsorships",
                           {vantrel::testing::BillingDouble::refusal(429, 6)});
       },
       ErrorKind::RateLimited, 1},
      {"a reply that does not read",
       [](SponsorBillingTest& t) {
         t.billing_.script("/v1/org/sponsorships",
                           {vantrel::testing::TestReply::with_body(200, {0, 0, 9})});
       },
       ErrorKind::VerificationFailed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    const std::size_t before = billing_.calls().size();
    c.setup(*this);
    auto answer = rt::block_on(
        runtime_.handle(), sponsor_billing_call(state_, store_, client(), &net::sponsorships_call));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.expected);
    EXPECT_EQ(billing_.calls().size() - before, c.calls);
  }
}

TEST_F(SponsorBillingTest, TheSeatListNamesEachSeatsStateAndPrice) {
  for (std::uint8_t id : {0x21, 0x22}) {
    proto::SponsorshipRequest invite;
    invite.id = proto::Id16{id};
    invite.scope = id == 0x21 ? proto::SponsorScope::ReplyOnly : proto::SponsorScope::TwoWay;
    ASSERT_TRUE(rt::block_on(runtime_.handle(),
                             sponsor_billing_call(state_, store_, client(),
                                                  [&](net::BillingClient c, crypto::Key32 key) {
                                                    return net::sponsorship_invite_call(
                                                        std::move(c), std::move(key), invite);
                                                  })));
  }
  proto::SponsorState known;
  proto::StoredSponsorInvite claimed;
  claimed.invite_id = proto::Id16{0x22};
  claimed.claimed_by = *proto::BoundedString<47>::copy("u-two");
  ASSERT_TRUE(known.invites.push(claimed));

  auto seats =
      rt::block_on(runtime_.handle(), sponsorships_list(state_, store_, client(), known, 300, 700));
  ASSERT_TRUE(seats) << int(seats.error());
  ASSERT_EQ(seats->seats.size(), 2u);
  EXPECT_EQ(seats->seats[0].scope, "reply_only");
  EXPECT_EQ(seats->seats[0].state, "invited");
  EXPECT_EQ(seats->seats[0].user_id, std::nullopt);
  EXPECT_EQ(seats->seats[1].scope, "two_way");
  EXPECT_EQ(seats->seats[1].user_id, "u-two");
  EXPECT_EQ(seats->monthly_cents, 1'000u);
  EXPECT_EQ(billing_.calls().back().authorization, sponsorship_auth());

  state_.org = proto::MemberState{};  // a member lists nothing and sends nothing
  const std::size_t before = billing_.calls().size();
  auto refused =
      rt::block_on(runtime_.handle(), sponsorships_list(state_, store_, client(), known, 300, 700));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorKind::NotAdmin);
  EXPECT_EQ(billing_.calls().size(), before);
}

}  // namespace
}  // namespace vantrel::api::business
