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

// ASCII is read a byte at a time and the rest decoded: the count, the controls and the UTF-8
// check hold across the point where one becomes the other.
TEST(TextCut, PlainTextWithinCountsAcrossTheAsciiPart) {
  const struct {
    std::string_view text;
    std::size_t max;
    bool multi_line;
    bool ok;
  } cases[] = {
      {"abc", 3, false, true},
      {"abc", 2, false, false},
      {"", 0, false, true},
      {"abc\xC3\xA9", 4, false, true},  // "abcé": four characters in five bytes
      {"abc\xC3\xA9", 3, false, false},
      {"\xC3\xA9"
       "abc",
       4, false, true},
      {"ab\x7F", 5, true, false},  // DEL
      {"ab\x1F", 5, true, false},
      {"a\tb\xC3\xA9\n", 5, true, true},
      {"a\tb\xC3\xA9\n", 5, false, false},
      {"ab\xC3\xA9\x01", 9, true, false},  // a control after the first non-ASCII byte
      {"ab\xC3", 9, true, false},          // cut sequence after the ASCII part
      {"ab\xC0\xAF", 9, true, false},      // overlong
      {std::string_view("a\0b", 3), 9, true, false},
      // Longer than a word of eight bytes, the control anywhere in it.
      {"0123456789abcdefghij", 20, false, true},
      {"0123456789abcdefghij", 19, false, false},
      {"0123456\x7F"
       "89abcdefghij",
       30, true, false},
      {"01234567\x1F"
       "9abcdefghij",
       30, true, false},
      {"012345678\tabcdef\nhij", 30, true, true},
      {"012345678\tabcdef\nhij", 30, false, false},
      {"0123456789abcdef\xC3\xA9", 17, false, true},
      {"0123456789abcdef\xC3\xA9", 16, false, false},
      {"01234\xC3\xA9"
       "789abcdef\x02",
       30, true, false},
      {std::string_view("0123456789abc\0ef", 16), 30, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_text_within(c.text, c.max, c.multi_line), c.ok)
        << c.text.size() << " bytes, max " << c.max;
  }
}

}  // namespace
}  // namespace vantrel::proto
