// The typed reader and writer over the sample records: kinds, ranges, repeats, defaults, array
// forms, tagged enumerations, and the first failure winning.

#include <gtest/gtest.h>

#include <string>

#include "vantrel/ipc/json/args.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/testing/ipc_records.hpp"

namespace vantrel::ipc {
namespace {

using testing::Action;
using testing::Answer;
using testing::Limit;
using testing::Sample;
using testing::Settings;
using testing::Shade;

// Feeds JSON texts to the typed reader and compares the exact reason of a refusal or the value
// that was read. The reason helper turns a read into one string, "(read)" on success, so a table
// can hold accepted and refused texts side by side, with an empty reason marking the accepted
// ones. Two small records described here cover header reading and number ranges, and the shared
// sample records cover the remaining shapes. The last test writes a filled record, compares the
// whole text and reads it back.
template <class T>
std::string reason(std::string_view text) {
  auto r = from_json_text<T>(text);
  return r ? std::string("(read)") : r.error().reason;
}

// The plain string has to be present in the text, while the optional may be missing or null.
struct ImportHeader {
  std::string kind;
  std::optional<std::string> folder;
};

// One member for each number type under test, so a single record covers the ranges.
struct Small {
  std::uint8_t u8 = 0;
  std::uint32_t u32 = 0;
  std::int32_t i32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f = 0;
};

}  // namespace

// The specialisations stand outside the unnamed namespace because a template can only be
// specialised in a namespace that encloses it. That is why the unnamed namespace is closed above
// and opened again below.
template <>
struct Json<ImportHeader> : Record<ImportHeader> {
  static constexpr std::string_view name = "ImportHeader";
  // Makes a key other than the two members a failure, which the header test below relies on. Small
  // does not set this.
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    // The tuple is returned by reference, so it has to be static; a plain local would be gone when
    // the caller looks at it.
    static constexpr auto m =
        std::tuple{member("kind", &ImportHeader::kind), member("folder", &ImportHeader::folder)};
    return m;
  }
};

template <>
struct Json<Small> : Record<Small> {
  static constexpr std::string_view name = "Small";
  static const auto& members() {
    // With a default on each member, a case can name just the member it tests, as {"u8":255} does.
    static constexpr auto m = std::tuple{
        member("u8", &Small::u8).defaulted(),   member("u32", &Small::u32).defaulted(),
        member("i32", &Small::i32).defaulted(), member("u64", &Small::u64).defaulted(),
        member("i64", &Small::i64).defaulted(), member("f", &Small::f).defaulted(),
    };
    return m;
  }
};

namespace {

TEST(JsonReader, IntegersByWidthAndSign) {
  struct Case {
    const char* text;
    const char* reason;  // empty: read
  };
  // Two kinds of refusal are kept apart here: a whole number out of range is an invalid value, and
  // any other form is an invalid type. 1.0 and 1e2 count as floating point although they are
  // whole. 18446744073709551616 is one past the largest u64 and reads as floating point, so it is
  // refused by type. 9223372036854775808 is one past the largest i64 but still fits an unsigned
  // integer, so it is refused by range.
  const Case cases[] = {
      {R"({"u8":255})", ""},
      {R"({"u8":256})", "invalid value: integer `256`, expected u8"},
      {R"({"u32":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"u32":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"u32":1e2})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"u32":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"u32":true})", "invalid type: boolean `true`, expected u32"},
      {R"({"u32":null})", "invalid type: null, expected u32"},
      {R"({"u32":[]})", "invalid type: sequence, expected u32"},
      {R"({"u32":{}})", "invalid type: map, expected u32"},
      {R"({"i32":-2147483648})", ""},
      {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"u64":18446744073709551615})", ""},
      {R"({"u64":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"i64":-9223372036854775808})", ""},
      {R"({"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"f":5})", ""},
      {R"({"f":"5"})", "invalid type: string \"5\", expected f64"},
  };
  // An empty reason is recognised by its first character being the terminator. The text is added
  // to the message to show which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(reason<Small>(c.text), *c.reason ? c.reason : "(read)") << c.text;
  // The table shows only that the limits are accepted; this checks that they arrive unchanged, and
  // that a 5 without a point fills a double.
  auto big =
      from_json_text<Small>(R"({"u64":18446744073709551615,"i64":-9223372036854775808,"f":5})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->u64, UINT64_MAX);
  EXPECT_EQ(big->i64, INT64_MIN);
  EXPECT_EQ(big->f, 5.0);
}

TEST(JsonReader, MembersByRule) {
  // Missing: required fails, a default applies (the description's, not the struct's), an
  // optional is absent; null is absent too.
  EXPECT_EQ(reason<Settings>(R"({"token":"t","accent":"#000000"})"), "missing field `name`");
  auto s = from_json_text<Settings>(R"({"name":"n","note":null,"token":"t","accent":"#00ff7F"})");
  ASSERT_TRUE(s) << s.error().reason;
  EXPECT_EQ(s->retries, 0);
  EXPECT_EQ(s->shade, Shade::System);
  EXPECT_FALSE(s->note);
  // Hex digits of either case are accepted, so `#00ff7F` gives 0x00ff7F.
  EXPECT_EQ(s->accent.rgb, 0x00ff7Fu);
  EXPECT_EQ(reason<Settings>(R"({"name":"n","token":"t","accent":"00ff7f"})"),
            "colours are written #rrggbb");
  // A repeat keeps the last value, at the first position: the earlier bad value is not read.
  auto r = from_json_text<Settings>(R"({"name":1,"token":"t","accent":"#000000","name":"last"})");
  ASSERT_TRUE(r) << r.error().reason;
  EXPECT_EQ(r->name, "last");
  // ... and its failure comes at the first position, before a later member's.
  EXPECT_EQ(reason<Settings>(R"({"name":"a","retries":-1,"accent":"x","retries":-2})"),
            "invalid value: integer `-2`, expected u16");
}

TEST(JsonReader, UnknownKeys) {
  // The token and accent are missing as well, but the unknown key is reported first.
  EXPECT_EQ(
      reason<Settings>(R"({"name":"n","extra":1})"),
      "unknown field `extra`, expected one of `name`, `retries`, `depth`, `note`, `token`, `accent`, "
      "`shade`");
  // Records that do not refuse them skip unknown keys.
  EXPECT_TRUE(from_json_text<testing::Stamp>(R"({"at":1,"by":"x","other":[1,2]})"));
  // The first failure in input order wins.
  EXPECT_EQ(reason<Settings>(R"({"name":5,"extra":1})"),
            "invalid type: integer `5`, expected a string");
  // The 22 characters end at the comma after the field name; the list of expected names was
  // already compared in full above.
  EXPECT_EQ(reason<Settings>(R"({"extra":1,"name":5})").substr(0, 22), "unknown field `extra`,");
}

TEST(JsonReader, SecretsAndLongTextsAreNotEchoed) {
  // The reason gives the kind of the wrong value without the value itself. A wrong `name` is
  // echoed, as in "integer `5`" above, but the token is not.
  EXPECT_EQ(reason<Settings>(R"({"name":"n","token":12345,"accent":"#000000"})"),
            "invalid type: integer, expected a string");
  // Of the 100 characters the reason shows the first 64, followed by the three bytes of an
  // ellipsis in UTF-8.
  const std::string long_text(100, 'x');
  EXPECT_EQ(reason<Small>(R"({"u8":")" + long_text + R"("})"),
            "invalid type: string \"" + std::string(64, 'x') + "\xE2\x80\xA6\", expected u8");
}

TEST(JsonReader, ArrayFormReadsLikeTheObjectForm) {
  auto o = from_json_text<Settings>(
      R"({"name":"n","retries":3,"depth":2,"note":"x","token":"t","accent":"#010203","shade":"dark"})");
  // Elements are matched to members by position, in the order in which the object form above lists
  // them. An optional or defaulted member in the middle still takes up its place.
  auto a = from_json_text<Settings>(R"(["n",3,2,"x","t","#010203","dark"])");
  ASSERT_TRUE(o);
  ASSERT_TRUE(a);
  EXPECT_EQ(*o, *a);
  // One short: the last member's default fills it; two short: a member without one fails.
  auto short1 = from_json_text<Settings>(R"(["n",3,2,"x","t","#010203"])");
  ASSERT_TRUE(short1);
  EXPECT_EQ(short1->shade, Shade::System);
  // Accent is the sixth member and has no default, so five elements are too few. The reason gives
  // the length received and the full count of 7, although six would have been enough.
  EXPECT_EQ(reason<Settings>(R"(["n",3,2,"x","t"])"),
            "invalid length 5, expected struct Settings with 7 elements");
  EXPECT_EQ(reason<Settings>(R"(["n",3,2,"x","t","#010203","dark",1])"),
            "invalid length 8, expected fewer elements in array");
  EXPECT_EQ(reason<Settings>(R"("n")"), "invalid type: string \"n\", expected struct Settings");
}

TEST(JsonReader, FieldlessEnumerations) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // A value may be written as its name or as a map from that name to null. Names are matched with
  // their case, and content other than null is refused because these variants carry nothing.
  const Case cases[] = {
      {R"({"name":"n","token":"t","accent":"#000000","shade":"dark"})", ""},
      {R"({"name":"n","token":"t","accent":"#000000","shade":{"dark":null}})", ""},
      {R"({"name":"n","token":"t","accent":"#000000","shade":"Dark"})",
       "unknown variant `Dark`, expected one of `light`, `dark`, `system`"},
      {R"({"name":"n","token":"t","accent":"#000000","shade":{"dark":1}})",
       "invalid type: integer `1`, expected unit variant"},
      {R"({"name":"n","token":"t","accent":"#000000","shade":1})",
       "invalid type: integer `1`, expected string or map"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reason<Settings>(c.text), *c.reason ? c.reason : "(read)") << c.text;
}

TEST(JsonReader, InternallyTaggedEnumerations) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // The tag may stand anywhere in the object, but comes first in the array form. Lengths in the
  // reasons leave the tag out: ["reply"] has length 0, and ["reply","a",1,2] has length 3. The
  // absent `at` is acceptable in an object, where only `text` is required.
  const Case cases[] = {
      {R"({"kind":"reply","text":"hi"})", ""},
      {R"({"text":"hi","kind":"reply"})", ""},
      {R"(["reply","hi",5])", ""},
      {R"({"kind":"close","anything":1})", ""},  // a memberless variant ignores other keys
      {R"({"kind":"shade","shade":2})", ""},     // inside the variant an index names the shade
      {R"({"kind":"shade","shade":3})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"text":"hi"})", "missing field `kind`"},
      {R"({"kind":"Reply"})", "unknown variant `Reply`, expected one of `reply`, `shade`, `close`"},
      {R"({"kind":"reply"})", "missing field `text`"},
      {R"({"kind":"reply","text":"a","x":1})", "unknown field `x`, expected `text` or `at`"},
      {R"(["reply"])", "invalid length 0, expected struct variant Action::reply with 2 elements"},
      {R"(["reply","a",1,2])", "invalid length 3, expected 2 elements in sequence"},
      {R"("reply")", "invalid type: string \"reply\", expected internally tagged enum Action"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reason<Action>(c.text), *c.reason ? c.reason : "(read)") << c.text;
  // An absent `at` is left out of the written text, not written as null.
  EXPECT_EQ(to_json(Action{testing::Reply{"hi", std::nullopt}}), R"({"kind":"reply","text":"hi"})");
  EXPECT_EQ(to_json(Action{testing::SetShade{Shade::Dark}}), R"({"kind":"shade","shade":"dark"})");
  EXPECT_EQ(to_json(Action{testing::Close{}}), R"({"kind":"close"})");
}

TEST(JsonReader, AdjacentlyTaggedEnumerations) {
  // The content may come before the tag that says how to read it, so both orders have to give the
  // same value.
  EXPECT_EQ(from_json_text<Limit>(R"({"mode":"custom","limit":20})"), Limit{20u});
  EXPECT_EQ(from_json_text<Limit>(R"({"limit":20,"mode":"custom"})"), Limit{20u});
  // A variant without content accepts null in its place, and the extra key is skipped.
  EXPECT_EQ(from_json_text<Limit>(R"({"mode":"default","limit":null,"x":1})"),
            Limit{testing::Standard{}});
  EXPECT_EQ(from_json_text<Limit>(R"(["custom",7])"), Limit{7u});
  struct Case {
    const char* text;
    const char* reason;
  };
  // Every row here is a refusal. 4294967296 is one past the largest u32. A variant without content
  // refuses a 3, while `custom` cannot do without its number.
  const Case cases[] = {
      {R"({"mode":"custom"})", "missing field `limit`"},
      {R"({"limit":1})", "missing field `mode`"},
      {R"({"mode":"custom","limit":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"mode":"custom","limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"mode":"custom","limit":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"mode":"unlimited","limit":3})", "invalid type: integer `3`, expected unit"},
      {R"({"mode":"none"})",
       "unknown variant `none`, expected one of `default`, `custom`, `unlimited`"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason<Limit>(c.text), c.reason) << c.text;
  EXPECT_EQ(to_json(Limit{testing::Unlimited{}}), R"({"mode":"unlimited"})");
  EXPECT_EQ(to_json(Limit{9u}), R"({"mode":"custom","limit":9})");
}

TEST(JsonReader, HeaderRepeatsAreRefused) {
  // The same repeated key is treated in two ways: read_header refuses it, and from_json_text
  // further down takes the last value.
  EXPECT_EQ(read_header<ImportHeader>(R"({"kind":"eml","kind":"mbox"})").error().reason,
            "duplicate field `kind`");
  // An earlier unknown key wins over the repeat.
  EXPECT_EQ(read_header<ImportHeader>(R"({"x":1,"kind":"eml","kind":"mbox"})").error().reason,
            "unknown field `x`, expected `kind` or `folder`");
  // A payload keeps the last.
  EXPECT_EQ(from_json_text<ImportHeader>(R"({"kind":"eml","kind":"mbox"})")->kind, "mbox");
  EXPECT_FALSE(read_header<ImportHeader>("{\"kind\":\"\xC3\xA9\"}"));  // not visible ASCII
  // A tab between members is accepted as white space.
  EXPECT_EQ(read_header<ImportHeader>("{\"kind\":\"eml\",\t\"folder\":null}")->kind, "eml");
  // The object has to be the whole header; anything after its closing brace makes the read fail.
  EXPECT_FALSE(read_header<ImportHeader>(R"({"kind":"eml"} x)"));
}

Sample full_sample() {
  Sample s;
  s.stamp = {42, "me"};
  s.title = "T\"\n\xC3\xA9";
  s.flag = true;
  s.delta = -5;
  s.big = UINT64_MAX;
  s.small = 7;
  s.ratio = 0.25;
  s.tags = {"a", "b"};
  // The entries are given with "z" first, while the expected text in the next test has "a" first,
  // so that text also fixes the order of the keys.
  s.answers = {{"z", Answer{Shade::Dark, 9}}, {"a", Answer{Shade::Light, 1}}};
  s.settings = Settings{"n", 4, 0, std::nullopt, "tok", {0xABCDEF}, Shade::Dark};
  s.actions = {testing::Reply{"r", 3}, testing::Close{}};
  s.limit = 12u;
  return s;
}

TEST(JsonReader, WritesEveryShapeAndReadsItBack) {
  const Sample s = full_sample();
  const std::string text = to_json(s);
  // The whole text is compared, so order and omissions count. The stamp's members stand at the top
  // level rather than in an object of their own. The settings leave out `depth`, which is 0, yet
  // write the absent `note` as null. In the title the quote and the newline are escaped, while the
  // accented letter stays as its two bytes.
  EXPECT_EQ(
      text,
      "{\"at\":42,\"by\":\"me\",\"title\":\"T\\\"\\n\xC3\xA9\",\"flag\":true,\"delta\":-5,"
      "\"big\":18446744073709551615,\"small\":7,\"ratio\":0.25,\"tags\":[\"a\",\"b\"],"
      "\"answers\":{\"a\":[\"light\",1],\"z\":[\"dark\",9]},"
      "\"settings\":{\"name\":\"n\",\"retries\":4,\"note\":null,\"token\":\"tok\",\"accent\":\"#abcdef\","
      "\"shade\":\"dark\"},"
      "\"actions\":[{\"kind\":\"reply\",\"text\":\"r\",\"at\":3},{\"kind\":\"close\"}],"
      "\"limit\":{\"mode\":\"custom\",\"limit\":12}}");
  // Reading back shows that the omitted `depth` returns as 0 and that the null `note` returns as
  // absent.
  auto back = from_json_text<Sample>(text);
  ASSERT_TRUE(back) << back.error().reason;
  EXPECT_EQ(*back, s);
  // The flattened record's missing member is reported like the enclosing record's own.
  EXPECT_EQ(reason<Sample>(R"({"at":1,"title":"t","settings":null})"), "missing field `by`");
}

}  // namespace
}  // namespace vantrel::ipc
