// Cutting texts to a number of characters, with and without their control characters.

#include <gtest/gtest.h>

#include <string>

#include "vantrel/proto/account/own_state.hpp"
#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::proto {
namespace {

TEST(TextCut, CleanTextDropsControlsWithoutCountingThem) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  };
  const Case cases[] = {
      {"a\tb\nc"
       "d",
       3, "abc"},
      {"x\xC2\xA0y", 5, "x\xC2\xA0y"},  // U+00A0 stays
      {"x\xC2\x9Fy", 5, "xy"},          // U+009F goes
      {"x\x7Fy\x1F", 5, "xy"},          // DEL and U+001F go
      {"\xF0\x9F\x98\x80z", 1, "\xF0\x9F\x98\x80"},
      {"abc", 0, ""},
      {" a b ", 10, " a b "},  // not trimmed
      {"a\xFF"
       "b",
       10,
       "a\xEF\xBF\xBD"
       "b"},  // a bad byte is one replacement character
      {"\xE2\x82", 10, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.in, c.n), c.out) << c.in;
}

TEST(TextCut, TakeCharsNeverSplitsACharacter) {
  const std::string text = "\xC3\xA9\xE4\xB8\xAD\xE6\x96\x87";  // é, two CJK ideographs
  const std::string two = take_chars(text, 2);
  EXPECT_EQ(two, "\xC3\xA9\xE4\xB8\xAD");
  EXPECT_EQ(two.size(), 5u);
  EXPECT_EQ(take_chars("a\tb\n", 10), "a\tb\n");  // controls kept
  EXPECT_EQ(take_chars(text, 0), "");
  EXPECT_EQ(take_chars("\x80"
                       "abc",
                       2),
            "\xEF\xBF\xBD"
            "a");
}

TEST(TextCut, PlainTextWithinSharesTheControlTest) {
  EXPECT_TRUE(plain_text_within("ab\xC2\xA0", 3, false));
  EXPECT_FALSE(plain_text_within("ab\xC2\x85", 3, false));
  EXPECT_FALSE(plain_text_within("a\nb", 3, false));
  EXPECT_TRUE(plain_text_within("a\nb\tc", 5, true));
  EXPECT_FALSE(plain_text_within("a\rb", 5, true));
  EXPECT_FALSE(plain_text_within("abcd", 3, true));
  EXPECT_FALSE(plain_text_within("a\xFF", 3, true));
}

}  // namespace
}  // namespace vantrel::proto
