/*
 * Parses JSON text into a flat list of nodes plus one arena of unescaped string bytes, and offers
 * look-ups and comparison over the result. Nodes stand in document order, a container before its
 * children and a key before its value, and each records where its subtree ends, so a walk can step
 * over a whole subtree. The parser fills both stores of a Value as it reads, and the first error
 * ends the parse.
 */
#include "vantrel/ipc/json/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "vantrel/ipc/json/plain_bytes.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/text/hex_digit.hpp"

namespace vantrel::ipc {

// There is no index of elements: reaching element i takes i steps over siblings, so a loop over an
// array should use next() instead. A wrong type or an index past the end gives an empty JsonRef.
JsonRef JsonRef::element(std::uint32_t i) const noexcept {
  if (type() != JsonType::Array || i >= size()) return {};
  JsonRef e = first_child();
  while (i-- > 0) e = e.next();
  return e;
}

// The scan runs to the end on purpose, so the last of several equal keys wins: in {"a":1,"a":2}
// the result for a is 2. A missing key or a non-object gives an empty JsonRef.
JsonRef JsonRef::find(std::string_view key) const noexcept {
  if (type() != JsonType::Object) return {};
  JsonRef found;
  JsonRef k = first_child();
  for (std::uint32_t m = 0; m < size(); ++m) {
    const JsonRef v = k.next();
    if (k.as_string() == key) found = v;
    k = v.next();
  }
  return found;
}

// Equality is structural and strict: the number 1 differs from 1.0 because their types differ, and
// objects with the same members in another order are unequal.
bool json_equal(JsonRef a, JsonRef b) noexcept {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case JsonType::Null:
      return true;
    case JsonType::Bool:
      return a.as_bool() == b.as_bool();
    case JsonType::Int:
      return a.as_int() == b.as_int();
    case JsonType::Uint:
      return a.as_uint() == b.as_uint();
    case JsonType::Double:
      return a.as_double() == b.as_double();
    case JsonType::String:
      return a.as_string() == b.as_string();
    case JsonType::Array:
    case JsonType::Object: {
      // Keys are string nodes, so members compare as alternating key and value nodes.
      const std::uint32_t n = a.type() == JsonType::Object ? a.size() * 2 : a.size();
      // Equal sizes are required before the walk, since n comes from a alone and would otherwise
      // run past the children of b.
      if (a.size() != b.size()) return false;
      JsonRef x = a.first_child(), y = b.first_child();
      for (std::uint32_t i = 0; i < n; ++i) {
        if (!json_equal(x, y)) return false;
        x = x.next();
        y = y.next();
      }
      return true;
    }
  }
  return false;
}

constexpr std::size_t kNodesReservedMax = 4'096;

// Parses one text in one pass. Methods advance pos_ past what they accept, append nodes in
// document order, and leave pos_ near the trouble when they fail.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<Value, ParseError> run(bool refuses_repeats) {
    // Node indexes and arena offsets are 32 bits wide. Both fit once the text does, because each
    // node uses up at least one byte of text and unescaping never lengthens a string.
    if (s_.size() >= std::numeric_limits<std::uint32_t>::max()) return fail("text too long");
    Value v{Value::Unfilled{}};
    // The flag is only recorded here; parsing itself accepts repeated keys either way.
    v.refuses_repeats_ = refuses_repeats;
    // Unescaped strings need no more room than the text, so the arena does not have to grow and
    // copy its contents during the parse.
    v.arena_.reserve(s_.size());
    // Room for the nodes of a text of ordinary density, held to 4,096 nodes (96 KiB): a large
    // text is mostly one long string (a frame, a file), and room reserved past its few nodes
    // would be touched twice for nothing, once by the page faults and once by the wipe on
    // release. A text of more nodes grows the list as it goes.
    v.nodes_.reserve(std::min<std::size_t>(s_.size() / 16 + 4, kNodesReservedMax));
    // These point into the local v, so they are valid only until this call returns.
    nodes_ = &v.nodes_;
    arena_ = &v.arena_;
    if (auto r = parse(); !r) return std::unexpected(r.error());
    skip_space();
    if (pos_ != s_.size()) return fail("text after the value");
    return v;
  }

 private:
  // A container still waiting for its closing bracket. It holds the node's index, not a pointer,
  // because the node list may move when it grows.
  struct Open {
    std::uint32_t node;
    bool object;
  };

  std::unexpected<ParseError> fail(const char* what) const {
    return std::unexpected(
        ParseError{std::string(what) + " at byte " + std::to_string(pos_), pos_});
  }

  void skip_space() noexcept {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }

  std::uint32_t push(JsonType t) {
    nodes_->emplace_back();
    nodes_->back().type = t;
    return static_cast<std::uint32_t>(nodes_->size() - 1);
  }

  // Called once all children are in, so end is one past the last descendant. For [1,[2]] the nodes
  // are 0 to 3: the inner array, node 2, ends at 4, and so does the outer one.
  void finish_node(std::uint32_t index) {
    (*nodes_)[index].end = static_cast<std::uint32_t>(nodes_->size());
  }

  // Open containers are kept on a fixed stack instead of in recursive calls, so the nesting of the
  // input does not deepen the call stack. The outer loop reads one value; the inner loop then
  // handles whatever may follow it.
  std::expected<void, ParseError> parse() {
    Open stack[kJsonMaxDepth];
    std::size_t depth = 0;
    for (;;) {
      // A value.
      skip_space();
      if (pos_ >= s_.size()) return fail("unexpected end");
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        // Tested before the push below, which would otherwise write past the end of the stack.
        if (depth == kJsonMaxDepth) return fail("nesting deeper than 128");
        const bool object = c == '{';
        stack[depth++] = {push(object ? JsonType::Object : JsonType::Array), object};
        ++pos_;
        skip_space();
        // An empty container has to be closed here, because after a comma a value or key is
        // required; that is why [1,] is refused while [] is accepted.
        if (pos_ < s_.size() && s_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          finish_node(stack[--depth].node);
        } else {
          if (object) {
            // The first key is read here and later ones after their comma, so the outer loop
            // starts at a value for arrays and objects alike.
            if (auto r = member_key(); !r) return r;
          }
          continue;
        }
      } else {
        if (auto r = scalar(); !r) return r;
      }
      // After a value: close containers or move to the next element or member.
      for (;;) {
        if (depth == 0) return {};
        Open& top = stack[depth - 1];
        // Counts the value just finished. An object's size is therefore its number of members,
        // although it has twice as many child nodes.
        ++(*nodes_)[top.node].size;
        skip_space();
        if (pos_ >= s_.size()) return fail("unexpected end");
        const char d = s_[pos_];
        if (d == ',') {
          ++pos_;
          if (top.object) {
            skip_space();
            if (auto r = member_key(); !r) return r;
          }
          break;
        }
        if (d != (top.object ? '}' : ']')) return fail("expected ',' or the end of the container");
        ++pos_;
        // A closed container is itself a finished value, so the loop goes round again to count it
        // in its parent; in [[1]] both brackets are handled without leaving the inner loop.
        finish_node(top.node);
        --depth;
      }
    }
  }

  // A member's key and its colon.
  std::expected<void, ParseError> member_key() {
    if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a member key");
    // The key is stored as an ordinary string node, which is what lets find and json_equal step
    // through keys and values alike.
    if (auto r = string(); !r) return r;
    skip_space();
    if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
    ++pos_;
    return {};
  }

  std::expected<void, ParseError> literal(std::string_view word, JsonType t, bool b) {
    // Only the word itself is compared. For truex this succeeds, and the leftover x is refused by
    // whatever checks the text after a value.
    if (s_.substr(pos_, word.size()) != word) return fail("invalid literal");
    pos_ += word.size();
    const std::uint32_t n = push(t);
    (*nodes_)[n].boolean = b;
    finish_node(n);
    return {};
  }

  // Needs pos_ to be inside the text, which parse() has checked. Any character that starts no
  // other value goes to number(), which reports it as invalid.
  std::expected<void, ParseError> scalar() {
    switch (s_[pos_]) {
      case '"':
        return string();
      case 't':
        return literal("true", JsonType::Bool, true);
      case 'f':
        return literal("false", JsonType::Bool, false);
      case 'n':
        return literal("null", JsonType::Null, false);
      default:
        return number();
    }
  }

  static bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

  // Checks the JSON grammar by hand first, since from_chars alone would let through forms such as
  // 01 or 1. that JSON forbids. Only then is the accepted stretch converted.
  std::expected<void, ParseError> number() {
    const std::size_t start = pos_;
    bool negative = false;
    if (s_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (pos_ >= s_.size() || !digit(s_[pos_])) return fail("invalid value");
    const std::size_t int_start = pos_;
    if (s_[pos_] == '0') {
      ++pos_;
      if (pos_ < s_.size() && digit(s_[pos_])) return fail("leading zero");
    } else {
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    const std::size_t int_digits = pos_ - int_start;
    bool is_float = false;
    std::size_t frac_zeros = 0;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= s_.size() || !digit(s_[pos_])) return fail("digit expected after '.'");
      const std::size_t frac_start = pos_;
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
      while (frac_start + frac_zeros < pos_ && s_[frac_start + frac_zeros] == '0') ++frac_zeros;
    }
    long long exponent = 0;
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      bool exp_negative = false;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-'))
        exp_negative = s_[pos_++] == '-';
      if (pos_ >= s_.size() || !digit(s_[pos_])) return fail("digit expected in exponent");
      while (pos_ < s_.size() && digit(s_[pos_])) {
        // Stops accumulating once the exponent reaches 100000, so it stays at or below 999999 and
        // cannot overflow however many digits follow. The digits are still consumed.
        if (exponent < 100000) exponent = exponent * 10 + (s_[pos_] - '0');
        ++pos_;
      }
      if (exp_negative) exponent = -exponent;
    }
    const char* const first = s_.data() + start;
    const char* const last = s_.data() + pos_;
    if (!is_float) {
      if (negative) {
        std::int64_t v;
        // An integer too large for 64 bits is no error: it falls through to the double conversion
        // below, so 18446744073709551616 becomes a Double.
        if (std::from_chars(first, last, v).ec == std::errc{}) {
          const std::uint32_t n = push(JsonType::Int);
          (*nodes_)[n].i = v;
          finish_node(n);
          return {};
        }
      } else {
        std::uint64_t v;
        if (std::from_chars(first, last, v).ec == std::errc{}) {
          // Uint is used only above the signed range: 9223372036854775807 is an Int and
          // 9223372036854775808 a Uint. Each integer thus has one type, which json_equal depends
          // on.
          const bool fits_signed =
              v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
          const std::uint32_t n = push(fits_signed ? JsonType::Int : JsonType::Uint);
          (*nodes_)[n].u = v;
          finish_node(n);
          return {};
        }
      }
    }
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Past the double range: refused when too large; a value too small is zero.
      const long long magnitude = (s_[int_start] == '0' ? -static_cast<long long>(frac_zeros)
                                                        : static_cast<long long>(int_digits)) +
                                  exponent;
      // from_chars reports too large and too small alike, so the decimal magnitude tells them
      // apart. For 1e400 it is 1 + 400 = 401, refused; for 0.001e-400 it is -2 - 400 = -402,
      // stored as zero.
      if (magnitude > 0) return fail("number out of range");
      d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc{} || r.ptr != last) {
      return fail("invalid number");
    }
    const std::uint32_t n = push(JsonType::Double);
    (*nodes_)[n].d = d;
    finish_node(n);
    return {};
  }

  std::expected<std::uint32_t, ParseError> hex4() {
    if (s_.size() - pos_ < 4) return fail("incomplete \\u escape");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = proto::hex_digit_value(s_[pos_ + static_cast<std::size_t>(i)]);
      if (h < 0) return fail("invalid \\u escape");
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    pos_ += 4;
    return v;
  }

  // Appends the code point as UTF-8; U+20AC becomes E2 82 AC. The caller has already refused lone
  // surrogates, which have no valid encoding.
  void put_code_point(std::uint32_t cp) {
    char buf[4];
    std::size_t n;
    if (cp < 0x80) {
      buf[0] = static_cast<char>(cp), n = 1;
    } else if (cp < 0x800) {
      buf[0] = static_cast<char>(0xC0 | (cp >> 6)), buf[1] = static_cast<char>(0x80 | (cp & 0x3F)),
      n = 2;
    } else if (cp < 0x10000) {
      buf[0] = static_cast<char>(0xE0 | (cp >> 12));
      buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 3;
    } else {
      buf[0] = static_cast<char>(0xF0 | (cp >> 18));
      buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 4;
    }
    arena_->insert(arena_->end(), buf, buf + n);
  }

  // A string at its opening quote, copied (unescaped) into the arena.
  std::expected<void, ParseError> string() {
    ++pos_;
    const std::uint32_t n = push(JsonType::String);
    const auto offset = static_cast<std::uint32_t>(arena_->size());
    const char* const data = s_.data();
    const std::size_t size = s_.size();
    // Start of the stretch not yet copied. Ordinary text is only scanned, then copied in one piece
    // at the next escape or at the closing quote.
    std::size_t run = pos_;
    for (;;) {
      pos_ += detail::plain_run(data + pos_, size - pos_);
      if (pos_ >= size) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(data[pos_]);
      if (c == '"') {
        arena_->insert(arena_->end(), data + run, data + pos_);
        ++pos_;
        break;
      }
      if (c < 0x20) return fail("control character in string");
      if (c >= 0x80) {
        const proto::Utf8Char ch = proto::utf8_char_at(s_.substr(pos_));
        if (ch.len == 0) return fail("malformed UTF-8 in string");
        // A valid character stays in the current run and is copied with it unchanged.
        pos_ += ch.len;
        continue;
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      // The pending run must go in before the escaped character, or the bytes would land out of
      // order.
      arena_->insert(arena_->end(), data + run, data + pos_);
      ++pos_;
      if (pos_ >= size) return fail("unterminated string");
      const char e = data[pos_++];
      switch (e) {
        case '"':
          arena_->push_back('"');
          break;
        case '\\':
          arena_->push_back('\\');
          break;
        case '/':
          arena_->push_back('/');
          break;
        case 'b':
          arena_->push_back('\b');
          break;
        case 'f':
          arena_->push_back('\f');
          break;
        case 'n':
          arena_->push_back('\n');
          break;
        case 'r':
          arena_->push_back('\r');
          break;
        case 't':
          arena_->push_back('\t');
          break;
        case 'u': {
          auto u = hex4();
          if (!u) return std::unexpected(u.error());
          std::uint32_t cp = *u;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(pos_, 2) != "\\u") return fail("lone high surrogate");
            pos_ += 2;
            auto lo = hex4();
            if (!lo) return std::unexpected(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone high surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          put_code_point(cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
      run = pos_;
    }
    JsonNode& node = (*nodes_)[n];
    node.offset = offset;
    // The length counts unescaped bytes, so a \n escape, two bytes of text, adds one.
    node.size = static_cast<std::uint32_t>(arena_->size() - offset);
    node.end = n + 1;
    return {};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<JsonNode, crypto::ZeroingAllocator<JsonNode>>* nodes_ = nullptr;
  std::vector<char, crypto::ZeroingAllocator<char>>* arena_ = nullptr;
};

std::expected<Value, ParseError> parse_payload(std::string_view text) {
  return Parser(text).run(false);
}
// Parses exactly as parse_payload does; only the recorded refuses_repeats flag differs.
std::expected<Value, ParseError> parse_header(std::string_view text) {
  return Parser(text).run(true);
}

}  // namespace vantrel::ipc
