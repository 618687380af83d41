#include "vantrel/proto/text/protocol_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/proto/text/mail_address.hpp"

namespace vantrel::proto {
namespace {

TEST(ProtocolText, KtChangesQuery) {
  EXPECT_EQ(kt_changes_query({}, 0), "buckets=" + std::string(64, '0') + "&since=0");
  std::array<std::uint8_t, 32> buckets{};
  buckets[0] = 0xA5;
  buckets[31] = 0x0F;
  const std::string longest = kt_changes_query(buckets, UINT64_MAX);
  EXPECT_EQ(longest, "buckets=a5" + std::string(60, '0') + "0f&since=18446744073709551615");
  EXPECT_EQ(longest.size(), kKtChangesQueryMax);
}

TEST(ProtocolText, CheckTextField) {
  struct Case {
    std::string text;
    std::size_t max;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"Printer on fire", 20, true},
      {"   ", 20, false},
      {"", 20, false},
      {"tab\there", 20, false},
      {"line\nfeed", 20, false},
      {"del\x7f", 20, false},
      {"c1 \xc2\x85", 20, false},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 3, true},  // three letters in six bytes
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 3, false},
      {"  padded  ", 10, true},  // the untrimmed text is counted
      {"  padded  ", 9, false},
      {"bad \xff utf-8", 20, false},
  };
  for (const auto& c : cases) {
    auto r = check_text_field(c.text, c.max, "subject");
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(r.error(), "subject");
    }
  }
}

TEST(ProtocolText, MailAddressSyntax) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a@b.c", true},
      {"first.last+tag@example.org", true},
      {"a@bc", false},
      {"a@.bc", false},
      {"a@bc.", false},
      {"a@b..c", false},
      {"@b.c", false},
      {"a@b@c.d", false},
      {"a b@c.d", false},
      {"a\"b@c.d", false},
      {"a,b@c.d", false},
      {"a<b@c.d", false},
      {"a\\b@c.d", false},
      {"a@", false},
      {"@b", false},                                  // 2 bytes
      {"a" + std::string(249, 'x') + "@b.c", true},   // 254 bytes
      {"a" + std::string(250, 'x') + "@b.c", false},  // 255 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(mail_address_syntax_ok(c.text), c.ok) << c.text;
  // The support contact's check adds a real domain: a numeric last label passes the syntax only.
  EXPECT_TRUE(mail_address_syntax_ok("a@b.123"));
  EXPECT_FALSE(is_valid_email("a@b.123"));
  EXPECT_TRUE(is_valid_email("a@b.co"));
}

}  // namespace
}  // namespace vantrel::proto
