// The strict parser: what RFC 8259 refuses is refused, numbers keep their kind, members keep
// their order and repeats, and nesting is bounded without recursion.

#include <gtest/gtest.h>

#include <string>

#include "vantrel/ipc/json/value.hpp"

namespace vantrel::ipc {
namespace {

TEST(JsonParser, RefusesWhatTheGrammarRefuses) {
  // These are std::string and not C strings so that the raw NUL case keeps its five bytes; cut at
  // the NUL, it would be refused merely as an unfinished string. The byte cases cover a leading
  // byte order mark and invalid UTF-8: a stray 0xFF, an overlong form, an encoded surrogate and a
  // code point above U+10FFFF.
  const std::string refused[] = {
      "",
      " ",
      "{",
      "[1,]",
      "{\"a\":1,}",
      "[01]",
      "-01",
      "[-]",
      "1.",
      ".5",
      "1e",
      "1e+",
      "NaN",
      "Infinity",
      "-Infinity",
      "nul",
      "tru",
      "[1 2]",
      "{\"a\" 1}",
      "{a:1}",
      "{'a':1}",
      "['a']",
      "\xEF\xBB\xBF{}",
      "/*c*/{}",
      "{}//c",
      "{} x",
      "{}{}",
      "\"a\tb\"",
      std::string("\"a\0b\"", 5),
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"\xFF\"",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "1e400",
      "-1e400",
      "\"abc",
      "[1,2",
      "+1",
      "0x10",
      "\"\\U0041\"",
  };
  for (const auto& t : refused) EXPECT_FALSE(parse_payload(t).has_value()) << t;
  const std::string accepted[] = {
      "{}",
      " [ ] ",
      "0",
      "-0",
      "1e-400",
      "\"\\u0000\"",
      "\"\\ud83d\\ude00\"",
      "\"\xF0\x9F\x98\x80\"",
      "\"\\/\"",
      "[true,false,null]",
      "1E+2",
      "-0.0e-0",
      "\"\x7F\"",
  };
  for (const auto& t : accepted) EXPECT_TRUE(parse_payload(t).has_value()) << t;
}

TEST(JsonParser, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    JsonType type;
  };
  // Values sit on both sides of each limit: 2^63 - 1 is Int, 2^63 and 2^64 - 1 are Uint, and 2^64
  // falls back to Double, as does one below the smallest Int. A fraction or exponent gives Double
  // even for whole values such as 1.0.
  const Case cases[] = {
      {"5", JsonType::Int},
      {"-9223372036854775808", JsonType::Int},
      {"9223372036854775807", JsonType::Int},
      {"9223372036854775808", JsonType::Uint},
      {"18446744073709551615", JsonType::Uint},
      {"18446744073709551616", JsonType::Double},
      {"-9223372036854775809", JsonType::Double},
      {"1.0", JsonType::Double},
      {"1e2", JsonType::Double},
  };
  for (const auto& c : cases) {
    auto v = parse_payload(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->root().type(), c.type) << c.text;
  }
  EXPECT_EQ(parse_payload("18446744073709551615")->root().as_uint(), UINT64_MAX);
  EXPECT_EQ(parse_payload("-9223372036854775808")->root().as_int(), INT64_MIN);
  // 2^64 is a power of two and so exact as a double, which makes plain equality sound here.
  EXPECT_EQ(parse_payload("18446744073709551616")->root().as_double(), 18446744073709551616.0);
  EXPECT_EQ(parse_payload("1e-400")->root().as_double(), 0.0);
}

TEST(JsonParser, MembersInInputOrderWithRepeats) {
  auto v = parse_payload(R"({"b":1,"a":"x\n\u00e9","b":[2]})");
  ASSERT_TRUE(v);
  const JsonRef root = v->root();
  // Counts members, not nodes: three pairs, with the repeated "b" counted twice.
  ASSERT_EQ(root.size(), 3u);
  JsonRef k = root.first_child();
  EXPECT_EQ(k.as_string(), "b");
  // Keys and values are siblings in turn, so two steps lead from the key "b" past its value 1 to
  // the key "a".
  k = k.next().next();
  EXPECT_EQ(k.as_string(), "a");
  EXPECT_EQ(k.next().as_string(), "x\n\xC3\xA9");
  EXPECT_EQ(root.find("b").type(), JsonType::Array);  // the last of a repeat
  EXPECT_FALSE(root.find("c").valid());
  EXPECT_EQ(root.find("b").element(0).as_int(), 2);
}

TEST(JsonParser, NestingIsBounded) {
  // 128 levels are the most accepted; the next case adds one more and is refused.
  std::string ok(128, '[');
  ok.append(128, ']');
  EXPECT_TRUE(parse_payload(ok));
  std::string deep(129, '[');
  deep.append(129, ']');
  EXPECT_FALSE(parse_payload(deep));
  // Deep enough to endanger the stack of a recursive parser. The message check shows that the
  // nesting limit stopped it and not another error.
  std::string huge(100000, '[');
  huge.append(100000, ']');
  auto r = parse_payload(huge);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("nesting"), std::string::npos);
  std::string objects;
  // Objects count towards the same limit as arrays: 129 of them around a plain number are refused.
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  objects += "1";
  objects.append(129, '}');
  EXPECT_FALSE(parse_payload(objects));
}

TEST(JsonParser, ADefaultValueIsNull) {
  const Value v;
  EXPECT_TRUE(v.root().is_null());
}

TEST(JsonParser, ErrorsNameAPositionNotTheText) {
  auto r = parse_payload(R"({"secret":"hunter2" x})");
  ASSERT_FALSE(r);
  // Offset 20 is the stray `x`, counted from zero: the key and colon end at 9, the value fills 10
  // to 18, and the space is 19.
  EXPECT_EQ(r.error().offset, 20u);
  // The message must not quote the input, since a payload's values would then travel wherever the
  // error is shown.
  EXPECT_EQ(r.error().message.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::ipc
