// The authenticator name and identifier checks, and the updater's version test.

#include <gtest/gtest.h>

#include <string>

#include "vantrel/mail/enroll/name_checks.hpp"

namespace vantrel::mail {
namespace {

using proto::ErrorKind;

// Joins n copies, so a multi-byte character can be repeated to an exact character count; n of 0
// gives an empty string.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NameChecks, CleanName) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // none: invalid_name
  };
  // The limit is 40 characters, not bytes: 40 four-byte characters (160 bytes) pass while 41 ASCII
  // letters fail. Trimming comes before the control character check, so a newline at the end is
  // dropped but one inside is refused. A name that is empty after trimming is a success here, so a
  // caller must deal with it.
  const Case cases[] = {
      {"  name  ", "name"},
      {" \t" + repeat("x", 40) + "  ", repeat("x", 40)},  // trimmed before counting
      {repeat("\xC3\xA9", 40), repeat("\xC3\xA9", 40)},   // 40 two-byte characters
      {repeat("\xE6\x97\xA5", 40), repeat("\xE6\x97\xA5", 40)},
      {repeat("\xF0\x9F\x94\x91", 40), repeat("\xF0\x9F\x94\x91", 40)},
      {repeat("x", 41), std::nullopt},
      {repeat("\xE6\x97\xA5", 41), std::nullopt},
      {"my\tkey", std::nullopt},
      {"my\nkey", std::nullopt},
      {"my key\n", "my key"},
      {"del\x7F", std::nullopt},
      {"c1\xC2\x85x", std::nullopt},  // U+0085 inside
      {"", ""},
      {" \u3000 ", ""},
      {"bad\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = clean_name(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), ErrorKind::InvalidName);
    }
  }
}

// Exactly 16 hex digits of either case, with the first pair becoming the first byte.
TEST(NameChecks, ParseHexU64) {
  auto id = parse_hex_u64("00ff10A0b0C0d0e0");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (std::array<std::uint8_t, 8>{0x00, 0xff, 0x10, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0}));
  // One digit short, one too many, a non-hex letter, nothing at all, then a leading space and a
  // plus sign, which the standard number parsers would let through. All are reported as NotFound,
  // as an identifier that matches nothing would be.
  for (const char* bad : {"00ff10A0b0C0d0e", "00ff10A0b0C0d0e00", "00ff10A0b0C0d0eg", "",
                          " 0ff10A0b0C0d0e0", "+0ff10A0b0C0d0e0"}) {
    auto r = parse_hex_u64(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), ErrorKind::NotFound);
  }
}

// A release counts as an update when it ranks higher, or when it ranks the same and its build
// metadata differs. Semantic version ordering ignores build metadata, so the second rule goes
// beyond it.
TEST(UpdateVersion, NoDowngradeAndBuildMetadata) {
  struct Case {
    const char* current;
    const char* release;
    bool update;
  };
  // Pre-release identifiers are compared one by one: beta.10 beats beta.2 because 10 > 2 as
  // numbers, where text order would say the opposite. With an equal beginning the longer one wins,
  // so alpha.1 follows alpha, and a version without a pre-release ranks above one with it.
  const Case cases[] = {
      {"2.4.1", "2.4.0", false},  // a downgrade is not an update
      {"2.4.1", "2.4.2", true},
      {"2.4.1", "2.4.1+build7", true},  // build metadata alone differs
      {"2.4.1+build7", "2.4.1+build8", true},
      {"2.4.1-beta.2", "2.4.1", true},
      {"2.4.1", "2.4.1-rc.1", false},
      {"2.4.1-beta.2", "2.4.1-beta.2", false},
      {"2.4.1", "2.4.1", false},
      {"2.4.1-beta.2", "2.4.1-beta.10", true},  // numeric identifiers by value
      {"2.4.1-beta.10", "2.4.1-beta.2", false},
      {"2.4.1-alpha", "2.4.1-alpha.1", true},
      {"2.4.1-rc.1", "2.4.1-1", false},  // numbers rank below words
      {"2.10.0", "2.9.9", false},
      {"1.99.99", "2.0.0", true},
  };
  for (const auto& c : cases) {
    auto current = proto::parse_semver(c.current);
    auto release = proto::parse_semver(c.release);
    ASSERT_TRUE(current && release) << c.current << " " << c.release;
    EXPECT_EQ(update_version_differs(*current, *release), c.update)
        << c.current << " -> " << c.release;
  }
}

TEST(UpdateVersion, ParsesOnlySemanticVersions) {
  auto v = proto::parse_semver("10.20.30-rc.1.x-y+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 10u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 30u);
  // Identifiers split at dots only, so the hyphen in "x-y" stays inside its identifier.
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "5"}));
  // Leading zeros are refused in the core numbers and in numeric pre-release identifiers, as are
  // empty identifiers. Nothing is trimmed, so a trailing space or a leading "v" fails too.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                          "1.2.3-a..b", "v1.2.3", "1.2.3 ", "1.2.x"}) {
    EXPECT_FALSE(proto::parse_semver(bad)) << bad;
  }
}

}  // namespace
}  // namespace vantrel::mail
