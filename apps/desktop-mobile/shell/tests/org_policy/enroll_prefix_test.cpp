/*
 * Feeds a table of texts to enroll_prefix_check and compares both parts of each result, the
 * binding text and the optional link line, with the expected values.
 */
#include "vantrel/shell/org_policy/enroll_prefix.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vantrel::shell {
namespace {

TEST(EnrollPrefixCheck, SplitsTheBindingLinesFromTheLastLinkLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string binding;
    std::optional<std::string> link;
  };
  // A superseded link line appears in neither part: from FIRST, "line one" and LAST, the binding
  // is "line one" and the link is LAST. Blank lines between binding lines go too, so the CRLF
  // row's two lines are joined by one \n.
  const std::vector<Case> cases = {
      {"binding only", "line one\nline two", "line one\nline two", std::nullopt},
      {"CRLF and blank lines around", "\r\n  \r\nline one\r\n\r\n line two \r\n\r\n",
       "line one\nline two", std::nullopt},
      {"link after the binding", "line one\nvantrel-org-enroll:AAAA\n", "line one",
       "vantrel-org-enroll:AAAA"},
      {"link before the binding", "  vantrel-org-enroll:BBBB  \r\nline one", "line one",
       "vantrel-org-enroll:BBBB"},
      {"two links: the later one", "vantrel-org-enroll:FIRST\nline one\nvantrel-org-enroll:LAST",
       "line one", "vantrel-org-enroll:LAST"},
      {"the prefix alone is the link", "line one\nvantrel-org-enroll:", "line one",
       "vantrel-org-enroll:"},
      {"an upper-case prefix is a binding line", "VANTREL-ORG-ENROLL:CCCC",
       "VANTREL-ORG-ENROLL:CCCC", std::nullopt},
      {"Unicode white space trimmed", "\u00a0line one\u2003\n\u3000", "line one", std::nullopt},
      {"empty", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto split = enroll_prefix_check(c.text);
    EXPECT_EQ(split.binding, c.binding);
    // Both sides are optionals, so nullopt (no link line) does not equal a present but empty
    // string.
    EXPECT_EQ(split.link, c.link);
  }
}

}  // namespace
}  // namespace vantrel::shell
