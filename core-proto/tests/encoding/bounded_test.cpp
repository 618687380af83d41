#include <gtest/gtest.h>

#include <string>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::proto {
namespace {

TEST(CheckMaxLen, EqualPassesOneMoreFails) {
  EXPECT_TRUE(check_max_len(64, 64));
  auto e = check_max_len(65, 64);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), (LengthError{65, 64}));
}

TEST(BoundedBuild, AtTheBoundAndOneOver) {
  EXPECT_TRUE(BoundedString<8>::copy("12345678"));
  EXPECT_EQ(BoundedString<8>::copy("123456789").error(), (LengthError{9, 8}));
  EXPECT_TRUE(BoundedString<8>::from(std::string(8, 'x')));
  EXPECT_EQ(BoundedBytes<4>::copy(vantrel::testing::bytes({1, 2, 3, 4, 5})).error(),
            (LengthError{5, 4}));
  EXPECT_TRUE(BoundedBytes<4>::copy({}));
  EXPECT_EQ((BoundedList<int, 2>::from({1, 2, 3})).error(), (LengthError{3, 2}));
  auto l = BoundedList<int, 2>::from({1});
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->push(2));
  EXPECT_EQ(l->push(3).error(), (LengthError{3, 2}));
  EXPECT_EQ(l->size(), 2u);
  EXPECT_EQ(bounded_bytes64(Bytes(65, 0)).error(), (LengthError{65, 64}));
  EXPECT_EQ(bounded_list4(std::vector<int>(5)).error(), (LengthError{5, 4}));
  EXPECT_TRUE(bounded_list1024(std::vector<int>(1024)));
}

TEST(BoundedBuild, TrimmedTextUsesUnicodeWhiteSpace) {
  // 300 bytes, 50 of them leading and trailing white space, pass a bound of 256.
  const std::string core(250, 'a');
  const std::string text = std::string(25, ' ') + core + std::string(25, ' ');
  auto t = BoundedString<256>::trimmed(text);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->str(), core);
  // Non-ASCII white space (NBSP, ideographic space, line separator) is trimmed too.
  auto u = BoundedString<8>::trimmed("\u00A0\u3000 x y\u2028\t");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->str(), "x y");
  // A failure of a trimmed build is the settings error, not a length error.
  EXPECT_EQ(BoundedString<2>::trimmed(" abc ").error(), ErrorKind::InvalidSettings);
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("\u00A0"), "");
  EXPECT_EQ(trim_white_space("é "), "é");
}

// Reading bounded fields: the order of the checks decides the error.
TEST(BoundedRead, ErrorOrder) {
  struct Row {
    const char* what;
    Bytes input;
    std::optional<WireErrorKind> error;
  };
  const Bytes text48 = [] {
    Bytes b{48};
    b.resize(49, 'a');
    return b;
  }();
  const Bytes text48_short = [] {
    Bytes b{48};
    b.resize(11, 'a');
    return b;
  }();
  const Row rows[] = {
      {"47 bytes",
       [] {
         Bytes b{47};
         b.resize(48, 'a');
         return b;
       }(),
       std::nullopt},
      {"48 bytes", text48, WireErrorKind::Custom},
      {"48 announced, 10 left", text48_short, WireErrorKind::UnexpectedEnd},
      {"empty", vantrel::testing::bytes({0}), std::nullopt},
      {"bad utf-8", vantrel::testing::bytes({2, 0xFF, 0xFE}), WireErrorKind::BadUtf8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Reader r(row.input);
    auto v = decode_string_max47(r);
    if (row.error) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error(), *row.error);
    } else {
      EXPECT_TRUE(v);
    }
  }
  Bytes bytes65{65};
  bytes65.resize(66, 0);
  Reader rb(bytes65);
  EXPECT_EQ(decode_bytes_max<64>(rb).error(), WireErrorKind::Custom);
}

struct Wide {
  std::uint32_t v = 0;
  VANTREL_FIELDS(v)
};

TEST(BoundedRead, ListCountsAgainstTheBound) {
  // Count 65 with at least 65 bytes left: refused before any element is read.
  Bytes early{65};
  early.resize(66 + 64, 0xFF);  // elements that would not even decode
  Reader r1(early);
  EXPECT_EQ((decode_list_max<Wide, 64>(r1).error()), WireErrorKind::Custom);
  EXPECT_EQ(r1.position(), 1u);

  // Count 1,000 with 500 one-byte elements left: 64 are read, then TooMany.
  Bytes many = vantrel::testing::bytes({0xE8, 0x07});
  many.resize(2 + 500, 0x01);
  Reader r2(many);
  EXPECT_EQ((decode_list_max<Wide, 64>(r2).error()), WireErrorKind::TooMany);

  // Count 1,000 with 10 bytes left: the input ends first.
  Bytes few = vantrel::testing::bytes({0xE8, 0x07});
  few.resize(2 + 10, 0x01);
  Reader r3(few);
  EXPECT_EQ((decode_list_max<Wide, 64>(r3).error()), WireErrorKind::UnexpectedEnd);

  // Exactly the bound reads back.
  Bytes exact{64};
  exact.resize(65, 0x05);
  Reader r4(exact);
  auto l = decode_list_max<Wide, 64>(r4);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), 64u);
  EXPECT_LE(l->items().capacity(), 64u);
}

TEST(BoundedRead, WrittenLikeTheUnboundedForm) {
  auto s = BoundedString<10>::copy("abc");
  auto plain = encode(std::string("abc"));
  EXPECT_EQ(*encode(*s), *plain);
  auto l = BoundedList<std::uint32_t, 3>::from({1, 300});
  EXPECT_EQ(*encode(*l), *encode(std::vector<std::uint32_t>{1, 300}));
}

}  // namespace
}  // namespace vantrel::proto
