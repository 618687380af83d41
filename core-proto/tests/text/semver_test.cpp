#include "vantrel/proto/text/semver.hpp"

#include <gtest/gtest.h>

namespace vantrel::proto {
namespace {

TEST(SemVer, ParsesAndRefusesExactly) {
  const auto v = parse_semver("0.1.877");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->patch, 877u);
  EXPECT_TRUE(v->pre_release.empty());
  EXPECT_TRUE(v->build.empty());

  const auto full = parse_semver("2.4.1-rc.1+build.7-x");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(full->build, (std::vector<std::string>{"build", "7-x"}));
  EXPECT_EQ(semver_text(*full), "2.4.1-rc.1+build.7-x");

  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b",
        "1.2.3-a_b", "v1.2.3", " 1.2.3", "1.2.-3", "1.2.3-rc+", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  // Build metadata identifiers may have leading zeros.
  EXPECT_TRUE(parse_semver("1.2.3+001"));
}

TEST(SemVer, PrecedenceInTheStandardsOrder) {
  // Each is lower than the next.
  const char* order[] = {"0.1.99",
                         "0.1.877",
                         "0.1.878",
                         "0.2.0",
                         "1.0.0-alpha",
                         "1.0.0-alpha.1",
                         "1.0.0-alpha.beta",
                         "1.0.0-beta",
                         "1.0.0-beta.2",
                         "1.0.0-beta.11",
                         "1.0.0-rc.1",
                         "1.0.0",
                         "2.0.0",
                         "2.1.0",
                         "2.1.1"};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    const auto a = parse_semver(order[i]);
    const auto b = parse_semver(order[i + 1]);
    ASSERT_TRUE(a && b) << order[i];
    EXPECT_EQ(semver_precedence(*a, *b), std::strong_ordering::less) << order[i];
    EXPECT_EQ(semver_precedence(*b, *a), std::strong_ordering::greater) << order[i];
  }
  EXPECT_EQ(semver_precedence(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")),
            std::strong_ordering::equal);
}

}  // namespace
}  // namespace vantrel::proto
