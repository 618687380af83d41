/*
 * Pins the byte layout and limits of billing, sign-in and mail records. Input comes either from
 * encode or from bytes assembled by hand with cat and with_len, which can hold lengths the record
 * types themselves would not take. decode_canonical then has to return an equal record or a
 * particular error. Limits are mostly tested in pairs, the largest accepted size beside the first
 * refused one, so moving a limit by one breaks a test. A few plain text helpers for names and
 * links are checked as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/proto/billing/service_records.hpp"
#include "vantrel/proto/mail/mail_party.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/wire_bytes.hpp"

namespace vantrel::proto {
namespace {

using testing::cat;
using testing::wire;
using testing::with_len;

using testing::from_hex;
using testing::to_hex;

// Unwraps the result with value(), so n must not exceed N.
template <std::size_t N>
BoundedString<N> text(std::size_t n, char c = 'a') {
  return BoundedString<N>::from(std::string(n, c)).value();
}

// Takes no input and fills in fixed values, so two calls compare equal. The port and the flag are
// written last, which lets the port test find them from the end of the bytes.
SsoSettings oidc_settings() {
  SsoSettings s;
  s.idp.provider = OidcConfig{text<512>(10), text<256>(5), text<64>(3)};
  s.org_id.fill(7);
  s.configured_by = text<47>(12);
  s.loopback_port = 65535;
  s.admin_sign_in = true;
  return s;
}

TEST(ServiceRecords, PortVarintAtItsLimit) {
  Bytes b = encode(oidc_settings()).value();
  // ... org_id, configured_by, then the port (three bytes) and the flag.
  ASSERT_EQ(to_hex(ByteView(b).last(4)), "ffff0301");
  EXPECT_EQ(decode_canonical<SsoSettings>(b).value(), oidc_settings());
  // 65535 is written as ff ff 03, that is 127 + 127 * 128 + 3 * 16384. The port's last byte sits
  // just before the flag; turning it into 04 gives 81919, which no longer fits in 16 bits.
  b[b.size() - 2] = 0x04;
  EXPECT_EQ(decode_canonical<SsoSettings>(b).error(), wire(WireErrorKind::BadVarint));
}

TEST(ServiceRecords, IdentityProviderBounds) {
  // SAML: at most four certificates of at most 8,192 bytes.
  auto saml = [](std::size_t certs, std::size_t cert_len) {
    Bytes b = cat({from_hex("01"), with_len(3, 'i'), with_len(3, 'u'), with_len(3, 's')});
    encode_varint_u64(b, certs);
    for (std::size_t i = 0; i < certs; ++i) {
      Bytes c = with_len(cert_len, 0x30);
      b.insert(b.end(), c.begin(), c.end());
    }
    b.push_back(0x00);  // no user attribute
    return b;
  };
  EXPECT_TRUE(decode_canonical<IdpConfig>(saml(4, 8192)));
  // Five small certificates break only the count, and one of 8,193 bytes breaks only the size.
  // Both give Custom, so a case breaking the two together would not show which check fired.
  EXPECT_EQ(decode_canonical<IdpConfig>(saml(5, 10)).error(), wire(WireErrorKind::Custom));
  EXPECT_EQ(decode_canonical<IdpConfig>(saml(1, 8193)).error(), wire(WireErrorKind::Custom));
  // OIDC: a user claim of 65 bytes.
  Bytes oidc = cat({from_hex("00"), with_len(3, 'i'), with_len(3, 'c'), with_len(64, 'u')});
  EXPECT_TRUE(decode_canonical<IdpConfig>(oidc));
  oidc = cat({from_hex("00"), with_len(3, 'i'), with_len(3, 'c'), with_len(65, 'u')});
  EXPECT_EQ(decode_canonical<IdpConfig>(oidc).error(), wire(WireErrorKind::Custom));
  // 00 selects OIDC and 01 SAML. An unknown variant is refused as Custom, not as input that ended
  // early, although nothing follows the byte.
  EXPECT_EQ(decode_canonical<IdpConfig>(from_hex("02")).error(), wire(WireErrorKind::Custom));
}

TEST(ServiceRecords, SponsorshipRecords) {
  SponsorshipRequest req;
  req.id.fill(1);
  req.subject.fill(2);
  req.scope = SponsorScope::TwoWay;
  Bytes b = encode(req).value();
  // The scope takes the last byte, which leaves 48 for id and subject.
  EXPECT_EQ(b.size(), 49u);
  EXPECT_EQ(b.back(), 0x01);
  EXPECT_EQ(sponsor_scope_name(SponsorScope::ReplyOnly), "reply_only");
  EXPECT_EQ(sponsor_scope_from_name("two_way"), SponsorScope::TwoWay);
  EXPECT_FALSE(sponsor_scope_from_name("Two_Way"));

  SponsorshipEntry e;
  e.id.fill(3);
  e.state = SponsorshipState::Third;
  Bytes eb = encode(e).value();
  EXPECT_EQ(decode_canonical<SponsorshipEntry>(eb).value(), e);
  Bytes bad_state = eb;
  bad_state.back() = 3;
  EXPECT_EQ(decode_canonical<SponsorshipEntry>(bad_state).error(), wire(WireErrorKind::Custom));
  Bytes bad_scope = eb;
  // Index 16 is the first byte after the 16-byte id, where the scope is stored. The state is the
  // entry's last byte.
  bad_scope[16] = 2;
  EXPECT_EQ(decode_canonical<SponsorshipEntry>(bad_scope).error(), wire(WireErrorKind::Custom));
}

TEST(ServiceRecords, PortalAndResourceGroupHelpers) {
  const std::string token(43, 'A');
  // Slashes at the end of the base are dropped before the path is added, so two of them still give
  // a single one before signin.
  EXPECT_EQ(portal_sign_in_url("https://portal.example//", token),
            "https://portal.example/signin?code=" + token);
  EXPECT_FALSE(portal_sign_in_url("https://portal.example", std::string(42, 'A')));
  // This token and the next have the full 43 characters, so it is the + or = that gets them
  // refused, not their length.
  EXPECT_FALSE(portal_sign_in_url("https://portal.example", std::string(42, 'A') + "+"));
  EXPECT_FALSE(portal_sign_in_url("https://portal.example", std::string(42, 'A') + "="));
  // 21 + 22 makes 43 characters of - and _, both allowed. The base "x" shows that the base need
  // not look like a URL.
  EXPECT_TRUE(portal_sign_in_url("x", std::string(21, '-') + std::string(22, '_')));

  EXPECT_EQ(portal_intent_from_name("manage"), PortalIntent::Manage);
  EXPECT_EQ(portal_intent_from_name("change-plan"), PortalIntent::ChangePlan);
  EXPECT_FALSE(portal_intent_from_name("Manage"));

  EXPECT_TRUE(resource_group_name_valid("rg-(prod)_1.x"));
  EXPECT_FALSE(resource_group_name_valid("rg prod"));
  EXPECT_FALSE(resource_group_name_valid("rg/prod"));
}

TEST(ServiceRecords, SsoUsersAndTokens) {
  SsoUser u;
  u.id.fill(1);
  u.user_name = text<256>(256);
  u.display_name = text<256>(4);
  u.claimed = Id16{};
  u.invited = SsoInvitation{{}, 99};
  Bytes b = encode(u).value();
  EXPECT_EQ(decode_canonical<SsoUser>(b).value(), u);

  Bytes tok = cat({with_len(65, 't'), from_hex("00")});
  EXPECT_TRUE(decode_canonical<AdminSignInToken>(tok));
  // The same bytes pass as an AdminSignInToken, so the refusal comes from this type's own limits
  // on the 65-byte text.
  EXPECT_EQ(decode_canonical<PortalLinkToken>(tok).error(), wire(WireErrorKind::Custom));
}

TEST(MailPieces, PartiesListsAndStamps) {
  // An organisation is written as an option: byte 1 and then the text, or byte 0 alone.
  auto party = [](std::size_t user_len, std::optional<std::size_t> org_len) {
    Bytes b = cat({with_len(user_len, 'u'), with_len(5, 'n')});
    if (org_len) {
      b.push_back(1);
      Bytes o = with_len(*org_len, 'o');
      b.insert(b.end(), o.begin(), o.end());
    } else {
      b.push_back(0);
    }
    return b;
  };
  // Both texts are at their limit here, 47 and 254 bytes. The next two cases go one over in one
  // text and keep the other short or absent.
  EXPECT_TRUE(decode_canonical<MailParty>(party(47, 254)));
  EXPECT_EQ(decode_canonical<MailParty>(party(48, {})).error(), wire(WireErrorKind::Custom));
  EXPECT_EQ(decode_canonical<MailParty>(party(4, 255)).error(), wire(WireErrorKind::Custom));

  auto list = [&](std::size_t n) {
    Bytes b;
    encode_varint_u64(b, n);
    for (std::size_t i = 0; i < n; ++i) {
      Bytes p = party(4, {});
      b.insert(b.end(), p.begin(), p.end());
    }
    return b;
  };
  EXPECT_EQ(to_hex(encode(MailPartyList{}).value()), "00");
  EXPECT_EQ(decode_canonical<MailPartyList>(list(100)).value().size(), 100u);
  EXPECT_EQ(decode_canonical<MailPartyList>(list(101)).error(), wire(WireErrorKind::Custom));

  MessageOptions s;
  s.disappear_after_secs = 5;
  // A present reply token puts its signature at the end of the bytes, so removing one byte cuts
  // into it.
  s.reply_token = ReplyToken{};
  Bytes sb = encode(s).value();
  EXPECT_EQ(decode_canonical<MessageOptions>(sb).value(), s);
  sb.pop_back();  // 3,372 signature bytes left
  EXPECT_EQ(decode_canonical<MessageOptions>(sb).error(), wire(WireErrorKind::UnexpectedEnd));
  // The first byte is a flag and must be 0 or 1. In the next input the flag is fine and the third
  // byte, an option tag, holds the 2.
  EXPECT_EQ(decode_canonical<MessageOptions>(from_hex("0200")).error(),
            wire(WireErrorKind::BadBool));
  EXPECT_EQ(decode_canonical<MessageOptions>(from_hex("000002")).error(),
            wire(WireErrorKind::BadOption));
}

}  // namespace
}  // namespace vantrel::proto
