// The compact writer: escapes, numbers, nesting and the one-buffer rule.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "vantrel/ipc/json/writer.hpp"

namespace vantrel::ipc {
namespace {

std::string str(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\nb", R"("a\nb")"},
      {"\t", R"("\t")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {"\x1F", R"("\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\b\f\r", R"("\b\f\r")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},          // é as its two bytes
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // U+2028 not escaped
      {"/\x7F", "\"/\x7F\""},                // solidus and DEL as they are
      {"ab\xFF"
       "cd",
       "\"ab\xEF\xBF\xBD"
       "cd\""},                                                      // a bad byte becomes U+FFFD
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate
      {"long plain ascii text without escapes, then one\"",
       R"("long plain ascii text without escapes, then one\"")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.out) << c.in;
}

TEST(JsonWriter, Numbers) {
  struct Case {
    double v;
    const char* out;
  };
  const Case cases[] = {
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {0.1, "0.1"},
      {21.0, "21.0"},
      {1e300, "1e+300"},
      {-0.5, "-0.5"},
      {0.0, "0.0"},
      {4.5, "4.5"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.number(c.v);
    EXPECT_EQ(w.text(), c.out);
  }
  JsonWriter w;
  w.begin_array();
  w.unsigned_integer(std::numeric_limits<std::uint64_t>::max());
  w.integer(std::numeric_limits<std::int64_t>::min());
  w.integer(0);
  w.end_array();
  EXPECT_EQ(w.text(), "[18446744073709551615,-9223372036854775808,0]");
}

TEST(JsonWriter, CompactNestingWithCommas) {
  JsonWriter w;
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.end_array();
  w.key("b");
  w.begin_object();
  w.end_object();
  w.key("c");
  w.begin_array();
  w.null();
  w.boolean(true);
  w.begin_object();
  w.key("d");
  w.boolean(false);
  w.end_object();
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.text(), R"({"a":[],"b":{},"c":[null,true,{"d":false}]})");
}

// The comma goes before every value or key that follows a complete value, whatever that value
// was and whatever its text ends with; never after an opening bracket or a key.
TEST(JsonWriter, CommasFollowEveryKindOfValue) {
  struct Case {
    const char* name;
    std::function<void(JsonWriter&)> write;
    const char* out;
  };
  const Case cases[] = {
      {"scalars in an array",
       [](JsonWriter& w) {
         w.begin_array();
         w.null();
         w.boolean(false);
         w.boolean(true);
         w.integer(-1);
         w.unsigned_integer(2);
         w.number(0.5);
         w.string("s");
         w.raw_value("{\"r\":1}");
         w.raw_value("3");
         w.end_array();
       },
       R"([null,false,true,-1,2,0.5,"s",{"r":1},3])"},
      {"every kind of value before a key",
       [](JsonWriter& w) {
         w.begin_object();
         w.key("a");
         w.null();
         w.key("b");
         w.boolean(true);
         w.key("c");
         w.integer(std::numeric_limits<std::int64_t>::min());
         w.key("d");
         w.unsigned_integer(std::numeric_limits<std::uint64_t>::max());
         w.key("e");
         w.number(-0.0);
         w.written_key(R"("f":)");
         w.raw_value("[1]");
         w.key("g");
         w.string("");
         w.key("h");
         w.begin_array();
         w.end_array();
         w.end_object();
       },
       R"({"a":null,"b":true,"c":-9223372036854775808,"d":18446744073709551615,"e":-0.0,)"
       R"("f":[1],"g":"","h":[]})"},
      {"texts ending in brackets and colons",
       [](JsonWriter& w) {
         w.begin_object();
         w.key("{");
         w.string("[");
         w.key(":");
         w.string(":");
         w.written_key(R"("k":)");
         w.string("{");
         w.end_object();
       },
       R"({"{":"[",":":":","k":"{"})"},
      {"containers after containers",
       [](JsonWriter& w) {
         w.begin_array();
         w.begin_array();
         w.end_array();
         w.begin_object();
         w.end_object();
         w.begin_array();
         w.begin_object();
         w.written_key(R"("a":)");
         w.begin_array();
         w.end_array();
         w.key("b");
         w.raw_value("[]");
         w.key("c");
         w.begin_object();
         w.key("d");
         w.begin_object();
         w.end_object();
         w.end_object();
         w.end_object();
         w.end_array();
         w.end_array();
       },
       R"([[],{},[{"a":[],"b":[],"c":{"d":{}}}]])"},
      {"one value alone", [](JsonWriter& w) { w.unsigned_integer(7); }, "7"},
      {"a key with escapes",
       [](JsonWriter& w) {
         w.begin_object();
         w.key("a\"\x01");
         w.integer(0);
         w.end_object();
       },
       R"({"a\"\u0001":0})"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    c.write(w);
    EXPECT_EQ(w.text(), c.out) << c.name;
  }
}

// Every byte below 0x20 has its escape; texts that escape or replace most of their bytes grow
// the buffer in the middle of a string, and the writer goes on after its text was read.
TEST(JsonWriter, EscapesAndGrowth) {
  const char* const short_forms[32] = {
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      "\\b",   "\\t",   "\\n",   nullptr, "\\f",   "\\r",   nullptr, nullptr,
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  for (int c = 0; c < 0x20; ++c) {
    char u[8];
    std::snprintf(u, sizeof u, "\\u%04x", c);
    const std::string want = std::string("\"x") + (short_forms[c] ? short_forms[c] : u) + "y\"";
    EXPECT_EQ(str(std::string("x") + static_cast<char>(c) + "y"), want) << c;
  }

  struct Case {
    std::string unit;  // repeated 5,000 times
    std::string written;
  };
  const Case cases[] = {
      {std::string("\x01", 1), R"(\u0001)"},
      {"\"", R"(\")"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"ab\n\xC3\xA9", "ab\\n\xC3\xA9"},
      {"\xE2\x80\xA9z", "\xE2\x80\xA9z"},  // U+2029 as it is
  };
  for (const auto& c : cases) {
    std::string in, want = "[1,\"";
    for (int i = 0; i < 5000; ++i) in += c.unit, want += c.written;
    want += "\",\"";
    want += std::string(300, 'p');
    want += "\"]";
    JsonWriter w;
    w.begin_array();
    w.integer(1);
    EXPECT_EQ(w.text(), "[1");
    w.string(in);
    w.string(std::string(300, 'p'));
    w.end_array();
    EXPECT_EQ(w.text(), want) << c.written;
    EXPECT_EQ(w.take(), want) << c.written;
    EXPECT_EQ(str(in), want.substr(3, want.size() - 3 - 304)) << c.written;
  }

  JsonWriter w;
  w.string("a");
  EXPECT_EQ(w.take(), R"("a")");
  w.begin_array();
  w.end_array();
  EXPECT_EQ(w.take(), "[]");
}

// Short strings take an inline path by their length (0-3, 4-7, 8-15, 16-32 bytes) that copies
// fixed-size words; longer ones and any that need care take the scanning path. Every length
// around those bounds, plain and with a byte that needs care at its first, middle and last place,
// is written as the scanning path writes it.
TEST(JsonWriter, ShortStringsAtEveryLengthAndPlace) {
  const std::string special[] = {"\"",   "\\",       "\n",   std::string("\0", 1), "\x1F",
                                 "\x7F", "\xC3\xA9", "\xFF", "\xE2\x80\xA8"};
  for (std::size_t n = 0; n <= 40; ++n) {
    std::vector<std::string> texts;
    std::string plain;
    for (std::size_t i = 0; i < n; ++i) plain.push_back(static_cast<char>('a' + i % 26));
    texts.push_back(plain);
    for (const auto& sp : special) {
      if (sp.size() > n || n == 0) continue;
      for (const std::size_t at : {std::size_t{0}, (n - sp.size()) / 2, n - sp.size()}) {
        std::string t = plain;
        t.replace(at, sp.size(), sp);
        texts.push_back(t);
      }
    }
    for (const auto& t : texts) {
      JsonWriter w;
      w.begin_array();
      w.string(t);
      w.string(t);
      w.end_array();
      const std::string one = str(t);
      EXPECT_EQ(w.text(), "[" + one + "," + one + "]") << n << " " << t;
    }
  }
}

// Longer strings are scanned thirty-two, then sixteen bytes a step and their last part block
// again from the end: a byte that needs care at every place of texts around those steps' bounds
// is written at its place, with every plain byte around it.
TEST(JsonWriter, LongStringsWithACareByteAtEveryPlace) {
  struct Care {
    std::string in;
    std::string out;
  };
  const Care cares[] = {
      {"\"", "\\\""}, {"\n", "\\n"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\xEF\xBF\xBD"}};
  for (const std::size_t n : {33, 47, 48, 49, 63, 64, 65, 80, 95, 96, 97, 130}) {
    std::string plain;
    for (std::size_t i = 0; i < n; ++i) plain.push_back(static_cast<char>('a' + i % 26));
    for (const auto& care : cares) {
      for (std::size_t at = 0; at + care.in.size() <= n; ++at) {
        std::string t = plain;
        t.replace(at, care.in.size(), care.in);
        const std::string want =
            "\"" + plain.substr(0, at) + care.out + plain.substr(at + care.in.size()) + "\"";
        JsonWriter w;
        w.begin_array();
        w.string(t);
        w.string(plain);
        w.end_array();
        EXPECT_EQ(w.text(), "[" + want + ",\"" + plain + "\"]") << n << " " << at;
      }
    }
  }
}

// Integers at every decimal length and its bounds, as std::to_string writes them.
TEST(JsonWriter, IntegersAtEveryDecimalLength) {
  std::vector<std::uint64_t> values = {0,
                                       1,
                                       9,
                                       std::numeric_limits<std::uint32_t>::max(),
                                       std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1,
                                       std::numeric_limits<std::uint64_t>::max()};
  for (std::uint64_t p = 10; p <= 10'000'000'000'000'000'000ull; p *= 10) {
    values.insert(values.end(), {p - 1, p, p + 1, p / 2 * 3});
    if (p > std::numeric_limits<std::uint64_t>::max() / 10) break;
  }
  for (const std::uint64_t v : values) {
    JsonWriter w;
    w.begin_array();
    w.unsigned_integer(v);
    w.unsigned_integer(v);
    w.end_array();
    const std::string d = std::to_string(v);
    EXPECT_EQ(w.text(), "[" + d + "," + d + "]") << v;
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      const auto s = static_cast<std::int64_t>(v);
      JsonWriter n;
      n.begin_array();
      n.integer(s);
      n.integer(-s);
      n.end_array();
      EXPECT_EQ(n.text(), "[" + std::to_string(s) + "," + std::to_string(-s) + "]") << v;
    }
  }
  JsonWriter w;
  w.integer(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(w.text(), "-9223372036854775808");
}

// A key kept in its block (up to 32 bytes with quotes and colon) and a longer one kept as text
// are written like `key`, after a value and after an opening bracket.
TEST(JsonWriter, KeyTextsInAndPastTheirBlock) {
  const std::string keys[] = {"",
                              "a",
                              "participantIds",
                              std::string(29, 'k'),  // 32 bytes written
                              std::string(30, 'k'),  // 33: kept as text
                              std::string(200, 'x'),
                              std::string(27, 'k') + "\"",  // an escape ending at the block's end
                              std::string(28, 'k') + "\"",  // and one past it
                              std::string(23, 'k') + "\x01",
                              std::string(24, 'k') + "\x01",
                              "q\"\x01\xFF"};  // not ASCII: written from its text
  for (const auto& k : keys) {
    const KeyText text(k);
    std::string want = str(k) + ":";
    EXPECT_EQ(text.text(), want) << k;
    const bool ascii =
        std::ranges::all_of(k, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    EXPECT_EQ(text.in_block(), ascii && want.size() <= KeyText::kBlock) << k;
    JsonWriter a, b;
    for (JsonWriter* w : {&a, &b}) {
      w->begin_object();
      w->key("x");
      w->boolean(true);
    }
    a.written_key(text);
    a.null();
    a.written_key(text);
    a.begin_object();
    a.written_key(text);
    a.integer(-3);
    a.end_object();
    a.end_object();
    b.key(k);
    b.null();
    b.key(k);
    b.begin_object();
    b.key(k);
    b.integer(-3);
    b.end_object();
    b.end_object();
    EXPECT_EQ(a.text(), b.text()) << k;
  }
}

// A key's block is made by the compiler.
TEST(JsonWriter, KeyTextsAreConstants) {
  static constexpr KeyText id("id");
  static_assert(id.in_block() && id.size() == 5);
  static_assert(std::string_view(id.block(), 6) == ",\"id\":");
  static constexpr KeyText escaped("a\tb");
  static_assert(std::string_view(escaped.block(), 8) == ",\"a\\tb\":");
  static_assert(!KeyText("caf\xC3\xA9").in_block());
  EXPECT_EQ(escaped.text(), "\"a\\tb\":");
}

TEST(JsonWriter, TextOfStr) {
  EXPECT_EQ(json_text_of_str("say \"hi\"\n"), R"("say \"hi\"\n")");
  EXPECT_GE(json_text_of_str("x").capacity(), kJsonInitialCapacity);
  EXPECT_GE(JsonWriter().text().capacity(), kJsonInitialCapacity);
}

}  // namespace
}  // namespace vantrel::ipc
