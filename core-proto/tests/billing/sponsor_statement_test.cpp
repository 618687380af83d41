/*
 * Tests the text form of sponsor invites and the bytes that get signed for grants, cosignatures
 * and reply tokens. Invites are encoded to text and parsed against a fixed time passed in by the
 * test, so the results do not depend on the clock. The signing tests compare exact sizes, which
 * shows what each statement covers and what it leaves out.
 */
#include <gtest/gtest.h>

#include "vantrel/proto/billing/sponsor_statement.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/proto/text/link_text.hpp"

namespace vantrel::proto {
namespace {

constexpr std::uint64_t kNow = 1'800'000'000;

// Equal arguments give equal invites, so a parsed text can be compared with a freshly built one.
SponsorInvite invite(std::uint64_t expires_at, std::string_view label = "Helpdesk replies") {
  SponsorInvite i;
  i.sponsor_name = *BoundedString<512>::copy("Example Org");
  i.sponsor_id.fill(0x31);
  i.label = *BoundedString<64>::copy(label);
  i.two_way = true;
  i.secret.bytes.fill(0x77);
  i.expires_at = expires_at;
  return i;
}

TEST(SponsorInvites, TextRoundTripAndTimes) {
  // 2'592'000 seconds is 30 days, the furthest expiry still accepted; one second more is BadTime
  // in the table below.
  auto text = encode_sponsor_invite_text(invite(kNow + 2'592'000));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("vantrel-sponsor:"));
  EXPECT_EQ(text->find('='), std::string::npos);
  EXPECT_EQ(parse_sponsor_invite(*text, kNow), invite(kNow + 2'592'000));
  EXPECT_EQ(parse_sponsor_invite(" \n" + *text + "\t", kNow), invite(kNow + 2'592'000));

  // An empty error means the invite is accepted. An invite is already expired at the very second
  // of expires_at: kNow + 1 passes and kNow does not.
  const struct {
    std::uint64_t expires_at;
    std::optional<SponsorError> error;
  } times[] = {{kNow + 1, {}},
               {kNow, SponsorError::Expired},
               {kNow - 1, SponsorError::Expired},
               {kNow + 2'592'001, SponsorError::BadTime},
               {kNow + 31 * 86400, SponsorError::BadTime}};
  for (const auto& t : times) {
    auto r = parse_sponsor_invite(*encode_sponsor_invite_text(invite(t.expires_at)), kNow);
    if (t.error) {
      EXPECT_EQ(r.error(), *t.error) << t.expires_at - kNow;
    } else {
      EXPECT_TRUE(r) << t.expires_at - kNow;
    }
  }
  // The encoder accepts a label of nothing but spaces; it is the parser that refuses it.
  EXPECT_EQ(
      parse_sponsor_invite(*encode_sponsor_invite_text(invite(kNow + 10, "   ")), kNow).error(),
      SponsorError::Invalid);
}

TEST(SponsorInvites, MalformedTexts) {
  auto text = *encode_sponsor_invite_text(invite(kNow + 10));
  std::string upper = text;
  upper[0] = 'V';
  std::string padded = text + "=";
  // Strips the 16-character prefix, adds one zero byte to the decoded record and encodes it again.
  // The base64 is valid, so the refusal has to come from the leftover byte.
  std::string trailing = "vantrel-sponsor:" + base64url_encode([&] {
                           auto b = *base64url_decode(std::string_view(text).substr(16));
                           b.push_back(0);
                           return b;
                         }());
  for (const std::string& bad : {upper, padded, trailing, std::string("vantrel-sponsor:"),
                                 std::string("vantrel-sponsor"), std::string("")}) {
    EXPECT_EQ(parse_sponsor_invite(bad, kNow).error(), SponsorError::Invalid) << bad;
  }
  // The length limit applies to the trimmed text: 2,048 bytes get to the base64 step, 2,049 not.
  const std::string at_limit = "vantrel-sponsor:" + std::string(2048 - 16, 'A');
  // parse_sponsor_invite answers Invalid for both lengths, so the inner step is called directly to
  // see where the limit lies. The three spaces around the text do not count towards the 2,048.
  EXPECT_TRUE(
      detail::link_text_bytes(kSponsorInvitePrefix, kSponsorInviteTextMax, "  " + at_limit + " "));
  EXPECT_FALSE(
      detail::link_text_bytes(kSponsorInvitePrefix, kSponsorInviteTextMax, at_limit + "A"));
  EXPECT_EQ(parse_sponsor_invite(at_limit, kNow).error(), SponsorError::Invalid);
  EXPECT_EQ(parse_sponsor_invite(at_limit + "A", kNow).error(), SponsorError::Invalid);
}

TEST(SponsorStatements, SigningBytes) {
  SponsorGrant g;
  g.sponsor_id.fill(1);
  g.user_address = *BoundedString<47>::copy("bob.0123-4567-89ab");
  g.scope = SponsorScope::TwoWay;
  g.issued_at = 5;
  g.expires_at = 300;
  g.grant_signature.bytes.fill(9);
  auto grant_bytes = sponsor_grant_signing_bytes(g);
  ASSERT_TRUE(grant_bytes);
  // Label 24, sponsor id 32, address 1 + 18 with its length byte, scope 1: 76 bytes in total.
  // Neither the two times nor the signature is part of it.
  EXPECT_EQ(grant_bytes->size(), 24 + 32 + 1 + 18 + 1);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(grant_bytes->data()), 24),
            "vantrel/v1/sponsor-grant");
  EXPECT_EQ(grant_bytes->back(), 1);
  auto cosign_bytes = sponsor_cosign_signing_bytes(g);
  ASSERT_TRUE(cosign_bytes);
  // The cosignature also covers the times and the grant signature. issued_at 5 takes one byte and
  // expires_at 300 takes two, so changing these values changes the expected size.
  EXPECT_EQ(cosign_bytes->size(), 25 + 32 + 1 + 18 + 1 + 1 + 2 + kHybridSignatureLen);
  ReplyToken t;
  t.expires_at = 1;
  auto token_bytes = reply_token_signing_bytes(t);
  ASSERT_TRUE(token_bytes);
  // The final 1 is expires_at as a one-byte varint; the token's own signature is not included.
  EXPECT_EQ(token_bytes->size(), 22 + 16 + 32 + 1);
}

}  // namespace
}  // namespace vantrel::proto
