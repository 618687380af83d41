// Invite links in both forms and their token, and the introduction's text form.

#include <gtest/gtest.h>

#include "vantrel/proto/identity/invite_link.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace vantrel::proto {
namespace {

// Formats invite links as app and web links, parses them back at a fixed time and checks which
// changes make the parser refuse. Both forms carry an address, then a hash sign and a base64url
// token holding the digest, the key and the expiry. The address must match the digest in the
// token, so sample_link derives one from the other. The last test does the same for the
// introduction's prefixed text, whose reader takes no time.
constexpr std::uint64_t kNow = 1'700'000'000;

// Byte i is seed * 31 + i, so seed 1 starts at 31 and seed 2 at 62. The first eight bytes already
// differ, and with them the fingerprints made from them.
Digest32 link_digest(std::uint8_t seed) {
  Digest32 d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return d;
}

InviteLink sample_link(std::uint64_t expires_at = kNow + 3'600, std::uint8_t seed = 1) {
  const Digest32 digest = link_digest(seed);
  UserAddress address{"alice",
                      fingerprint_from_prefix(std::span<const std::uint8_t, 8>(digest.data(), 8))};
  std::array<std::uint8_t, 16> key{};
  key.fill(static_cast<std::uint8_t>(0xA0 + seed));
  InviteLink link = invite_link_new(std::move(address), digest, key);
  // invite_link_new sets no end time, so the expiry is put in afterwards.
  link.expires_at = expires_at;
  return link;
}

std::string token_of(ByteView bytes) { return base64url_encode(bytes); }

TEST(InviteLinks, AppAndWebFormsParseToTheSameLink) {
  const InviteLink link = sample_link();
  const std::string app = format_invite_link(link, "vantrel");
  EXPECT_TRUE(app.starts_with("vantrel://invite/alice."));
  EXPECT_EQ(app.substr(app.find('#') + 1), invite_token_text(link));
  EXPECT_EQ(invite_token_text(link).size(), kInviteTokenTextLen);
  const std::string web = format_invite_web_link(link, "https://links.example");
  EXPECT_TRUE(web.starts_with("https://links.example/i/alice."));
  EXPECT_EQ(parse_invite_link(app, "vantrel", kNow), link);
  EXPECT_EQ(parse_invite_link(web, "vantrel", kNow), link);
  // Any host; another scheme for the app form, or another segment before "i/", fails.
  const std::string tail = web.substr(web.find("/i/"));
  EXPECT_EQ(parse_invite_link("https://other.host" + tail, "vantrel", kNow), link);
  const std::string rest = app.substr(std::string_view("vantrel").size());
  EXPECT_FALSE(parse_invite_link("other" + rest, "vantrel", kNow));
  EXPECT_FALSE(parse_invite_link("https://h/x" + tail, "vantrel", kNow));
  EXPECT_FALSE(parse_invite_link("http://h" + tail, "vantrel", kNow));
  EXPECT_FALSE(parse_invite_link("https://h", "vantrel", kNow));
}

TEST(InviteLinks, LengthIsCheckedBeforeAnythingElse) {
  const InviteLink link = sample_link();
  const std::string tail = format_invite_web_link(link, "https://h").substr(9);  // "/i/..."
  const std::string at_512 = "https://" + std::string(512 - 8 - tail.size(), 'h') + tail;
  ASSERT_EQ(at_512.size(), 512u);
  EXPECT_EQ(parse_invite_link(at_512, "vantrel", kNow), link);
  const std::string at_513 = "https://" + std::string(513 - 8 - tail.size(), 'h') + tail;
  EXPECT_FALSE(parse_invite_link(at_513, "vantrel", kNow));
}

TEST(InviteLinks, AddressEndsAtTheFirstHash) {
  const InviteLink link = sample_link();
  const std::string app = format_invite_link(link, "vantrel");
  const std::size_t hash = app.find('#');
  // The token now starts after the added hash and reads "x#...", and a hash is no base64
  // character. A parser that split at the last hash would instead see a good token after a bad
  // address.
  EXPECT_FALSE(parse_invite_link(app.substr(0, hash) + "#x" + app.substr(hash), "vantrel", kNow));
  EXPECT_FALSE(parse_invite_link(app + "#", "vantrel", kNow));
  EXPECT_FALSE(parse_invite_link(app.substr(0, hash), "vantrel", kNow));
}

TEST(InviteLinks, TokenFaults) {
  const InviteLink link = sample_link();
  const std::string head = format_invite_link(link, "vantrel");
  const std::string prefix = head.substr(0, head.find('#') + 1);
  // The token is 32 bytes of digest, 16 of key and 8 of expiry, 56 in all. One spare byte lets the
  // 57-byte case come from the same array.
  std::array<std::uint8_t, 57> token{};
  std::copy(link.fp_digest.begin(), link.fp_digest.end(), token.begin());
  std::copy(link.key.bytes.begin(), link.key.bytes.end(), token.begin() + 32);
  for (std::size_t i = 0; i < 8; ++i) token[48 + i] = 0xFF;
  const ByteView full(token.data(), 56);
  ASSERT_TRUE(parse_invite_link(prefix + token_of(full), "vantrel", kNow));
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"55 bytes", prefix + token_of(ByteView(token.data(), 55))},
      {"57 bytes", prefix + token_of(ByteView(token.data(), 57))},
      {"padding", prefix + base64_encode(full)},
      {"padded url-safe", prefix + token_of(full) + "="},
      {"not base64", prefix + token_of(full).substr(1) + "*"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_invite_link(c.text, "vantrel", kNow)) << c.name;
  // Another user's digest under this address.
  InviteLink other = sample_link(kNow + 3'600, 2);
  // The digest comes from seed 2 and the address from seed 1, so each part is well formed and only
  // their mismatch is refused.
  other.address = link.address;
  EXPECT_FALSE(parse_invite_link(format_invite_link(other, "vantrel"), "vantrel", kNow));
}

TEST(InviteLinks, ExpiryMustLieAfterNow) {
  const std::string at_now = format_invite_link(sample_link(kNow), "vantrel");
  // A link whose expiry equals the current second has already ended; one second earlier it still
  // reads.
  EXPECT_FALSE(parse_invite_link(at_now, "vantrel", kNow));
  EXPECT_TRUE(parse_invite_link(at_now, "vantrel", kNow - 1));
  const InviteLink never =
      invite_link_new(sample_link().address, sample_link().fp_digest, sample_link().key.view());
  const auto token = base64url_decode(invite_token_text(never));
  ASSERT_TRUE(token);
  EXPECT_EQ(Bytes(token->end() - 8, token->end()), Bytes(8, 0xFF));
  // No expiry is written as eight 0xFF bytes, which is UINT64_MAX as a number, so the link still
  // reads at the second before that.
  EXPECT_EQ(parse_invite_link(format_invite_link(never, "vantrel"), "vantrel", UINT64_MAX - 1),
            never);
}

TEST(InviteLinks, IntroductionTextForm) {
  IntroducedCardBody record;
  record.address = *AddressText::copy("bob.0123-4567-89ab");
  record.introduction.expires_at = kNow;
  const auto text = introduction_text(record);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("vantrel-intro:"));
  EXPECT_EQ(read_introduction_text(*text), record);
  EXPECT_EQ(read_introduction_text("  \n" + *text + " \t"), record);
  EXPECT_FALSE(read_introduction_text("vantrel-intro"));
  // The prefix is 14 characters long and the body after it is unchanged, so only the prefix can
  // cause the refusal.
  EXPECT_FALSE(read_introduction_text("vantrel-intrx:" + text->substr(14)));
  EXPECT_FALSE(read_introduction_text("Vantrel-intro:" + text->substr(14)));
  EXPECT_FALSE(read_introduction_text(*text + "="));
}

}  // namespace
}  // namespace vantrel::proto
