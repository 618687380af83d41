// Plan, billing, family and sponsorship records: their texts and the rules of a plan's phase and
// a sponsorship's state.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::ipc {
namespace {

TEST(PlanRecords, GoldenTexts) {
  proto::PlanPriceEntry entry;
  entry.head = {proto::PlanTier::Business, 900, std::nullopt, true, 3, 50, true, false};
  entry.currency = proto::Currency::Eur;
  entry.monthly_minor = 850;
  proto::SubscriptionStatus status{proto::SubscriptionState::Active,
                                   proto::PlanTier::Family,
                                   proto::BillingInterval::Yearly,
                                   6,
                                   100,
                                   200,
                                   50,
                                   0,
                                   0};
  proto::CheckoutSession session{*proto::BoundedString<32>::copy("stripe"),
                                 *proto::BoundedString<256>::copy("cs_1"),
                                 *proto::BoundedString<512>::copy("https://pay"),
                                 *proto::BoundedString<256>::copy("cs_secret_1")};
  struct Case {
    std::string text;
    const char* golden;
  };
  const Case cases[] = {
      {to_json(proto::CheckoutConsent{"plan", "2026-01-01", true, false, 9}),
       R"({"kind":"plan","terms_version":"2026-01-01","immediate_start":true,)"
       R"("withdrawal_ack":false,"at":9})"},
      {to_json(CheckoutFinished{"family", true}), R"({"kind":"family","completed":true})"},
      {to_json(checkout_opened(session, true, false)),
       R"({"provider":"stripe","session_id":"cs_1","window":true,"test_page":false})"},
      {to_json(FamilyRole::Organizer), R"("Organizer")"},
      {to_json(FamilyView{"organizer", "fam.example", std::nullopt, true, "ann", {}, 6}),
       R"({"role":"organizer","domain":"fam.example","address":null,"bound":true,)"
       R"("organizer":"ann","members":[],"max_users":6})"},
      {to_json(InviteView{"a@f", "inv", 1'209'600}),
       R"({"address":"a@f","invite":"inv","expires_at":1209600})"},
      {to_json(plan_offer(entry)),
       R"({"plan":"business","monthly_cents":900,"yearly_monthly_cents":null,"per_seat":true,)"
       R"("min_seats":3,"max_users":50,"quoted":true,"buy_in":"contact","currency":"eur",)"
       R"("tax_inclusive":false,"monthly_minor":850,"yearly_minor":null})"},
      {to_json(plan_status_view(status, kFamilyMaxUsers)),
       R"({"state":"active","paid_until":100,"grace_until":200,"cancel_at":0,)"
       R"("refundable_until":50,"max_users":6})"},
      {to_json(plan_price_view(entry)),
       R"({"plan":"business","monthly_cents":900,"yearly_monthly_cents":null,"per_seat":true,)"
       R"("min_seats":3,"max_users":50,"quoted":true,"buy_in":"contact","currency":"eur",)"
       R"("tax_inclusive":false,"monthly_minor":850,"yearly_minor":null})"},
      {to_json(plan_state_view(status, 150)),
       R"({"state":"active","mode":"grace","can_send":true,"paid_until":100,"grace_until":200,)"
       R"("max_users":6,"cancel_at":0,"refundable_until":50})"},
      {to_json(PlanScreenView{std::nullopt, plan_view(false, std::nullopt, 5, std::nullopt), true,
                              false, "portal"}),
       R"({"offers":null,"plan":{"has_account":false,"plan":null,"interval":null,)"
       R"("state":"none","mode":"unpaid","paid_until":0,"grace_until":0,"refundable_until":0,)"
       R"("cancel_at":0,"covered_by":null},"offline":true,"dev_checkout":false,)"
       R"("checkout_mode":"portal"})"},
      {to_json(plan_view(true, status, 50, "family")),
       R"({"has_account":true,"plan":"family","interval":"yearly","state":"active",)"
       R"("mode":"active","paid_until":100,"grace_until":200,"refundable_until":50,)"
       R"("cancel_at":0,"covered_by":"family"})"},
      {to_json(renewal_view({7, true, std::nullopt, proto::BillingInterval::Monthly, 2,
                             *proto::BoundedString<16>::copy("app")})),
       R"({"renewsAt":7,"remind":true,"plan":null,"interval":"monthly","seats":2,)"
       R"("cancelIn":"app"})"},
      {to_json(SeatsView{plan_state_view(status, 300), 10, 4, 500, 3}),
       R"({"status":{"state":"active","mode":"read_only","can_send":false,"paid_until":100,)"
       R"("grace_until":200,"max_users":6,"cancel_at":0,"refundable_until":50},"seats":10,)"
       R"("seats_used":4,"seat_cents":500,"min_seats":3})"},
      {to_json(sponsor_billing_view({true, 2, 3, 10, 20, 0})),
       R"({"charged":true,"reply_only":2,"two_way":3,"paid_until":10,"grace_until":20,)"
       R"("cancel_at":0})"},
      {to_json(SponsorInviteView{"i", "two_way", "text", 2'592'000}),
       R"({"id":"i","scope":"two_way","invite":"text","expires_at":2592000})"},
      {to_json(SponsorRedeemed{"Acme", "reply_only", "c"}),
       R"({"org_name":"Acme","scope":"reply_only","contact_invite":"c"})"},
      {to_json(SponsorSeatsView{
           true,
           SponsorSeatPrices{
               {{"s1", "two_way", std::nullopt, "invited", std::nullopt, 1, 0, std::nullopt, 300}},
               300,
               100,
               300},
           std::nullopt, false,
           OwnElsewhereView{"laptop", {std::nullopt, std::nullopt, std::nullopt}}}),
       R"({"may_sponsor":true,"seats":{"seats":[{"id":"s1","scope":"two_way","user_id":null,)"
       R"("state":"invited","end":null,"created_at":1,"ended_at":0,"cert_expires_at":null,)"
       R"("monthly_cents":300}],"monthly_cents":300,"reply_only_cents":100,)"
       R"("two_way_cents":300},"own":null,"offline":false,"own_elsewhere":{"device":"laptop",)"
       R"("membership":{"family":null,"organization":null,"sponsorship":null}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.golden);
}

TEST(PlanRules, PlanPhase) {
  using S = proto::SubscriptionState;
  struct Case {
    S state;
    std::uint64_t now;
    PlanPhase phase;
  };
  const Case cases[] = {
      {S::None, 0, PlanPhase::Unpaid},       {S::None, 500, PlanPhase::Unpaid},
      {S::Active, 99, PlanPhase::Active},    {S::Active, 100, PlanPhase::Grace},
      {S::Active, 199, PlanPhase::Grace},    {S::Active, 200, PlanPhase::ReadOnly},
      {S::Grace, 50, PlanPhase::Active},     {S::Expired, 150, PlanPhase::Grace},
      {S::Refunded, 0, PlanPhase::ReadOnly}, {S::Refunded, 150, PlanPhase::ReadOnly},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_phase(c.state, 100, 200, c.now), c.phase)
        << static_cast<int>(c.state) << " at " << c.now;
    proto::SubscriptionStatus s;
    s.state = c.state;
    s.paid_until = 100;
    s.grace_until = 200;
    const bool sends = c.phase == PlanPhase::Active || c.phase == PlanPhase::Grace;
    EXPECT_EQ(plan_state_view(s, c.now).can_send, sends);
  }
}

TEST(PlanRules, SponsorView) {
  proto::OwnSponsorship own;
  own.sponsor_name = *decltype(own.sponsor_name)::copy("Acme");
  own.scope = proto::SponsorScope::TwoWay;
  auto pending = sponsor_view(own, 10);
  EXPECT_EQ(pending.state, "pending");
  EXPECT_EQ(pending.expires_at, std::nullopt);
  EXPECT_EQ(pending.read_only_at, std::nullopt);
  EXPECT_EQ(pending.org_fp.size(), 52u);
  EXPECT_EQ(pending.scope, "two_way");

  own.grant = proto::SponsorGrant{};
  own.grant->expires_at = 1'000;
  struct Case {
    std::uint64_t now;
    const char* state;
  };
  const Case cases[] = {{999, "active"},
                        {1'000, "active"},
                        {1'001, "grace"},
                        {2'593'000, "grace"},
                        {2'593'001, "ended"}};
  for (const auto& c : cases) EXPECT_EQ(sponsor_view(own, c.now).state, c.state) << c.now;
  auto view = sponsor_view(own, 0);
  EXPECT_EQ(view.expires_at, 1'000u);
  EXPECT_EQ(view.read_only_at, 1'000u + 2'592'000u);
  own.upgraded = 5;
  EXPECT_EQ(sponsor_view(own, 0).state, "upgraded");
}

TEST(SponsorCommands, SeatStateTable) {
  using S = proto::SponsorshipState;
  struct Case {
    bool claimed, active;
    std::uint64_t ended_at;
    S state;
    const char* text;
  };
  const Case cases[] = {
      {false, false, 0, S::First, "invited"},  {true, false, 0, S::First, "claimed"},
      {true, true, 0, S::First, "active"},     {false, true, 0, S::First, "active"},
      {true, true, 7, S::First, "ended"},      {true, true, 7, S::Second, "removed"},
      {false, false, 0, S::Second, "removed"}, {true, true, 0, S::Third, "upgraded"},
  };
  for (const auto& c : cases) {
    proto::SponsorshipEntry e{
        proto::Id16{1}, proto::SponsorScope::ReplyOnly, c.claimed, c.active, 3, c.ended_at,
        c.state};
    EXPECT_EQ(sponsor_seat_state(e), c.text) << c.text;
  }
}

TEST(SponsorCommands, SeatsNameTheirClaimantsAndCostTheirScopesPrice) {
  proto::SponsorshipList list;
  const auto entry = [](std::uint8_t id, proto::SponsorScope scope, bool claimed,
                        std::uint64_t ended_at) {
    return proto::SponsorshipEntry{proto::Id16{id},
                                   scope,
                                   claimed,
                                   claimed,
                                   100u + id,
                                   ended_at,
                                   proto::SponsorshipState::First};
  };
  ASSERT_TRUE(list.push(entry(3, proto::SponsorScope::TwoWay, true, 0)));
  ASSERT_TRUE(list.push(entry(1, proto::SponsorScope::ReplyOnly, false, 0)));
  ASSERT_TRUE(list.push(entry(2, proto::SponsorScope::TwoWay, true, 900)));
  proto::SponsorState known;
  for (std::uint8_t id : {2, 3, 1}) {
    proto::StoredSponsorInvite invite;
    invite.invite_id = proto::Id16{id};
    if (id != 1) invite.claimed_by = *proto::BoundedString<47>::copy("u" + std::to_string(id));
    ASSERT_TRUE(known.invites.push(invite));
  }
  proto::SponsorGrant grant;
  grant.user_address = *decltype(grant.user_address)::copy("u3");
  grant.expires_at = 5'000;
  ASSERT_TRUE(known.grants.push(grant));

  const SponsorSeatPrices prices = sponsor_seat_prices(list, known, 200, 500);
  ASSERT_EQ(prices.seats.size(), 3u);
  const SponsorSeatView& two_way = prices.seats[0];
  EXPECT_EQ(two_way.id, proto::id16_to_hex(proto::Id16{3}));
  EXPECT_EQ(two_way.state, "active");
  EXPECT_EQ(two_way.user_id, "u3");
  EXPECT_EQ(two_way.cert_expires_at, 5'000u);
  EXPECT_EQ(two_way.end, std::nullopt);
  EXPECT_EQ(two_way.monthly_cents, 500u);
  EXPECT_EQ(two_way.created_at, 103u);
  const SponsorSeatView& invited = prices.seats[1];
  EXPECT_EQ(invited.state, "invited");
  EXPECT_EQ(invited.user_id, std::nullopt);
  EXPECT_EQ(invited.monthly_cents, 200u);
  const SponsorSeatView& ended = prices.seats[2];
  EXPECT_EQ(ended.state, "ended");
  EXPECT_EQ(ended.end, "ended");
  EXPECT_EQ(ended.user_id, "u2");
  EXPECT_EQ(ended.cert_expires_at, std::nullopt);
  EXPECT_EQ(ended.monthly_cents, 0u);
  EXPECT_EQ(prices.monthly_cents, 700u);
  EXPECT_EQ(prices.reply_only_cents, 200u);
  EXPECT_EQ(prices.two_way_cents, 500u);
}

TEST(SponsorCommands, AFullListFindsEveryClaimantAndGrant) {
  // 1,024 seats listed in another order than the invitations, every third unclaimed, every
  // fifth claimant without a grant: each seat finds exactly its own.
  const auto id_of = [](std::uint32_t i) {
    proto::Id16 id{};
    for (int b = 0; b < 4; ++b) id[b] = static_cast<std::uint8_t>(i >> (8 * (3 - b)));
    return id;
  };
  proto::SponsorshipList list;
  proto::SponsorState known;
  for (std::uint32_t i = 0; i < proto::kSponsorshipsMax; ++i) {
    const std::uint32_t n = (i * 7) % proto::kSponsorshipsMax;
    ASSERT_TRUE(list.push(proto::SponsorshipEntry{id_of(n), proto::SponsorScope::TwoWay, true, true,
                                                  0, 0, proto::SponsorshipState::First}));
    proto::StoredSponsorInvite invite;
    invite.invite_id = id_of(i);
    if (i % 3 != 0)
      invite.claimed_by = *proto::BoundedString<47>::copy("user-" + std::to_string(i));
    ASSERT_TRUE(known.invites.push(invite));
    if (i % 3 != 0 && i % 5 != 0) {
      proto::SponsorGrant grant;
      grant.user_address = *invite.claimed_by;
      grant.expires_at = 1'000'000 + i;
      ASSERT_TRUE(known.grants.push(grant));
    }
  }
  const SponsorSeatPrices prices = sponsor_seat_prices(list, known, 200, 500);
  ASSERT_EQ(prices.seats.size(), proto::kSponsorshipsMax);
  for (std::uint32_t i = 0; i < proto::kSponsorshipsMax; ++i) {
    const std::uint32_t n = (i * 7) % proto::kSponsorshipsMax;
    const SponsorSeatView& seat = prices.seats[i];
    ASSERT_EQ(seat.id, proto::id16_to_hex(id_of(n)));
    if (n % 3 == 0) {
      EXPECT_EQ(seat.user_id, std::nullopt) << n;
      continue;
    }
    EXPECT_EQ(seat.user_id, "user-" + std::to_string(n)) << n;
    if (n % 5 == 0) {
      EXPECT_EQ(seat.cert_expires_at, std::nullopt) << n;
    } else {
      EXPECT_EQ(seat.cert_expires_at, 1'000'000u + n) << n;
    }
  }
}

TEST(PlanRules, QuotedOffersAreBoughtByContact) {
  for (auto tier :
       {proto::PlanTier::Personal, proto::PlanTier::Family, proto::PlanTier::Sovereign}) {
    proto::PlanPriceEntry e;
    e.head.tier = tier;
    e.head.quoted = true;
    EXPECT_EQ(plan_offer(e).buy_in, "contact");
    e.head.quoted = false;
    EXPECT_EQ(plan_offer(e).buy_in, tier == proto::PlanTier::Personal ? "plan"
                                    : tier == proto::PlanTier::Family ? "family"
                                                                      : "organization");
  }
}

}  // namespace
}  // namespace vantrel::ipc
