/*
 * Holds TextList to the behaviour of a std::vector<std::string>: the same texts must give the same
 * wire bytes, and damaged bytes the same decode error. The vector codec acts as the reference, so
 * most expected results are computed from it and not written down. The later tests cover viewing,
 * comparing, copying, moving, growing and decoding into a list that already holds texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/proto/encoding/text_list.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::proto {
namespace {

using testing::from_hex;

// A text list is written and read exactly as a vector of strings, value or error.
TEST(TextList, WireFormIsThatOfAVectorOfStrings) {
  // The sizes sit around places where the encoding changes: a length of 127 takes one varint byte,
  // 128 takes two and 20000 takes three. Empty texts matter because only their length marks them.
  const std::vector<std::vector<std::string>> lists = {
      {},
      {""},
      {"a", "", "b\xC3\xA9"},
      {std::string(200, 'x'), "alice.abcd-efgh-jkmn"},
      {std::string(127, 'x'), std::string(128, 'y'), "", "\xE2\x82\xAC"},
      // Every short length copied word by word, then lengths of two and three bytes.
      {"b", "cd", "efg", "hijk", "lmnop", "qrstuv", "wxyzABC", "DEFGHIJK", "LMNOPQRSTUVWXYZ",
       "0123456789abcdef", "0123456789abcdefg", std::string(64, 'm'), std::string(65, 'n')},
      {"short", std::string(20000, 'z'), "\xC3\xA9 after", std::string(300, 'w')},
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", "ascii", std::string(70, 'v') + "\xC3\xA9"},
      {std::string(256, 'a'), std::string(257, 'b'), std::string(33, 'c')},
  };
  for (const auto& strings : lists) {
    const TextList texts(strings);
    ASSERT_EQ(texts.size(), strings.size());
    EXPECT_EQ(texts.strings(), strings);
    EXPECT_TRUE(std::equal(texts.begin(), texts.end(), strings.begin(), strings.end()));
    const auto written = encode(texts);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, encode(strings).value());
    // Comparing the expected with a plain list also fails when decoding returned an error.
    EXPECT_EQ(decode_canonical<TextList>(*written), texts);
  }

  // Each input starts with the number of texts, then gives a length and bytes for each. In
  // 0201C301A9 two texts of one byte hold C3 and A9: together they would be a valid character, but
  // each text has to be valid by itself. Rows with two faults pin down which one is reported.
  const struct {
    const char* name;
    std::string hex;
  } damaged[] = {
      {"empty input", ""},
      {"count past the input", "0301610162"},
      {"length past the input", "010561"},
      {"not UTF-8", "0201C00161"},
      {"length written long", "01810061"},
      {"trailing byte", "00FF"},
      {"count of zero-length texts past the input", "FFFFFFFF0F00"},
      {"a text not UTF-8 before a length past the input", "0201FF0541"},
      {"a text not UTF-8 before a bad length", "0201FF818080808080808080800041"},
      {"a character split between two texts", "0201C301A9"},
      {"a text starting inside a character", "020001A9"},
      {"a long text split from the next", "0241" + std::string(128, '6') + "C301A9"},
      {"a word-sized text ending inside a character", "010841424344454647E2"},
      {"a text of 20 bytes ending inside a character", "0114" + std::string(38, '4') + "C3"},
      {"a text of 40 bytes with a bad byte in its middle",
       "0128" + std::string(38, '4') + "FF" + std::string(40, '4')},
      {"a three-byte text of one bad byte", "01034142FF"},
      {"a text copied whole, split from the next", "028102" + std::string(512, '6') + "C301A9"},
      {"a length in eleven bytes", "01818080808080808080800041"},
      {"the largest length, past the input", "01FFFFFFFFFFFFFFFFFF0141"},
  };
  // No expected error is listed: whatever the vector decoder reports is what TextList must report.
  // Both must have failed before error() may be read.
  for (const auto& c : damaged) {
    const Bytes in = from_hex(c.hex);
    const auto generic = decode_canonical<std::vector<std::string>>(in);
    const auto list = decode_canonical<TextList>(in);
    ASSERT_FALSE(generic) << c.name;
    ASSERT_FALSE(list) << c.name;
    EXPECT_EQ(list.error(), generic.error()) << c.name;
  }
}

TEST(TextList, TextsAreViewedInOrderAndCompareWhole) {
  TextList texts{"one", "", "three"};
  texts.push_back("four");
  EXPECT_EQ(texts[0], "one");
  EXPECT_EQ(texts[1], "");
  EXPECT_EQ(texts[3], "four");
  // Iterators can be subtracted and advanced by a number, as with a vector.
  EXPECT_EQ(texts.end() - texts.begin(), 4);
  EXPECT_EQ(*(texts.begin() + 2), "three");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "three"), texts.end());

  // The same bytes cut at other places are another list.
  EXPECT_NE((TextList{"ab", "c"}), (TextList{"a", "bc"}));
  // A trailing empty text adds no bytes to the contents but still makes the lists unequal.
  EXPECT_NE((TextList{"a"}), (TextList{"a", ""}));
  EXPECT_EQ((TextList{"a", "bc"}), TextList(std::vector<std::string>{"a", "bc"}));

  texts.clear();
  EXPECT_TRUE(texts.empty());
  EXPECT_EQ(texts, TextList{});
  // A list accepts bytes that are not UTF-8; they are refused only when it is encoded.
  EXPECT_EQ(encode(TextList{std::string_view("\xFF", 1)}).error(), ProtoError::encode());
}

// The list keeps its texts in one block of its own: copies own theirs, a move takes the block,
// and growth past the room reserved or read into keeps what was there.
TEST(TextList, CopiesMovesAndGrowthKeepTheTexts) {
  std::vector<std::string> strings;
  TextList grown;
  for (std::size_t i = 0; i < 100; ++i) {
    // Lengths run through 0, 5, up to 30 and start over, so empty texts keep turning up while the
    // block grows.
    strings.push_back(std::string((i % 7) * 5, static_cast<char>('a' + i % 26)));
    grown.push_back(strings.back());
  }
  EXPECT_EQ(grown.strings(), strings);
  EXPECT_EQ(grown, TextList(strings));

  TextList copy(grown);
  copy.push_back("more");
  // Appending to the copy must leave the source as it was.
  EXPECT_EQ(grown.strings(), strings);
  EXPECT_EQ(copy.size(), 101u);
  EXPECT_EQ(copy[100], "more");
  TextList moved(std::move(copy));
  EXPECT_EQ(moved[100], "more");
  TextList assigned{"old"};
  assigned = moved;
  EXPECT_EQ(assigned, moved);
  // The reference makes the next line a self-assignment, which must keep the texts.
  const TextList& same = assigned;
  assigned = same;
  EXPECT_EQ(assigned, moved);
  assigned = TextList{"x", ""};
  EXPECT_EQ(assigned.strings(), (std::vector<std::string>{"x", ""}));
  assigned = TextList{};
  EXPECT_TRUE(assigned.empty());
  // A list that was assigned an empty one must still accept new texts.
  assigned.push_back("again");
  EXPECT_EQ(assigned.strings(), std::vector<std::string>{"again"});

  TextList reserved;
  // Four texts with ten bytes in total follow, more than either number given here.
  reserved.reserve(2, 4);
  for (const char* t : {"ab", "", "cd", "efghij"}) reserved.push_back(t);
  EXPECT_EQ(reserved.strings(), (std::vector<std::string>{"ab", "", "cd", "efghij"}));

  // A list read into again holds only the new texts, whether they fit its block or not.
  TextList read{"an old text", "another"};
  // The order alternates between small, large and empty lists, so leftovers of an earlier round
  // would show up in the next.
  for (const std::vector<std::string>& next : std::vector<std::vector<std::string>>{
           {"a"}, {std::string(300, 'q'), "r", "s"}, {}, {"t", "u"}, {""}}) {
    const Bytes written = encode(next).value();
    Reader r(written);
    // Decodes straight into the existing object; decode_canonical would return a new one and never
    // meet the old texts.
    ASSERT_TRUE(Codec<TextList>::decode(r, read));
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(read.strings(), next);
    EXPECT_EQ(read, TextList(next));
  }
}

}  // namespace
}  // namespace vantrel::proto
