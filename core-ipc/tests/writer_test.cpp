// The compact writer: escapes, numbers, nesting and the one-buffer rule.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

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

TEST(JsonWriter, TextOfStr) {
  EXPECT_EQ(json_text_of_str("say \"hi\"\n"), R"("say \"hi\"\n")");
  EXPECT_GE(json_text_of_str("x").capacity(), kJsonInitialCapacity);
  EXPECT_GE(JsonWriter().text().capacity(), kJsonInitialCapacity);
}

}  // namespace
}  // namespace vantrel::ipc
