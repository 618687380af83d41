/*
 * Checks the billing texts and the byte form of billing requests and replies. Replies start with a
 * version byte and a variant byte, both zero, while the request bodies here start with a single
 * zero. Most tests encode a valid record, change one byte at a known offset and expect one
 * particular error, so adding or moving a field shifts those offsets. Round trips cannot show two
 * swapped fields of one type, so literal layouts written out by hand cover that case.
 */
#include <gtest/gtest.h>

#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/literal_layout.hpp"

namespace vantrel::proto {
namespace {

TEST(BillingTexts, EnumerationTextsAreExact) {
  // The order here is the order of the enumerators, and their values are also the bytes written in
  // bodies: Family is 1 and Business is 2 in the layouts below. Reordering the tiers would change
  // the encoded form.
  const std::array<std::string_view, 7> tiers = {
      "personal",         "family", "business", "enterprise", "sovereign", "sponsored-reply-only",
      "sponsored-two-way"};
  for (std::size_t i = 0; i < tiers.size(); ++i) {
    auto t = parse_plan_tier(tiers[i]);
    ASSERT_TRUE(t.has_value()) << tiers[i];
    EXPECT_EQ(static_cast<std::size_t>(*t), i);
    EXPECT_EQ(tier_name(*t), tiers[i]);
  }
  EXPECT_EQ(parse_plan_tier("sponsored-two-way"), PlanTier::SponsoredTwoWay);
  // Parsing is exact: case is not folded and spaces are not trimmed, unlike the sign-on link
  // below, which accepts surrounding white space.
  for (std::string_view bad : {"Personal", "personal ", " family", "", "FAMILY"}) {
    EXPECT_FALSE(parse_plan_tier(bad).has_value()) << bad;
  }
  EXPECT_EQ(parse_billing_interval("monthly"), BillingInterval::Monthly);
  EXPECT_EQ(parse_billing_interval("yearly"), BillingInterval::Yearly);
  EXPECT_FALSE(parse_billing_interval("Monthly").has_value());
  EXPECT_FALSE(parse_billing_interval("annual").has_value());
  EXPECT_EQ(billing_interval_name(BillingInterval::Yearly), "yearly");
  EXPECT_EQ(currency_name(Currency::Usd), "usd");
  EXPECT_EQ(currency_name(Currency::Eur), "eur");
  EXPECT_EQ(currency_name(Currency::Gbp), "gbp");
  EXPECT_EQ(subscription_state_name(SubscriptionState::Refunded), "refunded");
}

TEST(BillingTexts, BearerAndSeatCredentials) {
  std::array<std::uint8_t, 32> zero{};
  // 32 bytes are 256 bits, which take 43 characters of six bits each when no padding is written.
  EXPECT_EQ(billing_bearer_header(zero), "Bearer " + std::string(43, 'A'));
  // 0xfb 0xff ... gives "+" and "/" in standard base64; the credential uses "-" and "_".
  std::array<std::uint8_t, 32> key{};
  // The first three bytes, fb ff fb, split into the six-bit values 62, 63, 63 and 59, written
  // "-__7", so both characters that differ from standard base64 occur.
  key.fill(0xfb);
  key[1] = 0xff;
  const std::string seat = seat_credential_text(key);
  // Five characters for "Seat " and 43 for the key. The decode below skips the same five.
  EXPECT_EQ(seat.size(), 48u);
  EXPECT_TRUE(seat.starts_with("Seat "));
  EXPECT_EQ(seat.find('='), std::string::npos);
  EXPECT_EQ(seat.find('+'), std::string::npos);
  EXPECT_EQ(seat.find('/'), std::string::npos);
  EXPECT_NE(seat.find('-'), std::string::npos);
  EXPECT_NE(seat.find('_'), std::string::npos);
  EXPECT_EQ(base64url_decode(std::string_view(seat).substr(5)), Bytes(key.begin(), key.end()));
}

// The value is year * 100 + month, with years 2000 to 9999 and months 1 to 12. So 202600 fails for
// month 0, 202613 for month 13, 199912 for the year 1999 and 1000001 for the year 10000.
TEST(BillingTexts, YearMonth) {
  const struct {
    std::uint32_t value;
    bool ok;
  } cases[] = {{200001, true},  {999912, true},  {202612, true},   {199912, false},
               {202600, false}, {202613, false}, {1000001, false}, {0, false}};
  for (const auto& c : cases) EXPECT_EQ(check_year_month(c.value), c.ok) << c.value;
}

TEST(BillingTexts, OrgSsoLink) {
  Id16 id{};
  // Gives 0x00, 0x11, up to 0xFF at index 15, the largest multiple that fits a byte. All bytes
  // differ, so a swapped or shifted id cannot pass.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 17);
  const std::string text = org_sso_link_text(id);
  // The link carries 17 bytes, a version and the id, which take 23 base64 characters after the 16
  // of the prefix.
  EXPECT_EQ(text.size(), 39u);
  EXPECT_EQ(parse_org_sso_link(text), id);
  EXPECT_EQ(parse_org_sso_link("  " + text + "\n"), id);
  std::string upper = text;
  // Only the prefix is changed. Changing the case of the base64 part would alter the id itself,
  // and the refusal would no longer show that the prefix is case-sensitive.
  for (std::size_t i = 0; i < kOrgSsoLinkPrefix.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_FALSE(parse_org_sso_link(upper).has_value());
  // 18 bytes: one too many.
  Bytes eighteen(18, 0);
  EXPECT_FALSE(
      parse_org_sso_link(std::string(kOrgSsoLinkPrefix) + base64url_encode(eighteen)).has_value());
  // Version 1.
  Bytes v1(17, 0);
  // The length is right for a link, so only the version byte can be the reason for the refusal.
  v1[0] = 1;
  EXPECT_FALSE(
      parse_org_sso_link(std::string(kOrgSsoLinkPrefix) + base64url_encode(v1)).has_value());
  // Padded base64 is refused.
  EXPECT_FALSE(parse_org_sso_link(text + "=").has_value());
  // 17 bytes take exactly one "=" in padded base64, so the case above is the correctly padded form
  // and this one has a sign too many.
  EXPECT_FALSE(parse_org_sso_link(text + "==").has_value());
  // 129 characters after the prefix are refused before decoding; 128 are decoded (and refused
  // as a record here, being 96 bytes).
  EXPECT_FALSE(
      parse_org_sso_link(std::string(kOrgSsoLinkPrefix) + std::string(129, 'A')).has_value());
  EXPECT_FALSE(
      parse_org_sso_link(std::string(kOrgSsoLinkPrefix) + std::string(128, 'A')).has_value());
}

TEST(BillingBodies, RepliesCarryTwoLeadingZeros) {
  SubscriptionStatus s;
  s.state = SubscriptionState::Active;
  s.plan = PlanTier::Family;
  s.interval = BillingInterval::Yearly;
  s.max_users = 6;
  s.paid_until = 1'800'000'000;
  s.grace_until = 1'800'100'000;
  s.cancel_at = 5;
  auto body = encode_billing_body(s);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)[0], 0);
  EXPECT_EQ((*body)[1], 0);
  EXPECT_EQ(decode_subscription_status(*body), s);

  // A state of 5, an option tag of 2, a reply variant of 1, version 1, trailing and
  // non-canonical bytes.
  Bytes state5 = *body;
  // Index 2 is the state, right after version and variant. Index 3, changed next, is the tag that
  // says whether a plan follows, which must be 0 or 1.
  state5[2] = 5;
  EXPECT_EQ(decode_subscription_status(state5).error(),
            ProtoError::wire_error(WireErrorKind::Custom));
  Bytes tag2 = *body;
  tag2[3] = 2;
  EXPECT_EQ(decode_subscription_status(tag2).error(),
            ProtoError::wire_error(WireErrorKind::BadOption));
  Bytes variant1 = *body;
  variant1[1] = 1;
  EXPECT_EQ(decode_subscription_status(variant1).error(),
            ProtoError::wire_error(WireErrorKind::Custom));
  Bytes version1 = *body;
  version1[0] = 1;
  EXPECT_EQ(decode_subscription_status(version1).error(), ProtoError::unsupported_version(1));
  Bytes trailing = *body;
  trailing.push_back(0);
  EXPECT_EQ(decode_subscription_status(trailing).error(), ProtoError::trailing_bytes());
  Bytes long_variant = *body;
  // 0x80 0x00 is a two-byte spelling of the number 0. The variant still reads as 0, but writing
  // the record again would give one byte, so the body is refused as not canonical.
  long_variant[1] = 0x80;
  long_variant.insert(long_variant.begin() + 2, 0x00);
  EXPECT_EQ(decode_subscription_status(long_variant).error(), ProtoError::not_canonical());
  EXPECT_EQ(decode_subscription_status({}).error(),
            ProtoError::wire_error(WireErrorKind::UnexpectedEnd));
}

// A reply body written out byte by byte reads as the record and the record writes it back. Each
// record here has neighbouring fields of one type; they get distinct values, so fields declared
// in the wrong order (which a round trip cannot see) fail.
template <class T, class Decode>
void expect_body_layout(const Bytes& body, const T& record, Decode decode) {
  // The encoder is called with many record types, so the lambda fixes the one meant here before it
  // is passed on.
  testing::expect_literal_layout(body, record, decode,
                                 [](const T& r) { return encode_billing_body(r); });
}

TEST(BillingBodies, LiteralLayoutsOfReplies) {
  using testing::bytes;
  using testing::joined;
  using testing::text_bytes;
  const Bytes id = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  Id16 id16{};
  std::copy(id.begin(), id.end(), id16.begin());

  SubscriptionStatus status;
  status.state = SubscriptionState::Grace;
  status.plan = PlanTier::Business;
  status.interval = BillingInterval::Yearly;
  status.max_users = 25;
  status.paid_until = 1;
  status.grace_until = 2;
  status.refundable_until = 3;
  status.period_value = 4;
  // 300 needs two bytes: its low seven bits, 44, with the continuation bit give 0xAC, and the
  // remaining 2 follows. The other times are below 128 and take one byte each.
  status.cancel_at = 300;
  // version, variant, state, plan, interval, max_users, then the five times
  expect_body_layout(
      bytes({0x00, 0x00, 0x02, 0x01, 0x02, 0x01, 0x01, 0x19, 0x01, 0x02, 0x03, 0x04, 0xAC, 0x02}),
      status, decode_subscription_status);

  PlanPriceEntry price;
  price.head.tier = PlanTier::Family;
  // 499 is 3 * 128 + 115, written F3 03, and 399 is 3 * 128 + 15, written 8F 03. Each is preceded
  // by the tag 01 because the price is optional.
  price.head.monthly_cents = 499;
  price.head.yearly_monthly_cents = 399;
  price.head.per_seat = true;
  price.head.min_seats = 2;
  price.head.max_users = 6;
  price.head.quoted = false;
  price.head.flag = true;
  price.currency = Currency::Eur;
  price.monthly_minor = 7;
  price.yearly_minor = 8;
  price.tax_inclusive = true;
  // one entry: tier, two optional prices (499, 399), per_seat, min and max seats, quoted, flag,
  // currency, two optional minor-unit prices, tax_inclusive
  const Bytes head =
      bytes({0x01, 0x01, 0xF3, 0x03, 0x01, 0x8F, 0x03, 0x01, 0x02, 0x06, 0x00, 0x01});
  expect_body_layout(
      joined({bytes({0x00, 0x00, 0x01}), head, bytes({0x01, 0x01, 0x07, 0x01, 0x08, 0x01})}),
      *PlanPriceList::from({price}), decode_plans_reply);
  // A plain plan list uses the same bytes for an entry's head and stops there. A change to the
  // head therefore changes both replies.
  expect_body_layout(joined({bytes({0x00, 0x00, 0x01}), head}), *PlanList::from({price.head}),
                     decode_plan_list);

  SponsorshipBillingReply sponsorship;
  sponsorship.charged = true;
  sponsorship.reply_only = 3;
  sponsorship.two_way = 4;
  sponsorship.paid_until = 10;
  sponsorship.grace_until = 11;
  sponsorship.cancel_at = 12;
  expect_body_layout(bytes({0x00, 0x00, 0x01, 0x03, 0x04, 0x0A, 0x0B, 0x0C}), sponsorship,
                     decode_sponsorship_billing_reply);

  SponsorshipEntry entry;
  entry.id = id16;
  entry.scope = SponsorScope::TwoWay;
  entry.first_flag = true;  // claimed
  entry.second_flag = false;
  entry.first_value = 5;  // created
  entry.second_value = 6;
  entry.state = SponsorshipState::Third;
  expect_body_layout(
      joined({bytes({0x00, 0x00, 0x01}), id, bytes({0x01, 0x01, 0x00, 0x05, 0x06, 0x02})}),
      *SponsorshipList::from({entry}), decode_sponsorships_reply);

  FamilySeatsReply seats;
  seats.seats = *decltype(seats.seats)::from({SeatEntry{id16, true, 7, 8}});
  // Not the length of the list: one seat is written with its own count of 1 in front, and this 9
  // follows after the seats.
  seats.count = 9;
  expect_body_layout(joined({bytes({0x00, 0x00, 0x01}), id, bytes({0x01, 0x07, 0x08, 0x09})}),
                     seats, decode_family_seats_reply);

  expect_body_layout(bytes({0x00, 0x00, 0x01, 0x02, 0x01}), AccountDeleteReply{1, 2, true},
                     decode_account_delete_reply);

  CheckoutSession checkout;
  checkout.provider = *BoundedString<32>::copy("s");
  checkout.session_id = *BoundedString<256>::copy("cs_1");
  checkout.url = *BoundedString<512>::copy("https://x");
  checkout.client_secret = *BoundedString<256>::copy("sec");
  // The third byte is the length of "s", not a list count. Each text is written as its length and
  // then its bytes.
  expect_body_layout(
      joined({bytes({0x00, 0x00, 0x01}), text_bytes("s"), bytes({0x04}), text_bytes("cs_1"),
              bytes({0x09}), text_bytes("https://x"), bytes({0x03}), text_bytes("sec")}),
      checkout, decode_checkout_session);
}

TEST(BillingBodies, PriceListBoundsAndTiers) {
  PlanPriceEntry e;
  e.head.tier = PlanTier::SponsoredTwoWay;
  e.head.monthly_cents = 499;
  e.head.per_seat = true;
  e.head.min_seats = 3;
  e.currency = Currency::Gbp;
  e.yearly_minor = 4'990;
  e.tax_inclusive = true;
  // Sixteen entries are the most a price list accepts, so this is the upper edge, and the 17 tried
  // below is the first count refused.
  std::vector<PlanPriceEntry> sixteen(16, e);
  auto body = encode_billing_body(*PlanPriceList::from(sixteen));
  ASSERT_TRUE(body);
  auto list = decode_plans_reply(*body);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 16u);
  EXPECT_EQ((*list)[0], e);

  // Tier 7 is refused.
  Bytes tier7 = *body;
  tier7[3] = 7;
  EXPECT_EQ(decode_plans_reply(tier7).error(), ProtoError::wire_error(WireErrorKind::Custom));
  // A count of 17 with plenty of bytes behind it is refused before any entry is read.
  Bytes seventeen = *body;
  // The count fits one byte at index 2. The error is Custom and not UnexpectedEnd, which shows
  // that the bound was checked, not that the input ran out.
  seventeen[2] = 17;
  EXPECT_EQ(decode_plans_reply(seventeen).error(), ProtoError::wire_error(WireErrorKind::Custom));
  // A currency index of 3.
  Bytes short_body = *encode_billing_body(*PlanPriceList::from({e}));
  auto head = encode(e.head);
  ASSERT_TRUE(head);
  Bytes cur3 = short_body;
  // The currency stands right after the head, which itself starts at index 3, behind version,
  // variant and count. Measuring the head avoids a fixed offset that would depend on its prices.
  cur3[3 + head->size()] = 3;
  EXPECT_EQ(decode_plans_reply(cur3).error(), ProtoError::wire_error(WireErrorKind::Custom));
  // The plain list holds the heads only.
  auto plain = encode_billing_body(*PlanList::from({e.head}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 3 + head->size());
  EXPECT_EQ((*decode_plan_list(*plain))[0], e.head);
  // A per-seat byte of 2.
  Bytes bad_bool = *plain;
  // The sum is index 8: the tier is at 3, the monthly tag at 4, 499 at 5 and 6, and the empty
  // yearly price at 7.
  bad_bool[3 + 1 + 3 + 1] = 2;  // tier, monthly option (tag, 2-byte 499), yearly none
  EXPECT_EQ(decode_plan_list(bad_bool).error(), ProtoError::wire_error(WireErrorKind::BadBool));
}

TEST(BillingBodies, BuyIn) {
  const struct {
    PlanTier tier;
    bool quoted;
    std::string_view buy_in;
  } cases[] = {{PlanTier::Personal, false, "plan"},
               {PlanTier::Family, false, "family"},
               {PlanTier::Business, false, "organization"},
               {PlanTier::Sovereign, false, "organization"},
               {PlanTier::Family, true, "contact"}};
  // A quoted plan answers "contact" whatever its tier would give: Family alone gives "family", but
  // the quoted Family plan does not.
  for (const auto& c : cases) {
    PlanPriceHead h;
    h.tier = c.tier;
    h.quoted = c.quoted;
    EXPECT_EQ(plan_buy_in(h), c.buy_in);
  }
}

TEST(BillingBodies, RenewalSeatsKeyAndErrors) {
  RenewalReply r;
  r.renews_at = 7;
  // Exactly the 16 characters the field can hold, so the length of 17 set below is the first one
  // over the limit.
  r.cancel_in = *BoundedString<16>::copy(std::string(16, 'd'));
  auto body = encode_billing_body(r);
  ASSERT_TRUE(body);
  EXPECT_EQ(decode_renewal_reply(*body), r);
  Bytes long_cancel = *body;
  // renews_at (1), remind (1), plan none, interval none, seats: then the text length.
  const std::size_t len_at = 2 + 1 + 1 + 1 + 1 + 1;
  // Confirms the computed offset, 7, before the byte is changed. If a field in front grows, the
  // test stops here instead of damaging some other field.
  ASSERT_EQ(long_cancel[len_at], 16);
  long_cancel[len_at] = 17;
  // Supplies the byte that the longer length announces, so the refusal comes from the limit on the
  // text and not from missing input.
  long_cancel.push_back('d');
  EXPECT_EQ(decode_renewal_reply(long_cancel).error(),
            ProtoError::wire_error(WireErrorKind::Custom));
  Bytes remind2 = *body;
  remind2[3] = 2;
  EXPECT_EQ(decode_renewal_reply(remind2).error(), ProtoError::wire_error(WireErrorKind::BadBool));

  FamilySeatsReply seats;
  SeatEntry s;
  s.id.fill(9);
  s.flag = true;
  s.time_a = 1;
  s.time_b = 2;
  // The same seat twice is accepted, and the count of 4 need not match the two entries: the
  // decoder checks neither.
  seats.seats = *BoundedList<SeatEntry, kSeatsMax>::from({s, s});
  seats.count = 4;
  auto seats_body = encode_billing_body(seats);
  ASSERT_TRUE(seats_body);
  EXPECT_EQ(decode_family_seats_reply(*seats_body), seats);

  HybridPublicKey key;
  key.bytes.fill(0x5a);
  auto key_body = encode_billing_body(key);
  ASSERT_TRUE(key_body);
  // The key is written without a length, as its size is fixed. One byte less can therefore only
  // show up as the input ending early.
  EXPECT_EQ(key_body->size(), 2 + kHybridPublicKeyLen);
  EXPECT_EQ(decode_sponsor_key_reply(*key_body), key);
  Bytes short_key(key_body->begin(), key_body->end() - 1);
  EXPECT_EQ(decode_sponsor_key_reply(short_key).error(),
            ProtoError::wire_error(WireErrorKind::UnexpectedEnd));

  EXPECT_EQ(decode_billing_reply(Bytes{0, 0, 3}), 3u);
  // 20 is the largest value accepted here and 21 the first one refused.
  EXPECT_EQ(decode_billing_reply(Bytes{0, 0, 20}), 20u);
  EXPECT_EQ(decode_billing_reply(Bytes{0, 0, 21}).error(),
            ProtoError::wire_error(WireErrorKind::Custom));
  EXPECT_EQ(decode_billing_reply(Bytes{0, 0, 3, 0}).error(), ProtoError::trailing_bytes());
  // The second byte is the variant, so the 3 is refused there, before the lack of a value after it
  // matters.
  EXPECT_EQ(decode_billing_reply(Bytes{0, 3}).error(),
            ProtoError::wire_error(WireErrorKind::Custom));
}

TEST(BillingBodies, RequestBodies) {
  auto checkout = encode_checkout_request({PlanTier::Business, BillingInterval::Yearly, 300});
  ASSERT_TRUE(checkout);
  // Plan and interval are written bare, as 2 and 1, without the option tags they have in a
  // subscription status. 300 is again AC 02.
  EXPECT_EQ(*checkout, (Bytes{0, 2, 1, 0xac, 0x02}));
  Id16 id{};
  id.fill(1);
  Digest32 key{};
  key.fill(2);
  auto seats = encode_seats_request(id, key);
  ASSERT_TRUE(seats);
  // One version byte, 16 bytes of id and 32 of key, which puts the first key byte at index 17.
  EXPECT_EQ(seats->size(), 49u);
  EXPECT_EQ((*seats)[0], 0);
  EXPECT_EQ((*seats)[1], 1);
  EXPECT_EQ((*seats)[17], 2);
  auto claim = encode_tag0_key32(Digest32{});
  ASSERT_TRUE(claim);
  EXPECT_EQ(*claim, Bytes(33, 0));
  auto idr = encode_id_request(id);
  ASSERT_TRUE(idr);
  EXPECT_EQ(idr->size(), 17u);
  EXPECT_EQ(decode_id_request(*idr), id);
  EXPECT_EQ(*encode_sponsorship_checkout_request({3, 200}), (Bytes{0, 3, 0xc8, 0x01}));
  SponsorshipIssueRequest issue;
  issue.sponsorship_id = id;
  auto issue_body = encode_sponsorship_issue_request(issue);
  ASSERT_TRUE(issue_body);
  EXPECT_EQ(decode_versioned<SponsorshipIssueRequest>(*issue_body), issue);
  EXPECT_EQ((*issue_body)[1], 1);  // the sponsorship id first
  auto consent = encode_consent_request({"2026-01-01", true, false});
  ASSERT_TRUE(consent);
  // Version, text length, the ten characters of the text and one byte for each flag, 14 in all.
  EXPECT_EQ(consent->size(), 1 + 1 + 10 + 2);
}

}  // namespace
}  // namespace vantrel::proto
