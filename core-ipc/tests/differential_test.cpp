// Our parser against nlohmann-json on random and mutated texts: both accept the same texts and
// read the same values. nlohmann keeps the last value of a repeated key at its first position,
// which is how our objects are read, so objects compare by their distinct keys in that order.
// (A leading byte order mark and nesting past 128, which nlohmann accepts and we refuse, are
// left out of the generated texts.)

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "vantrel/ipc/json/value.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::ipc {
namespace {

using ojson = nlohmann::ordered_json;

// Feeds generated JSON to our parser and to nlohmann, and compares the outcome value by value.
// Generator writes a valid-looking text and may then damage it; both parsers must agree on
// accepting it, and this function walks the two accepted trees together, recursing through arrays
// and objects. Any difference in kind, size, key order or value makes it return false. The last
// test goes the other way: strings written by our writer are read by both parsers.
bool same(JsonRef a, const ojson& b) {
  switch (a.type()) {
    case JsonType::Null:
      return b.is_null();
    case JsonType::Bool:
      return b.is_boolean() && b.get<bool>() == a.as_bool();
    case JsonType::Int:
      // nlohmann stores a parsed 42 as unsigned, while ours may hold it as Int, so the two kinds
      // must be allowed to match. The sign is tested before the cast because -1 would otherwise
      // turn into 18446744073709551615 and equal that number.
      if (b.is_number_unsigned())
        return a.as_int() >= 0 && b.get<std::uint64_t>() == static_cast<std::uint64_t>(a.as_int());
      return b.is_number_integer() && b.get<std::int64_t>() == a.as_int();
    case JsonType::Uint:
      return b.is_number_unsigned() && b.get<std::uint64_t>() == a.as_uint();
    case JsonType::Double:
      // Compared without tolerance, so both parsers must round a decimal text to the same double.
      return b.is_number_float() && b.get<double>() == a.as_double();
    case JsonType::String:
      return b.is_string() && b.get_ref<const std::string&>() == a.as_string();
    case JsonType::Array: {
      // Equal sizes are needed before the walk, since the loop below is bounded by nlohmann's
      // array while e steps through ours.
      if (!b.is_array() || b.size() != a.size()) return false;
      JsonRef e = a.first_child();
      for (const auto& x : b) {
        if (!same(e, x)) return false;
        e = e.next();
      }
      return true;
    }
    case JsonType::Object: {
      if (!b.is_object()) return false;
      // Distinct keys in order of first appearance, each with its last value.
      std::vector<std::string_view> keys;
      JsonRef k = a.first_child();
      // Keys and values are siblings in turn, so two steps lead from one key to the next. size()
      // counts pairs, repeats included: {"a":1,"b":2,"a":3} takes three rounds and leaves the keys
      // a and b.
      for (std::uint32_t i = 0; i < a.size(); ++i, k = k.next().next()) {
        if (std::find(keys.begin(), keys.end(), k.as_string()) == keys.end())
          keys.push_back(k.as_string());
      }
      // This also keeps keys[i] in range in the loop below.
      if (keys.size() != b.size()) return false;
      std::size_t i = 0;
      for (auto it = b.begin(); it != b.end(); ++it, ++i) {
        // For a repeated key, find has to return the last value: 3 for a in the example above.
        if (it.key() != keys[i] || !same(a.find(keys[i]), it.value())) return false;
      }
      return true;
    }
  }
  return false;
}

// Random JSON texts from one seeded generator. Every pick advances the shared state, so adding or
// removing a draw changes all the texts after it.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::string text() {
    std::string out;
    value(out, 0);
    return out;
  }

  // Inserts, deletes or replaces a few bytes.
  std::string mutate(std::string s) {
    static const std::string alphabet =
        "{}[]:,\"\\/ \t\n\r0123456789-+.eEtrufalsn\x01\x1F\x7F\xC3\xA9\xED\xA0\x80\xF0\x9F\x98\x80\xFF"
        "u";
    const int edits = 1 + pick(3);
    for (int i = 0; i < edits; ++i) {
      // The empty case is kept away from pick, which would divide by zero; earlier deletions can
      // empty the text. The position is always before an existing byte, so an insertion into a
      // non-empty text never lands at its end.
      const std::size_t at =
          s.empty() ? 0 : static_cast<std::size_t>(pick(static_cast<int>(s.size())));
      const char c = alphabet[static_cast<std::size_t>(pick(static_cast<int>(alphabet.size())))];
      switch (pick(3)) {
        case 0:
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        case 1:
          if (!s.empty()) s.erase(at, 1);
          break;
        default:
          if (!s.empty()) s[at] = c;
      }
    }
    return s;
  }

 private:
  // Gives 0 to n - 1; n must be positive.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  void space(std::string& out) {
    static const char* spaces[] = {"", "", "", " ", "\n", "\t ", "\r\n"};
    out += spaces[pick(7)];
  }

  void string_value(std::string& out) {
    // Each piece is complete on its own, with the surrogate escapes kept as a pair, so any
    // sequence of them forms a valid string. The 15 in the pick below must follow the number of
    // pieces.
    static const char* pieces[] = {"a",        "key",
                                   "\\n",      "\\\"",
                                   "\\\\",     "\\/",
                                   "\\u00e9",  "\\ud83d\\ude00",
                                   "\xC3\xA9", "\xE2\x80\xA8",
                                   "\\u0000",  "\\b\\f\\r\\t",
                                   " ",        "\xF0\x9F\x98\x80",
                                   "\x7F"};
    out += '"';
    const int n = pick(5);
    for (int i = 0; i < n; ++i) out += pieces[pick(15)];
    out += '"';
  }

  void number(std::string& out) {
    // Values on both sides of the signed and unsigned 64-bit limits, and exponents beyond the
    // range of a double. nlohmann refuses 1e400, so even an undamaged text can be rejected. The 19
    // below is the length of this list.
    static const char* numbers[] = {"0",
                                    "-0",
                                    "1",
                                    "-1",
                                    "42",
                                    "9223372036854775807",
                                    "9223372036854775808",
                                    "-9223372036854775808",
                                    "-9223372036854775809",
                                    "18446744073709551615",
                                    "18446744073709551616",
                                    "0.5",
                                    "-2.25e3",
                                    "1E+2",
                                    "1e-400",
                                    "1e400",
                                    "3.141592653589793",
                                    "1e308",
                                    "123456789012345678901234567890"};
    out += numbers[pick(19)];
  }

  void value(std::string& out, int depth) {
    space(out);
    // Below depth 4 just the four scalar kinds remain, which ends the recursion: at most five
    // containers are nested.
    const int kind = depth > 4 ? pick(4) : pick(7);
    switch (kind) {
      case 0:
        out += pick(2) ? "true" : "false";
        break;
      case 1:
        out += "null";
        break;
      case 2:
        number(out);
        break;
      case 3:
        string_value(out);
        break;
      case 4:
      case 5: {
        out += '[';
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          value(out, depth + 1);
        }
        // Gives an empty array the chance of inner space, as in "[ ]".
        space(out);
        out += ']';
        break;
      }
      default: {
        out += '{';
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          space(out);
          // Half of the picks mean the key a, one of them spelled with an escape, so repeated keys
          // are common and must be recognised after decoding.
          static const char* keys[] = {"\"a\"",       "\"b\"",    "\"a\"",
                                       "\"\\u0061\"", "\"k\\n\"", "\"\xC3\xA9\""};
          out += keys[pick(6)];
          space(out);
          out += ':';
          value(out, depth + 1);
        }
        space(out);
        out += '}';
      }
    }
    space(out);
  }

  std::mt19937_64 rng_;
};

TEST(JsonDifferential, AcceptsAndReadsLikeNlohmann) {
  Generator g(20261219);
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string text = g.text();
    // Even cases stay as generated and odd ones are damaged, 100000 of each.
    if (i % 2 == 1) text = g.mutate(std::move(text));
    if (text.starts_with("\xEF\xBB\xBF")) continue;
    const auto ours = parse_payload(text);
    // With exceptions turned off, a refused text comes back as a discarded value.
    const ojson theirs = ojson::parse(text, nullptr, false);
    ASSERT_EQ(ours.has_value(), !theirs.is_discarded()) << "case " << i << ": " << text;
    if (!ours) continue;
    ++accepted;
    ASSERT_TRUE(same(ours->root(), theirs)) << "case " << i << ": " << text;
  }
  // Two parsers that refused everything would also agree, so more than half of the texts must have
  // been accepted and compared.
  EXPECT_GT(accepted, 100000);
}

// What we write, nlohmann reads back as the same value.
TEST(JsonDifferential, WrittenStringsReadBackByNlohmann) {
  // A byte that needs attention at every offset around the wide scanning steps.
  const std::string specials[] = {"\"",       "\\",           "\x01", "\x1F",
                                  "\xC3\xA9", "\xE2\x80\xA8", "\x7F", "\xFF"};
  for (std::size_t before = 0; before < 40; ++before) {
    for (const auto& special : specials) {
      for (std::size_t after : {0u, 1u, 7u, 15u, 16u, 17u}) {
        const std::string s = std::string(before, 'a') + special + std::string(after, 'b');
        std::string text;
        append_json_string(text, s);
        const ojson back = ojson::parse(text, nullptr, false);
        ASSERT_FALSE(back.is_discarded()) << text;
        // A lone FF byte is not valid UTF-8, and the writer puts the replacement character in its
        // place; the other specials come back unchanged.
        const std::string want =
            special == "\xFF" ? std::string(before, 'a') + "\xEF\xBF\xBD" + std::string(after, 'b')
                              : s;
        ASSERT_EQ(back.get<std::string>(), want) << text;
        const auto ours = parse_payload(text);
        ASSERT_TRUE(ours) << text;
        ASSERT_EQ(ours->root().as_string(), want);
      }
    }
  }

  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    const int n = static_cast<int>(rng() % 24);
    for (int j = 0; j < n; ++j) s.push_back(static_cast<char>(rng() % 256));
    std::string text;
    append_json_string(text, s);
    const ojson back = ojson::parse(text, nullptr, false);
    ASSERT_FALSE(back.is_discarded()) << text;
    const auto ours = parse_payload(text);
    ASSERT_TRUE(ours);
    // Random bytes are mostly not valid UTF-8, so in general the two readers are compared with
    // each other and not with s.
    EXPECT_EQ(back.get<std::string>(), ours->root().as_string());
    // Well-formed input comes back unchanged.
    if (proto::is_valid_utf8(s)) {
      EXPECT_EQ(back.get<std::string>(), s);
    }
  }
}

}  // namespace
}  // namespace vantrel::ipc
