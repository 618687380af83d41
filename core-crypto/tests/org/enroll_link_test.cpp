/*
 * Checks the text form of an enrolment link: a fixed prefix followed by the unpadded base64url of
 * a versioned record. sample_link gives a link, and record_bytes with text_of turns it, or an
 * altered byte string, into text without going through enroll_link_build, so the parser can be
 * given input the builder refuses. The tests cover the round trip, refused texts and their error
 * kinds, the policy address rule on both sides, and the expiry edge.
 */
#include "vantrel/crypto/org/enroll_link.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vantrel/proto/text/base64.hpp"

namespace vantrel::crypto {
namespace {

using proto::EnrollLink;

// The default address passes the address rule; a test passes another to break that rule or to
// change the record's length. Copying into the bounded string does not apply the rule, so a link
// with a bad address can still be built here.
EnrollLink sample_link(std::string_view url = "https://policy.example.com:8443/org") {
  EnrollLink l;
  l.org_id.fill(0x21);
  l.shared_key.bytes.fill(0x9C);
  l.policy_url = proto::BoundedString<proto::kEnrollPolicyUrlMax>::copy(url).value();
  l.expires_at = 1'700'000'000;
  return l;
}

// The versioned record's bytes, for texts built by hand.
proto::Bytes record_bytes(const EnrollLink& l) { return proto::encode_versioned(l).value(); }
// Adds the prefix and encoding but checks nothing, so altered bytes reach the parser's record
// decoding.
std::string text_of(const proto::Bytes& b) {
  return std::string(proto::kEnrollLinkPrefix) + proto::base64url_encode(b);
}

TEST(OrgEnrollLink, BuildsAndParsesBack) {
  const EnrollLink link = sample_link();
  auto text = enroll_link_build(link);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("vantrel-org-enroll:"));
  EXPECT_EQ(*text, text_of(record_bytes(link)));
  // Spaces, tabs and line ends around the text are dropped before it is read, as a pasted link may
  // carry them.
  for (const std::string& t : {*text, "  " + *text + "  ", *text + "\n", "\t" + *text + "\r\n"}) {
    SCOPED_TRACE(t);
    auto parsed = enroll_link_parse(t);
    ASSERT_TRUE(parsed) << int(parsed.error().code());
    EXPECT_EQ(*parsed, link);
  }
  // The policy key is the link's shared key byte for byte, with no derivation step.
  const Key32 key = enroll_policy_key(link);
  EXPECT_TRUE(std::equal(key.bytes().begin(), key.bytes().end(), link.shared_key.bytes.begin()));
}

TEST(OrgEnrollLink, RefusedTexts) {
  const EnrollLink link = sample_link();
  const proto::Bytes good = record_bytes(link);
  const std::string text = text_of(good);
  const std::string body = text.substr(proto::kEnrollLinkPrefix.size());

  proto::Bytes trailing = good;
  trailing.push_back(0x00);
  proto::Bytes version_one = good;
  version_one[0] = 0x01;
  // A body whose length leaves two padding characters in standard base64.
  EnrollLink short_url = sample_link("https://a.b");
  // This record is 1 + 64 + 1 + 11 + 5 = 82 bytes, one more than a multiple of 3, so its 110
  // characters need two '=' to reach 112.
  std::string padded = text_of(record_bytes(short_url));
  while ((padded.size() - proto::kEnrollLinkPrefix.size()) % 4 != 0) padded += '=';
  ASSERT_NE(padded, text_of(record_bytes(short_url)));
  std::string plus = text;
  std::string slash = text;
  // The two base64 alphabets differ only in these characters, so the swap has to happen where the
  // body holds one of them. If the sample ever had neither, the assertion stops the test before
  // npos is used as an index.
  const auto dash = body.find_first_of("-_");
  ASSERT_NE(dash, std::string::npos);
  plus[proto::kEnrollLinkPrefix.size() + dash] = '+';
  slash[proto::kEnrollLinkPrefix.size() + dash] = '/';
  // Only the prefix changes, so the refusal comes from its letter case and not from a damaged
  // body.
  std::string upper = text;
  for (std::size_t i = 0; i < proto::kEnrollLinkPrefix.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));

  // A set unused bit in the last character (the record's length is not a multiple of 3).
  ASSERT_NE(good.size() % 3, 0u);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string bits = text;
  // The sample record is 106 bytes, one past a multiple of 3, so the last character carries two
  // data bits and four zero bits. Flipping the lowest one, such as A to B, leaves the data bits
  // alone, and the reader must still refuse it.
  bits.back() = kAlphabet[kAlphabet.find(bits.back()) ^ 1];

  struct Case {
    const char* what;
    std::string text;
    PolicyErrorKind want;
  };
  // At 1,025 bytes the size decides, whatever the content; the shorter texts fail as Malformed.
  const Case cases[] = {
      {"1,025 bytes", text + std::string(1025 - text.size(), 'A'), PolicyErrorKind::TooLarge},
      {"the bare prefix", std::string(proto::kEnrollLinkPrefix), PolicyErrorKind::Malformed},
      {"the prefix in upper case", upper, PolicyErrorKind::Malformed},
      {"no prefix", body, PolicyErrorKind::Malformed},
      {"padding", padded, PolicyErrorKind::Malformed},
      {"'+' of the standard alphabet", plus, PolicyErrorKind::Malformed},
      {"'/' of the standard alphabet", slash, PolicyErrorKind::Malformed},
      {"a set unused bit", bits, PolicyErrorKind::Malformed},
      {"a trailing byte", text_of(trailing), PolicyErrorKind::Malformed},
      {"format version 1", text_of(version_one), PolicyErrorKind::Malformed},
      {"empty", "", PolicyErrorKind::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = enroll_link_parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.want);
  }
  // 1,024 bytes after trimming are read (and fail only as base64), not refused as too large.
  const std::string at_bound = text + std::string(1024 - text.size(), 'A');
  // With two spaces and a newline the raw text is 1,027 bytes, so the limit has to be applied
  // after trimming.
  EXPECT_EQ(enroll_link_parse("  " + at_bound + "\n").error().kind, PolicyErrorKind::Malformed);
}

TEST(OrgEnrollLink, PolicyAddressRule) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"https://policy.example.com", true},
      {"http://127.0.0.1:8080/policy/v1", true},
      {"https://h", true},
      {"https://", false},
      {"http://", false},
      {"ftp://policy.example.com", false},
      {"HTTPS://policy.example.com", false},
      {"https://policy.example.com/?org=1", false},
      {"https://policy.example.com/#top", false},
      {"https://admin@policy.example.com", false},
      {"https://policy.example.com\\org", false},
      {"https://policy.example.com/a b", false},
      {"https://policy.ex\xC3\xA4mple.com", false},
      {"https://policy.example.com/\x7F", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const EnrollLink link = sample_link(c.url);
    auto built = enroll_link_build(link);
    // The reader applies the same rule to a record written without it.
    auto parsed = enroll_link_parse(text_of(record_bytes(link)));
    if (c.ok) {
      EXPECT_TRUE(built);
      EXPECT_TRUE(parsed);
    } else {
      ASSERT_FALSE(built);
      // Both sides name the policy URL instead of reporting Malformed: the record itself decodes,
      // and the address is what gets refused.
      EXPECT_EQ(built.error(), PolicyError::invalid("policy URL"));
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), PolicyError::invalid("policy URL"));
    }
  }
  // A 257-byte address is not a record at all.
  proto::Bytes long_url{0x00};
  // Written by hand because the link type cannot hold an address this long: a zero version byte,
  // 64 bytes for org id and shared key, the length, the address of 8 + 249 = 257 characters, and
  // an expiry of 5.
  long_url.insert(long_url.end(), 64, 0x21);
  const std::string url = "https://" + std::string(249, 'a');
  proto::encode_varint_u64(long_url, url.size());
  long_url.insert(long_url.end(), url.begin(), url.end());
  proto::encode_varint_u64(long_url, 5);
  EXPECT_EQ(enroll_link_parse(text_of(long_url)).error().kind, PolicyErrorKind::Malformed);
}

TEST(OrgEnrollLink, GoodThroughItsExpirySecond) {
  const EnrollLink link = sample_link();
  // A true result means the link can still be used, the expiry second included; one second later
  // the result is an error of kind Stale.
  EXPECT_TRUE(enroll_link_expired(link, link.expires_at - 1));
  EXPECT_TRUE(enroll_link_expired(link, link.expires_at));
  auto late = enroll_link_expired(link, link.expires_at + 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, PolicyErrorKind::Stale);
}

}  // namespace
}  // namespace vantrel::crypto
