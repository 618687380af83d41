// Plan, billing, family and sponsorship records: their texts and the rules of a plan's phase and
// a sponsorship's state.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::ipc {
namespace {

// Pins the JSON texts and the time rules of the billing and sponsorship views. Record values are
// built by hand, passed through a view function such as plan_state_view or sponsor_view where
// there is one, and compared with literal text or single members. The seat tests go further: a
// SponsorshipList says which seats exist, a SponsorState adds claimants and grants, and
// sponsor_seat_prices joins the two into one priced list. Times are plain numbers handed in by the
// tests, so no result depends on a clock. The tests share no state and can run in any order.
TEST(PlanRecords, GoldenTexts) {
  proto::PlanPriceEntry entry;
  // These positional values come back by name in the two price texts below: 900 as monthly_cents,
  // 3 as min_seats, 50 as max_users. The first true is per_seat, the second is quoted, and the
  // last false is tax_inclusive. Because quoted is set, buy_in reads "contact".
  entry.head = {proto::PlanTier::Business, 900, std::nullopt, true, 3, 50, true, false};
  entry.currency = proto::Currency::Eur;
  // Differs from the 900 in the head on purpose of the text: monthly_cents and monthly_minor are
  // separate members, and equal numbers would not show one written in place of the other. The
  // yearly amount stays unset and is written as null.
  entry.monthly_minor = 850;
  // Paid until 100, in grace until 200, refundable until 50. The cases below read this one status
  // at 50, 150 and 300 and get the modes active, grace and read_only, while its state stays
  // "active" throughout. State is what is stored; mode is worked out from the time.
  proto::SubscriptionStatus status{proto::SubscriptionState::Active,
                                   proto::PlanTier::Family,
                                   proto::BillingInterval::Yearly,
                                   6,
                                   100,
                                   200,
                                   50,
                                   0,
                                   0};
  // Four different texts, of which only the provider and the session id reach the reply of
  // checkout_opened. The page address and the last text must not turn up in the golden line.
  proto::CheckoutSession session{*proto::BoundedString<32>::copy("stripe"),
                                 *proto::BoundedString<256>::copy("cs_1"),
                                 *proto::BoundedString<512>::copy("https://pay"),
                                 *proto::BoundedString<256>::copy("cs_secret_1")};
  struct Case {
    std::string text;
    const char* golden;
  };
  // Whole texts are compared, so the order of members, the spelling of names and the choice
  // between null and a left-out member are all fixed here. Names are not uniform: the renewal
  // record writes renewsAt and cancelIn where the others write forms such as paid_until. Renaming
  // a member in C++ must leave these texts as they are.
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
           SponsorSeatPrices{{{FixedText<32>("s1"), FixedText<10>("two_way"), std::nullopt,
                               FixedText<8>("invited"), std::nullopt, 1, 0, std::nullopt, 300}},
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
  // EXPECT rather than ASSERT lets the remaining records be compared after a mismatch, so one run
  // shows each text that changed.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.golden);
}

// Only None and Refunded settle the phase by themselves: Unpaid and ReadOnly at the times tried.
// For Active, Grace and Expired the times decide, so a stored Grace at 50 is still Active and a
// stored Expired at 150 is still Grace.
TEST(PlanRules, PlanPhase) {
  using S = proto::SubscriptionState;
  struct Case {
    S state;
    std::uint64_t now;
    PlanPhase phase;
  };
  // Paid time ends at 100 and grace at 200, and each limit already belongs to the next phase: 99
  // is Active, 100 is Grace, 199 is Grace, 200 is ReadOnly. Refunded at 0 lies well inside the
  // paid time and is ReadOnly all the same.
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
    // The same state and times go through the view as well, so plan_state_view cannot drift from
    // plan_phase in what it lets the user do.
    proto::SubscriptionStatus s;
    s.state = c.state;
    s.paid_until = 100;
    s.grace_until = 200;
    // Taken from the expected phase in the table, not from the value plan_phase returned. Sending
    // stays allowed through grace and stops in both Unpaid and ReadOnly.
    const bool sends = c.phase == PlanPhase::Active || c.phase == PlanPhase::Grace;
    EXPECT_EQ(plan_state_view(s, c.now).can_send, sends);
  }
}

TEST(PlanRules, SponsorView) {
  proto::OwnSponsorship own;
  // Naming the member's own type keeps this line right if the text's bound changes. The result of
  // copy is dereferenced at once, so the text has to fit.
  own.sponsor_name = *decltype(own.sponsor_name)::copy("Acme");
  own.scope = proto::SponsorScope::TwoWay;
  // With no grant there is nothing to measure the time against: the state is "pending" and both
  // times stay empty instead of becoming 0.
  auto pending = sponsor_view(own, 10);
  EXPECT_EQ(pending.state, "pending");
  EXPECT_EQ(pending.expires_at, std::nullopt);
  EXPECT_EQ(pending.read_only_at, std::nullopt);
  // The length holds although the test sets nothing for this member, so a pending view already has
  // a full-length org_fp.
  EXPECT_EQ(pending.org_fp.size(), 52u);
  EXPECT_EQ(pending.scope, "two_way");

  // The grant must be put in place before its expiry can be written through the arrow on the next
  // line.
  own.grant = proto::SponsorGrant{};
  own.grant->expires_at = 1'000;
  struct Case {
    std::uint64_t now;
    const char* state;
  };
  // Here a limit still belongs to the earlier state, unlike in plan_phase: 1,000 is active and
  // 1,001 is grace. Grace lasts 2,592,000 beyond the expiry, so 1,000 + 2,592,000 = 2,593,000 is
  // its last moment and 2,593,001 is ended.
  const Case cases[] = {{999, "active"},
                        {1'000, "active"},
                        {1'001, "grace"},
                        {2'593'000, "grace"},
                        {2'593'001, "ended"}};
  for (const auto& c : cases) EXPECT_EQ(sponsor_view(own, c.now).state, c.state) << c.now;
  auto view = sponsor_view(own, 0);
  EXPECT_EQ(view.expires_at, 1'000u);
  // The view gives the end of grace as an absolute time, the same 2,593,000 that is the last
  // "grace" row above.
  EXPECT_EQ(view.read_only_at, 1'000u + 2'592'000u);
  // An upgrade outranks the grant, which at time 0 would read "active". The time asked for lies
  // before the 5 stored here, so the mark counts as soon as it is set.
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
  // Second and Third decide the text whatever the flags say. Under First the checks rank ended_at
  // above active, active above claimed, and "invited" is what remains. The row with active set but
  // claimed unset reads "active", so a seat need not be marked claimed to count as active. An
  // ended_at of 0 means the seat has not ended.
  const Case cases[] = {
      {false, false, 0, S::First, "invited"},  {true, false, 0, S::First, "claimed"},
      {true, true, 0, S::First, "active"},     {false, true, 0, S::First, "active"},
      {true, true, 7, S::First, "ended"},      {true, true, 7, S::Second, "removed"},
      {false, false, 0, S::Second, "removed"}, {true, true, 0, S::Third, "upgraded"},
  };
  for (const auto& c : cases) {
    // The 3 is the creation time. It is the same in each row and has no part in the state.
    proto::SponsorshipEntry e{
        proto::Id16{1}, proto::SponsorScope::ReplyOnly, c.claimed, c.active, 3, c.ended_at,
        c.state};
    EXPECT_EQ(sponsor_seat_state(e), c.text) << c.text;
  }
}

TEST(SponsorCommands, SeatsNameTheirClaimantsAndCostTheirScopesPrice) {
  proto::SponsorshipList list;
  // One flag fills both claimed and active, so a seat made here is either "invited" or "active"
  // until ended_at is set. The creation time is 100 plus the id, which lets a seat be recognised
  // later: id 3 gives 103.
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
  // Invitations go in as 2, 3, 1 while the seats were listed as 3, 1, 2. Matching by position
  // would hand out wrong claimants; only matching by id gives the results below.
  for (std::uint8_t id : {2, 3, 1}) {
    proto::StoredSponsorInvite invite;
    invite.invite_id = proto::Id16{id};
    // Invitation 1 stays without a claimant. The id is promoted to int by to_string, so 3 yields
    // "u3" and not a character with code 3.
    if (id != 1) invite.claimed_by = *proto::BoundedString<47>::copy("u" + std::to_string(id));
    ASSERT_TRUE(known.invites.push(invite));
  }
  proto::SponsorGrant grant;
  // A grant names a user and not a seat. It reaches seat 3 in two steps: the seat's id finds the
  // invitation, and the invitation's claimant "u3" finds the grant.
  grant.user_address = *decltype(grant.user_address)::copy("u3");
  grant.expires_at = 5'000;
  ASSERT_TRUE(known.grants.push(grant));

  // The last two arguments are the monthly prices of a reply-only seat and a two-way seat, in that
  // order. Both are plain numbers, so swapping them would compile and show only in the sums.
  const SponsorSeatPrices prices = sponsor_seat_prices(list, known, 200, 500);
  // Must stop the test on a mismatch, since the seats are indexed right after. They come back in
  // the order of the list: 3, 1, 2.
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
  // A seat that is only invited is already charged at its scope's price.
  EXPECT_EQ(invited.monthly_cents, 200u);
  const SponsorSeatView& ended = prices.seats[2];
  EXPECT_EQ(ended.state, "ended");
  EXPECT_EQ(ended.end, "ended");
  // An ended seat keeps the name of its claimant. Its certificate time is empty because no grant
  // names "u2", and its price drops to 0.
  EXPECT_EQ(ended.user_id, "u2");
  EXPECT_EQ(ended.cert_expires_at, std::nullopt);
  EXPECT_EQ(ended.monthly_cents, 0u);
  // 500 for the active two-way seat, 200 for the invited reply-only seat and 0 for the ended one.
  // The two unit prices after it are handed through unchanged.
  EXPECT_EQ(prices.monthly_cents, 700u);
  EXPECT_EQ(prices.reply_only_cents, 200u);
  EXPECT_EQ(prices.two_way_cents, 500u);
}

TEST(SponsorCommands, AFullListFindsEveryClaimantAndGrant) {
  // 1,024 seats listed in another order than the invitations, every third unclaimed, every
  // fifth claimant without a grant: each seat finds exactly its own.
  const auto id_of = [](std::uint32_t i) {
    proto::Id16 id{};
    // Writes the number with its highest byte first into the first four bytes and leaves the other
    // twelve zero. For example, 258 becomes 0, 0, 1, 2, so different numbers give different ids.
    for (int b = 0; b < 4; ++b) id[b] = static_cast<std::uint8_t>(i >> (8 * (3 - b)));
    return id;
  };
  proto::SponsorshipList list;
  proto::SponsorState known;
  for (std::uint32_t i = 0; i < proto::kSponsorshipsMax; ++i) {
    // 7 shares no factor with 1,024, so each number turns up exactly once, only in another order:
    // position 147 gives 1,029 % 1,024 = 5. A multiplier with a common factor would repeat some
    // ids and miss others.
    const std::uint32_t n = (i * 7) % proto::kSponsorshipsMax;
    // Each entry is marked claimed, even where the invitation below has no claimant. The user
    // shown for a seat therefore has to come from the invitation and not from this flag.
    ASSERT_TRUE(list.push(proto::SponsorshipEntry{id_of(n), proto::SponsorScope::TwoWay, true, true,
                                                  0, 0, proto::SponsorshipState::First}));
    proto::StoredSponsorInvite invite;
    invite.invite_id = id_of(i);
    if (i % 3 != 0)
      invite.claimed_by = *proto::BoundedString<47>::copy("user-" + std::to_string(i));
    ASSERT_TRUE(known.invites.push(invite));
    // Number 7 gets a claimant and a grant, 10 a claimant only, and 9 neither. The expiry carries
    // the number, so a grant joined to the wrong seat is seen at once: seat 7 must show 1,000,007.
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
    // Repeats the formula that filled the list, because i is a position in the result and n is the
    // number of the seat found there.
    const std::uint32_t n = (i * 7) % proto::kSponsorshipsMax;
    const SponsorSeatView& seat = prices.seats[i];
    ASSERT_EQ(seat.id, proto::id16_to_hex(id_of(n)));
    // Without a claimant there is no name to look up a grant by, so the checks below do not apply.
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
    // The quoted mark overrides the tier. The same entry is then read again without it, which
    // shows that the tier alone picks between "plan", "family" and "organization".
    e.head.quoted = true;
    EXPECT_EQ(plan_offer(e).buy_in, "contact");
    e.head.quoted = false;
    EXPECT_EQ(plan_offer(e).buy_in, tier == proto::PlanTier::Personal ? "plan"
                                    : tier == proto::PlanTier::Family ? "family"
                                                                      : "organization");
  }
}

// The screen's reply for a full list of 1,024 seats: every state, scope and claimant form (none,
// short, one of 47 bytes, one that needs JSON escapes), with and without a grant, some seats
// listed twice. The small list is compared whole; the full one by its length and BLAKE3.
TEST(SponsorCommands, TheSeatsReplyKeepsItsText) {
  const auto build = [](std::uint32_t count) {
    proto::SponsorshipList list;
    proto::SponsorState known;
    for (std::uint32_t i = 0; i < count; ++i) {
      // 5 shares no factor with 12 or 1,024, so both sizes visit each n once. For 12 the order is
      // 0, 5, 10, 3, 8, 1, 6, 11, 4, 9, 2, 7, which is the order of created_at in the small text.
      const std::uint32_t n = (i * 5) % count;
      proto::Id16 id{};
      // The cast keeps the low byte. For n = 0 the first two are 3 * 37 = 111 (6f) and 4 * 37 =
      // 148 (94), the start of the first id below. Adding 256 to n changes no byte, so ids repeat
      // in the full list but not in the small one.
      for (int b = 0; b < 16; ++b) id[b] = static_cast<std::uint8_t>((n + 1) * (b + 3) * 37);
      (void)list.push(proto::SponsorshipEntry{
          id, n % 2 ? proto::SponsorScope::TwoWay : proto::SponsorScope::ReplyOnly, n % 3 != 0,
          n % 4 != 0, 1'766'000'000 + n, n % 6 == 0 ? 1'767'000'000u + n : 0u,
          static_cast<proto::SponsorshipState>(n % 7 == 0    ? 1
                                               : n % 11 == 0 ? 2
                                                             : 0)});
      proto::StoredSponsorInvite invite;
      invite.invite_id = id;
      // Each divisor used on n switches one feature, and they overlap to give mixed cases. A
      // multiple of 5 has no claimant even where its entry says claimed: seat 5 is "active" with a
      // null user_id.
      if (n % 5 != 0) {
        // For n = 9 this is "j" 47 times, exactly as long as the member allows. The form with a
        // quote and a backslash first appears at n = 13, so only the full list covers escaping.
        std::string user = n % 9 == 0    ? std::string(47, static_cast<char>('a' + n % 26))
                           : n % 13 == 0 ? "qu\"ote\\" + std::to_string(n)
                                         : "user." + std::to_string(n) + "-abcd-efgh";
        invite.claimed_by = *proto::BoundedString<47>::copy(user);
        // Seat 8 has a claimant but no grant, so its certificate time is null while its user_id is
        // filled.
        if (n % 8 != 0) {
          proto::SponsorGrant grant;
          grant.user_address = *invite.claimed_by;
          grant.expires_at = 1'798'000'000 + n;
          (void)known.grants.push(grant);
        }
      }
      // Leaves some invitations out after their grants were stored. At i = 221, n is 81, and the
      // grant stays behind without the invitation that would lead to it.
      if (i % 17 != 0) (void)known.invites.push(invite);
    }
    return std::pair(list, known);
  };
  const auto [small_list, small_known] = build(12);
  SponsorSeatsView small;
  small.may_sponsor = true;
  small.seats = sponsor_seat_prices(small_list, small_known, 200, 500);
  // The sum 2,800 is four two-way seats at 500 (5, 3, 1, 9) plus four reply-only seats at 200 (10,
  // 8, 4, 2). Seats 0, 6, 7 and 11 cost nothing, and they alone have a text in "end", equal to
  // their state. Seat 0 has an ended_at and still reads "removed", since its state ranks first.
  EXPECT_EQ(
      to_json(small),
      R"({"may_sponsor":true,"seats":{"seats":[)"
      R"({"id":"6f94b9de03284d7297bce1062b50759a","scope":"reply_only","user_id":null,"state":"removed","end":"removed")"
      R"(,"created_at":1766000000,"ended_at":1767000000,"cert_expires_at":null,"monthly_cents":0},)"
      R"({"id":"9a78563412f0ceac8a68462402e0be9c","scope":"two_way","user_id":null,"state":"active","end":null)"
      R"(,"created_at":1766000005,"ended_at":0,"cert_expires_at":null,"monthly_cents":500},)"
      R"({"id":"c55cf38a21b84fe67d14ab42d970079e","scope":"reply_only","user_id":null,"state":"active","end":null)"
      R"(,"created_at":1766000010,"ended_at":0,"cert_expires_at":null,"monthly_cents":200},)"
      R"({"id":"bc50e4780ca034c85cf08418ac40d468","scope":"two_way","user_id":"user.3-abcd-efgh","state":"active","end":null)"
      R"(,"created_at":1766000003,"ended_at":0,"cert_expires_at":1798000003,"monthly_cents":500},)"
      R"({"id":"e73481ce1b68b5024f9ce93683d01d6a","scope":"reply_only","user_id":"user.8-abcd-efgh","state":"claimed","end":null)"
      R"(,"created_at":1766000008,"ended_at":0,"cert_expires_at":null,"monthly_cents":200},)"
      R"({"id":"de2872bc06509ae42e78c20c56a0ea34","scope":"two_way","user_id":"user.1-abcd-efgh","state":"active","end":null)"
      R"(,"created_at":1766000001,"ended_at":0,"cert_expires_at":1798000001,"monthly_cents":500},)"
      R"({"id":"090c0f1215181b1e2124272a2d303336","scope":"reply_only","user_id":"user.6-abcd-efgh","state":"ended","end":"ended")"
      R"(,"created_at":1766000006,"ended_at":1767000006,"cert_expires_at":1798000006,"monthly_cents":0},)"
      R"({"id":"34f0ac6824e09c5814d08c4804c07c38","scope":"two_way","user_id":"user.11-abcd-efgh","state":"upgraded","end":"upgraded")"
      R"(,"created_at":1766000011,"ended_at":0,"cert_expires_at":1798000011,"monthly_cents":0},)"
      R"({"id":"2be49d560fc8813af3ac651ed7904902","scope":"reply_only","user_id":"user.4-abcd-efgh","state":"claimed","end":null)"
      R"(,"created_at":1766000004,"ended_at":0,"cert_expires_at":1798000004,"monthly_cents":200},)"
      R"({"id":"56c83aac1e900274e658ca3cae209204","scope":"two_way","user_id":"jjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjj","state":"active","end":null)"
      R"(,"created_at":1766000009,"ended_at":0,"cert_expires_at":1798000009,"monthly_cents":500},)"
      R"({"id":"4dbc2b9a0978e756c534a31281f05fce","scope":"reply_only","user_id":"user.2-abcd-efgh","state":"active","end":null)"
      R"(,"created_at":1766000002,"ended_at":0,"cert_expires_at":1798000002,"monthly_cents":200},)"
      R"({"id":"78a0c8f018406890b8e008305880a8d0","scope":"two_way","user_id":"user.7-abcd-efgh","state":"removed","end":"removed")"
      R"(,"created_at":1766000007,"ended_at":0,"cert_expires_at":1798000007,"monthly_cents":0}],"monthly_cents":2800,"reply_only_cents":200,"two_way_cents":500},"own":null,"offline":false,"own_elsewhere":null})");
  const auto [full_list, full_known] = build(proto::kSponsorshipsMax);
  SponsorSeatsView full;
  full.may_sponsor = true;
  full.seats = sponsor_seat_prices(full_list, full_known, 200, 500);
  // Kept in a variable because the byte view below only points into it and must not outlive it.
  const std::string text = to_json(full);
  const auto digest = crypto::blake3_hash(
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The length tells a member added or dropped from a change of equal length, which only the
  // digest catches. Any intended change to a seat's text needs both values taken again.
  EXPECT_EQ(text.size(), 197'805u);
  EXPECT_EQ(proto::key32_to_hex(digest),
            "d8575bdc93cb11a7882b8bb38c352f5902169af5257772dcbe17de3192433b92");
}

// A seat's texts are bounded: its text reads back into the same seat, and a text longer than its
// member holds is refused, never cut.
TEST(SponsorCommands, ASeatReadsBackAndRefusesALongerText) {
  // Each text is filled to its bound: 32 hex digits, 10 letters, 47 letters and 8 letters. That
  // makes one more character enough to overflow, and shows that a full member is still read.
  SponsorSeatView seat;
  seat.id = FixedText<32>(proto::id16_to_hex(proto::Id16{7, 1}));
  seat.scope = FixedText<10>("reply_only");
  seat.user_id = FixedText<47>(std::string(47, 'k'));
  seat.state = FixedText<8>("upgraded");
  seat.end = seat.state;
  seat.cert_expires_at = 9;
  const std::string text = to_json(seat);
  EXPECT_EQ(from_json_text<SponsorSeatView>(text), seat);
  struct Case {
    std::string from, to;
  };
  // Each row lengthens one member by a single character. "upgraded" stands in both state and end,
  // and find returns the first place, which is state.
  const Case longer[] = {
      {std::string(seat.id.view()), std::string(seat.id.view()) + "0"},
      {std::string(47, 'k'), std::string(48, 'k')},
      {R"("upgraded")", R"("upgraded!")"},
      {R"("reply_only")", R"("reply_only_")"},
  };
  for (const auto& c : longer) {
    // A fresh copy for each row, so that a refusal can come only from that row's own change.
    std::string changed = text;
    changed.replace(changed.find(c.from), c.from.size(), c.to);
    const auto read = from_json_text<SponsorSeatView>(changed);
    // Has to stop the test if the text was accepted, because the next line reads the error.
    ASSERT_FALSE(read) << c.to;
    EXPECT_NE(read.error().reason.find("at most"), std::string::npos) << read.error().reason;
  }
}

}  // namespace
}  // namespace vantrel::ipc
