// Our JSON texts for independent readers. "emit" prints one text a line: records of every shape
// and random values with every escape, number form and malformed byte the writer handles.
// "check ORIGINAL PEER" reads a peer's re-serialisation of each line and compares values:
// numbers as doubles (a peer may hold them so), strings byte for byte, object members in order.

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <random>
#include <string>

#include "vantrel/ipc/json/value.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/testing/ipc_records.hpp"

namespace {

using namespace vantrel::ipc;

// Prints JSON texts for another reader to re-serialise, then reads both versions back and compares
// their values. The main function picks the mode. In the first, emit writes one filled sample
// record and then 3000 values that Random builds through a JsonWriter, one text a line. In the
// second, check pairs the lines of two files, parses both and hands the roots to loosely_equal.
// Position is the only link between a text and its counterpart, so a peer has to keep the order
// and answer each line with one line.
double as_double(JsonRef v) {
  switch (v.type()) {
    case JsonType::Int:
      return static_cast<double>(v.as_int());
    case JsonType::Uint:
      return static_cast<double>(v.as_uint());
    default:
      return v.as_double();
  }
}

bool is_number(JsonRef v) {
  return v.type() == JsonType::Int || v.type() == JsonType::Uint || v.type() == JsonType::Double;
}

// The number test comes before the type test, so 21 held as an integer equals 21.0 held as a
// double. Two integers are compared as doubles too, so neighbours that round alike count as equal:
// 18446744073709551615 and 18446744073709551616 both become 2 to the power 64.
bool loosely_equal(JsonRef a, JsonRef b) {
  if (is_number(a) && is_number(b)) return as_double(a) == as_double(b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case JsonType::Null:
      return true;
    case JsonType::Bool:
      return a.as_bool() == b.as_bool();
    case JsonType::String:
      return a.as_string() == b.as_string();
    case JsonType::Array:
    case JsonType::Object: {
      if (a.size() != b.size()) return false;
      // The size of an object counts members, but its children are walked as key, value, key,
      // value. An object with one member therefore takes two steps, and its key is compared like
      // any other string.
      const std::uint32_t n = a.type() == JsonType::Object ? a.size() * 2 : a.size();
      JsonRef x = a.first_child(), y = b.first_child();
      for (std::uint32_t i = 0; i < n; ++i, x = x.next(), y = y.next()) {
        if (!loosely_equal(x, y)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

class Random {
 public:
  explicit Random(std::uint64_t seed) : rng_(seed) {}
  // Gives 0 to n - 1, so n has to be positive; zero would divide by zero.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  std::string text() {
    static const char* pieces[] = {"a",
                                   "Zz",
                                   "\n",
                                   "\t",
                                   "\"",
                                   "\\",
                                   "/",
                                   "\x01",
                                   "\x1F",
                                   "\x7F",
                                   "\xC3\xA9",
                                   "\xE2\x80\xA8",
                                   "\xF0\x9F\x98\x80",
                                   "\xFF",
                                   "\xED\xA0\x80",
                                   " ",
                                   "\r",
                                   "\b\f"};
    std::string s;
    const int n = pick(8);
    // The 18 is the number of pieces above and has to change with them. With 0 to 7 pieces, empty
    // texts come up as well.
    for (int i = 0; i < n; ++i) s += pieces[pick(18)];
    return s;
  }

  void value(JsonWriter& w, int depth) {
    // Below depth 3 the choice shrinks to the five scalar cases, which ends the recursion:
    // containers open at depths 0 to 3, and a value at depth 4 is a scalar.
    switch (depth > 3 ? pick(5) : pick(7)) {
      case 0:
        w.string(text());
        break;
      case 1:
        w.boolean(pick(2) == 1);
        break;
      case 2: {
        static const double numbers[] = {0.1,
                                         21.0,
                                         1e300,
                                         -2.5e-8,
                                         3.141592653589793,
                                         0.0,
                                         -1.0,
                                         1e21,
                                         5e-324,
                                         std::nan(""),
                                         std::numeric_limits<double>::infinity()};
        w.number(numbers[pick(11)]);
        break;
      }
      case 3:
        w.unsigned_integer(pick(2) ? std::numeric_limits<std::uint64_t>::max() : rng_());
        break;
      case 4:
        // The shift leaves 63 bits, so neither the cast nor the negation can overflow. That branch
        // reaches down to one above the minimum, and the other branch supplies the minimum itself.
        w.integer(pick(2) ? std::numeric_limits<std::int64_t>::min()
                          : -static_cast<std::int64_t>(rng_() >> 1));
        break;
      case 5: {
        w.begin_array();
        const int n = pick(4);
        for (int i = 0; i < n; ++i) value(w, depth + 1);
        w.end_array();
        break;
      }
      default: {
        w.begin_object();
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          // Keys that no reader reorders (JavaScript puts integer-like keys first).
          std::string key = "k";
          key.append(std::to_string(i)).append(text());
          // The index keeps the keys of one object distinct even where the random text is empty or
          // repeats: k0, k1, k2.
          w.key(key);
          value(w, depth + 1);
        }
        w.end_object();
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

int emit() {
  vantrel::testing::Sample s;
  s.stamp = {1, "me"};
  s.title = "T\"\n\xC3\xA9\xFF";
  s.big = std::numeric_limits<std::uint64_t>::max();
  s.delta = std::numeric_limits<std::int64_t>::min();
  s.ratio = 0.1;
  s.answers = {{"zeta", {vantrel::testing::Shade::Dark, 2}}, {"alpha", {}}};
  s.settings = vantrel::testing::Settings{
      "n", 3, 5, "note", "t", {0x102030}, vantrel::testing::Shade::System};
  s.actions = {vantrel::testing::Reply{"r", std::nullopt}, vantrel::testing::SetShade{},
               vantrel::testing::Close{}};
  s.limit = vantrel::testing::Unlimited{};
  std::cout << to_json(s) << '\n';
  Random r(48);
  for (int i = 0; i < 3000; ++i) {
    JsonWriter w;
    r.value(w, 0);
    std::cout << w.text() << '\n';
  }
  return 0;
}

int check(const char* original_path, const char* peer_path) {
  std::ifstream original(original_path, std::ios::binary), peer(peer_path, std::ios::binary);
  std::string a, b;
  int n = 0;
  while (std::getline(original, a)) {
    if (!std::getline(peer, b)) {
      std::cerr << "peer output ends at line " << n + 1 << "\n";
      return 1;
    }
    ++n;
    auto x = parse_payload(a);
    auto y = parse_payload(b);
    // The two parse results are tested before they are dereferenced, and a text that either side
    // fails to parse counts as a difference.
    if (!x || !y || !loosely_equal(x->root(), y->root())) {
      std::cerr << "line " << n << " differs:\n  ours: " << a << "\n  peer: " << b << "\n";
      return 1;
    }
  }
  // The loop stops when the original ends, so surplus peer lines have to be looked for separately.
  if (std::getline(peer, b)) {
    std::cerr << "peer output has more lines than ours\n";
    return 1;
  }
  std::cout << n << " texts read alike\n";
  // An empty or unopened original gives no lines to compare, and that counts as a failure rather
  // than as agreement.
  return n > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "emit") return emit();
  if (argc == 4 && std::string(argv[1]) == "check") return check(argv[2], argv[3]);
  std::cerr << "usage: json_texts emit | check ORIGINAL PEER\n";
  return 2;
}
