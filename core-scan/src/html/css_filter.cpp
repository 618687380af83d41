/*
 * Filters a CSS declaration list down to the properties a caller allows and writes the survivors
 * out afresh. filter_style tokenizes the whole text, cuts the tokens into declarations at
 * semicolons outside brackets, and looks up each lower-cased property name in the allowed set.
 * serialize_value then rebuilds the value from decoded tokens instead of copying the input, and
 * one refused token drops the whole declaration. Tokens are views into the tokenizer's storage or
 * the caller's text, so both must live until the output is built.
 */
#include "vantrel/scan/html/css_filter.hpp"

#include "ascii_text.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "vantrel/proto/text/hex_digit.hpp"
#include "vantrel/scan/html/tokenizer.hpp"

namespace vantrel::scan::html {

namespace {

enum class T : std::uint8_t {
  Ident,
  Function,
  AtKeyword,
  Hash,
  String,
  BadString,
  Url,
  BadUrl,
  Delim,
  Number,
  Percentage,
  Dimension,
  Whitespace,
  Cdo,
  Cdc,
  Colon,
  Semicolon,
  Comma,
  LBracket,
  RBracket,
  LParen,
  RParen,
  LBrace,
  RBrace,
};

// The views own nothing: they point at string literals, at the tokenizer's text or at strings it
// keeps in decoded_, so a token is usable only while the tokenizer and the style text exist.
struct CssToken {
  T type;
  std::string_view value;  // name, string value, unit, or the delimiter
  std::string_view repr;   // numbers: their digits as written (only [+-.0-9eE])
};

constexpr int kCssEof = -1;

bool is_css_digit(int c) { return c >= '0' && c <= '9'; }
bool is_css_hex(int c) { return c >= 0 && c < 0x80 && proto::is_hex_digit(static_cast<char>(c)); }
// Only for a digit is_css_hex accepted.
std::uint32_t hex_value(int c) {
  return static_cast<std::uint32_t>(proto::hex_digit_value(static_cast<char>(c)));
}
// Bytes from 0x80 up count as name characters, so a multi-byte UTF-8 letter passes through a name
// without being decoded. kCssEof is negative and fails the test, which ends the name loops.
bool is_name_start(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80 || c == '_';
}
bool is_name(int c) { return is_name_start(c) || is_css_digit(c) || c == '-'; }
bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n'; }
bool is_non_printable(int c) {
  return (c >= 0 && c <= 8) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
}

class CssTokenizer {
 public:
  explicit CssTokenizer(std::string_view in) {
    // Text without these three characters needs no rewriting and is viewed in place, so the
    // caller's buffer must outlive the tokenizer.
    if (std::none_of(in.begin(), in.end(),
                     [](char c) { return c == '\r' || c == '\f' || c == '\0'; })) {
      text_ = in;
      return;
    }
    // Newlines normalised, NUL replaced.
    copy_.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      const char c = in[i];
      if (c == '\r') {
        copy_.push_back('\n');
        if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
      } else if (c == '\f') {
        copy_.push_back('\n');
      } else if (c == '\0') {
        copy_.append("\xEF\xBF\xBD");
      } else {
        copy_.push_back(c);
      }
    }
    text_ = copy_;
  }

  std::vector<CssToken> run() {
    std::vector<CssToken> out;
    out.reserve(text_.size() / 4 + 4);
    for (;;) {
      // Comments leave no token behind, so two tokens that only a comment kept apart become
      // neighbours here. needs_separator deals with that when they are written out.
      consume_comments();
      if (pos_ >= text_.size()) return out;
      out.push_back(next_token());
    }
  }

 private:
  std::string copy_;
  std::string_view text_;
  std::size_t pos_ = 0;
  // A deque because push_back leaves existing elements where they are; in a growing vector the
  // strings would move, and views into short ones, stored inside the string object, would dangle.
  std::deque<std::string> decoded_;  // names and strings whose escapes were decoded

  std::string_view keep(std::string s) {
    decoded_.push_back(std::move(s));
    return decoded_.back();
  }
  std::string_view source(std::size_t from) const { return text_.substr(from, pos_ - from); }

  int at(std::size_t k) const {
    return pos_ + k < text_.size() ? static_cast<unsigned char>(text_[pos_ + k]) : kCssEof;
  }
  int take() { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_++]) : kCssEof; }

  void consume_comments() {
    while (at(0) == '/' && at(1) == '*') {
      const std::size_t end = text_.find("*/", pos_ + 2);
      pos_ = end == std::string::npos ? text_.size() : end + 2;
    }
  }
  // A backslash before the end of input counts as valid, since kCssEof is not a newline;
  // consume_escape then supplies U+FFFD.
  static bool valid_escape(int a, int b) { return a == '\\' && b != '\n'; }
  // Needs up to three characters: after a leading hyphen the next must start a name, be another
  // hyphen or begin an escape. So -a and --x start an identifier while -5 does not.
  bool starts_ident(std::size_t k) const {
    const int a = at(k), b = at(k + 1), c = at(k + 2);
    if (a == '-') return is_name_start(b) || b == '-' || valid_escape(b, c);
    if (is_name_start(a)) return true;
    return valid_escape(a, b);
  }
  bool starts_number() const {
    const int a = at(0), b = at(1), c = at(2);
    if (a == '+' || a == '-') return is_css_digit(b) || (b == '.' && is_css_digit(c));
    if (a == '.') return is_css_digit(b);
    return is_css_digit(a);
  }

  // After the backslash.
  void consume_escape(std::string& out) {
    const int c = take();
    if (c == kCssEof) {
      out.append("\xEF\xBF\xBD");
      return;
    }
    if (is_css_hex(c)) {
      std::uint32_t cp = hex_value(c);
      // One digit is already taken, so at most six are read and cp stays within 0xFFFFFF, far from
      // overflow. With \000041b the six digits give A and the b remains plain text.
      for (int i = 0; i < 5 && is_css_hex(at(0)); ++i) cp = cp * 16 + hex_value(take());
      // One whitespace character after the digits belongs to the escape, so \41 b decodes to Ab.
      if (is_ws(at(0))) ++pos_;
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
      append_utf8(out, static_cast<char32_t>(cp));
      return;
    }
    // The escaped code point itself, with its UTF-8 continuation bytes.
    out.push_back(static_cast<char>(c));
    while (pos_ < text_.size() && (static_cast<unsigned char>(text_[pos_]) & 0xC0) == 0x80 &&
           c >= 0x80) {
      out.push_back(text_[pos_++]);
    }
  }

  std::string_view consume_name() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_name(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    if (!valid_escape(at(0), at(1))) return source(start);
    std::string out(source(start));
    for (;;) {
      const int c = at(0);
      if (is_name(c)) {
        const std::size_t from = pos_;
        while (pos_ < text_.size() && is_name(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        out.append(text_.data() + from, pos_ - from);
      } else if (valid_escape(c, at(1))) {
        ++pos_;
        consume_escape(out);
      } else {
        return keep(std::move(out));
      }
    }
  }

  // Callers have checked starts_number() or seen a digit. The number keeps its written form in
  // repr and is not converted, so no precision is lost: 1.50em gives repr 1.50 and unit em.
  CssToken consume_numeric() {
    const std::size_t start = pos_;
    if (at(0) == '+' || at(0) == '-') ++pos_;
    while (is_css_digit(at(0))) ++pos_;
    if (at(0) == '.' && is_css_digit(at(1))) {
      ++pos_;
      while (is_css_digit(at(0))) ++pos_;
    }
    // An e counts as an exponent only if a digit, or a sign and a digit, follows. So 2e3 is one
    // number, whereas 2em is the number 2 with the unit em.
    if ((at(0) == 'e' || at(0) == 'E') &&
        (is_css_digit(at(1)) || ((at(1) == '+' || at(1) == '-') && is_css_digit(at(2))))) {
      ++pos_;
      if (at(0) == '+' || at(0) == '-') ++pos_;
      while (is_css_digit(at(0))) ++pos_;
    }
    const std::string_view repr = source(start);
    if (starts_ident(0)) return {T::Dimension, consume_name(), repr};
    if (at(0) == '%') {
      ++pos_;
      return {T::Percentage, "", repr};
    }
    return {T::Number, "", repr};
  }

  // Skips the rest of a malformed url up to its closing parenthesis. Escapes are decoded and
  // thrown away so that an escaped parenthesis does not end the skip early.
  void consume_bad_url_rest() {
    for (;;) {
      const int c = take();
      if (c == ')' || c == kCssEof) return;
      if (valid_escape(c, at(0))) {
        std::string ignored;
        consume_escape(ignored);
      }
    }
  }

  // Entered after the opening parenthesis of an unquoted url. Whitespace is accepted only at
  // either end: url( a ) gives the value a, but url(a b) is a BadUrl. The end of input closes the
  // url as a parenthesis would.
  CssToken consume_url() {
    std::string value;
    while (is_ws(at(0))) ++pos_;
    for (;;) {
      const int c = take();
      if (c == ')' || c == kCssEof) return {T::Url, keep(std::move(value)), ""};
      if (is_ws(c)) {
        while (is_ws(at(0))) ++pos_;
        if (at(0) == ')' || at(0) == kCssEof) {
          take();
          return {T::Url, keep(std::move(value)), ""};
        }
        consume_bad_url_rest();
        return {T::BadUrl, "", ""};
      }
      if (c == '"' || c == '\'' || c == '(' || is_non_printable(c)) {
        consume_bad_url_rest();
        return {T::BadUrl, "", ""};
      }
      if (c == '\\') {
        if (valid_escape(c, at(0))) {
          consume_escape(value);
          continue;
        }
        consume_bad_url_rest();
        return {T::BadUrl, "", ""};
      }
      value.push_back(static_cast<char>(c));
    }
  }

  CssToken consume_ident_like() {
    const std::string_view name = consume_name();
    if (at(0) == '(') {
      ++pos_;
      // Setting bit 0x20 folds upper case to lower: U is 0x55 and becomes 0x75, u. The name is
      // already decoded, so a spelling with escapes is recognised as well.
      if (name.size() == 3 && (name[0] | 0x20) == 'u' && (name[1] | 0x20) == 'r' &&
          (name[2] | 0x20) == 'l') {
        while (is_ws(at(0)) && is_ws(at(1))) ++pos_;
        // The skip above stops at the last whitespace character, so a quoted argument that had
        // spaces before it still gets a whitespace token after the Function token.
        const int a = at(0), b = at(1);
        if (a == '"' || a == '\'' || (is_ws(a) && (b == '"' || b == '\'')))
          return {T::Function, name, ""};
        return consume_url();
      }
      return {T::Function, name, ""};
    }
    return {T::Ident, name, ""};
  }

  CssToken consume_string(int quote) {
    std::string value;
    for (;;) {
      const int c = at(0);
      if (c == kCssEof) return {T::String, keep(std::move(value)), ""};
      if (c == quote) {
        ++pos_;
        return {T::String, keep(std::move(value)), ""};
      }
      if (c == '\n') return {T::BadString, "", ""};
      ++pos_;
      if (c == '\\') {
        if (at(0) == kCssEof) continue;
        if (at(0) == '\n') {
          ++pos_;
          continue;
        }
        consume_escape(value);
        continue;
      }
      value.push_back(static_cast<char>(c));
    }
  }

  // run() calls this only with input left, and each path must take at least one byte or run()
  // would loop forever.
  CssToken next_token() {
    const int c = at(0);
    if (is_ws(c)) {
      while (is_ws(at(0))) ++pos_;
      return {T::Whitespace, "", ""};
    }
    if (c == '"' || c == '\'') {
      ++pos_;
      return consume_string(c);
    }
    if (c == '#') {
      if (is_name(at(1)) || valid_escape(at(1), at(2))) {
        ++pos_;
        return {T::Hash, consume_name(), ""};
      }
      ++pos_;
      return {T::Delim, "#", ""};
    }
    if (c == '+' || c == '.') {
      if (starts_number()) return consume_numeric();
      ++pos_;
      return {T::Delim, source(pos_ - 1), ""};
    }
    if (c == '-') {
      if (starts_number()) return consume_numeric();
      // Tested before starts_ident because two hyphens also begin an identifier; in the other
      // order this mark would be read as a name.
      if (at(1) == '-' && at(2) == '>') {
        pos_ += 3;
        return {T::Cdc, "", ""};
      }
      if (starts_ident(0)) return consume_ident_like();
      ++pos_;
      return {T::Delim, "-", ""};
    }
    if (c == '<' && at(1) == '!' && at(2) == '-' && at(3) == '-') {
      pos_ += 4;
      return {T::Cdo, "", ""};
    }
    if (c == '@') {
      ++pos_;
      if (starts_ident(0)) return {T::AtKeyword, consume_name(), ""};
      return {T::Delim, "@", ""};
    }
    if (c == '\\') {
      if (valid_escape(c, at(1))) return consume_ident_like();
      ++pos_;
      return {T::Delim, "\\", ""};
    }
    if (is_css_digit(c)) return consume_numeric();
    if (is_name_start(c)) return consume_ident_like();
    ++pos_;
    switch (c) {
      case '(':
        return {T::LParen, "", ""};
      case ')':
        return {T::RParen, "", ""};
      case '[':
        return {T::LBracket, "", ""};
      case ']':
        return {T::RBracket, "", ""};
      case '{':
        return {T::LBrace, "", ""};
      case '}':
        return {T::RBrace, "", ""};
      case ',':
        return {T::Comma, "", ""};
      case ':':
        return {T::Colon, "", ""};
      case ';':
        return {T::Semicolon, "", ""};
      default:
        break;
    }
    const std::size_t start = pos_ - 1;
    while (c >= 0x80 && pos_ < text_.size() &&
           (static_cast<unsigned char>(text_[pos_]) & 0xC0) == 0x80)
      ++pos_;
    return {T::Delim, source(start), ""};
  }
};

// The closing space ends the escape. Without it a newline followed by b would be written \ab and
// read back as the single code point 0xAB; with it the text is \a b.
void append_hex_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('\\');
  if (c >= 16) out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
  out.push_back(' ');
}

// Serialises a name so that it reads back as the same name: `ident` also escapes what may not
// begin an identifier.
void serialize_name(std::string& out, std::string_view name, bool ident) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if ((c >= 1 && c <= 0x1F) || c == 0x7F) {
      append_hex_escape(out, c);
    } else if (ident && i == 0 && is_css_digit(c)) {
      append_hex_escape(out, c);
    } else if (ident && i == 1 && is_css_digit(c) && name[0] == '-') {
      append_hex_escape(out, c);
    } else if (ident && i == 0 && c == '-' && name.size() == 1) {
      out.append("\\-");
    } else if (c >= 0x80 || c == '-' || c == '_' || is_css_digit(c) || (c >= 'a' && c <= 'z') ||
               (c >= 'A' && c <= 'Z')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
}

// Writes double quotes whatever the source used. A decoded value may contain a newline from an
// escape such as \a, and it goes out as an escape again since a raw one would break the string.
void serialize_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 1 && c <= 0x1F) || c == 0x7F) {
      append_hex_escape(out, c);
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

bool is_delim(const CssToken& t, char c) {
  return t.type == T::Delim && t.value.size() == 1 && t.value[0] == c;
}

// Whether two adjacent tokens would read back as something else without a comment between them.
bool needs_separator(const CssToken& a, const CssToken& b) {
  // b_wordish marks tokens whose text can begin with a name or number character and so merge with
  // the token before: the idents a and b side by side would read back as ab.
  const bool b_wordish = b.type == T::Ident || b.type == T::Function || b.type == T::Url ||
                         b.type == T::BadUrl || b.type == T::Number || b.type == T::Percentage ||
                         b.type == T::Dimension;
  switch (a.type) {
    case T::Ident:
      return b_wordish || is_delim(b, '-') || b.type == T::Cdc || b.type == T::LParen;
    case T::AtKeyword:
    case T::Hash:
    case T::Dimension:
      return b_wordish || is_delim(b, '-') || b.type == T::Cdc;
    case T::Number:
      return b_wordish || is_delim(b, '%') || is_delim(b, '.');
    case T::Delim:
      if (a.value == "#" || a.value == "-") return b_wordish || is_delim(b, '-');
      if (a.value == "@") return b_wordish || is_delim(b, '-');
      if (a.value == "." || a.value == "+")
        return b.type == T::Number || b.type == T::Percentage || b.type == T::Dimension;
      if (a.value == "/") return is_delim(b, '*');
      if (a.value == "<") return is_delim(b, '!');
      return false;
    default:
      return false;
  }
}

void serialize_token(std::string& out, const CssToken& t) {
  switch (t.type) {
    case T::Ident:
      serialize_name(out, t.value, true);
      break;
    case T::Function:
      serialize_name(out, t.value, true);
      out.push_back('(');
      break;
    case T::AtKeyword:
      out.push_back('@');
      serialize_name(out, t.value, true);
      break;
    case T::Hash:
      out.push_back('#');
      serialize_name(out, t.value, false);
      break;
    case T::String:
      serialize_string(out, t.value);
      break;
    case T::Number:
      out.append(t.repr);
      break;
    case T::Percentage:
      out.append(t.repr);
      out.push_back('%');
      break;
    case T::Dimension: {
      out.append(t.repr);
      // A unit beginning with e or E would read back as an exponent.
      if (!t.value.empty() && (t.value[0] == 'e' || t.value[0] == 'E')) {
        // The unit em after 1 becomes 1\65 m, which decodes to em again. The remainder is written
        // with ident false since it no longer starts the name.
        append_hex_escape(out, static_cast<unsigned char>(t.value[0]));
        serialize_name(out, std::string_view(t.value).substr(1), false);
      } else {
        serialize_name(out, t.value, true);
      }
      break;
    }
    case T::Whitespace:
      out.push_back(' ');
      break;
    case T::Delim:
      out.append(t.value);
      break;
    case T::Colon:
      out.push_back(':');
      break;
    case T::Semicolon:
      out.push_back(';');
      break;
    case T::Comma:
      out.push_back(',');
      break;
    case T::LBracket:
      out.push_back('[');
      break;
    case T::RBracket:
      out.push_back(']');
      break;
    case T::LParen:
      out.push_back('(');
      break;
    case T::RParen:
      out.push_back(')');
      break;
    case T::LBrace:
      out.push_back('{');
      break;
    case T::RBrace:
      out.push_back('}');
      break;
    case T::Url:
    case T::BadUrl:
    case T::BadString:
    case T::Cdo:
    case T::Cdc:
      break;
  }
}

bool is_closer(T t) { return t == T::RParen || t == T::RBracket || t == T::RBrace; }
T closer_of(T t) {
  switch (t) {
    case T::Function:
    case T::LParen:
      return T::RParen;
    case T::LBracket:
      return T::RBracket;
    case T::LBrace:
      return T::RBrace;
    default:
      return T::Whitespace;
  }
}

// A declaration's value, written again; empty when the declaration must go.
std::string serialize_value(const std::vector<CssToken>& v, std::size_t begin, std::size_t end) {
  while (begin < end && v[begin].type == T::Whitespace) ++begin;
  while (end > begin && v[end - 1].type == T::Whitespace) --end;
  std::string out;
  std::vector<T> open;
  const CssToken* prev = nullptr;
  for (std::size_t i = begin; i < end; ++i) {
    const CssToken& t = v[i];
    switch (t.type) {
      case T::Url:
      case T::BadUrl:
      case T::BadString:
      case T::Cdo:
      case T::Cdc:
        // Returning the empty string makes filter_style drop the whole declaration, not merely
        // this token.
        return {};
      case T::Function: {
        const std::string name = ascii_lower(t.value);
        // A url with a quoted argument arrives as a Function token and not as Url, so the name has
        // to be tested here too. Lower-casing the decoded name covers URL as well as escaped
        // spellings.
        if (name == "url" || name == "src" || name == "expression") return {};
        break;
      }
      case T::Delim:
        if (t.value == "\\") return {};
        break;
      default:
        break;
    }
    if (prev != nullptr && needs_separator(*prev, t)) out.append("/**/");
    serialize_token(out, t);
    // open holds the closers still owed, innermost last. A closer that does not match the top is
    // written but pops nothing.
    const T closer = closer_of(t.type);
    if (closer != T::Whitespace) {
      open.push_back(closer);
    } else if (is_closer(t.type) && !open.empty() && open.back() == t.type) {
      open.pop_back();
    }
    prev = &t;
  }
  // Blocks left open at the end of the value are closed, as a CSS parser would.
  while (!open.empty()) {
    // For f([1 the owed closers are written innermost first, giving f([1]).
    CssToken c{open.back(), "", ""};
    serialize_token(out, c);
    open.pop_back();
  }
  return out;
}

}  // namespace

// The names in allowed must be lower case, since the lower-cased property name is looked up. With
// only color allowed, COLOR : RED; top: 1px gives color: RED. An empty result means that nothing
// passed.
std::string filter_style(std::string_view style, const std::unordered_set<std::string>& allowed) {
  CssTokenizer tokenizer(style);
  const std::vector<CssToken> tokens = tokenizer.run();
  std::string out;
  std::size_t i = 0;
  const std::size_t n = tokens.size();
  // Index just past the component values that end at a top-level semicolon (or the end).
  auto skip_to_semicolon = [&](std::size_t from) {
    std::vector<T> open;
    std::size_t k = from;
    for (; k < n; ++k) {
      const T t = tokens[k].type;
      // A semicolon inside brackets belongs to the value, so only one met with nothing open ends
      // the declaration. The index returned is that of the semicolon itself, or n.
      if (open.empty() && t == T::Semicolon) break;
      const T closer = closer_of(t);
      if (closer != T::Whitespace) {
        open.push_back(closer);
      } else if (is_closer(t) && !open.empty() && open.back() == t) {
        open.pop_back();
      }
    }
    return k;
  };
  while (i < n) {
    const CssToken& t = tokens[i];
    if (t.type == T::Whitespace || t.type == T::Semicolon) {
      ++i;
      continue;
    }
    // tokens[i] is not a semicolon, so end is greater than i and the loop moves on whether or not
    // the declaration is kept.
    const std::size_t end = skip_to_semicolon(i);
    if (t.type == T::Ident) {
      std::size_t k = i + 1;
      while (k < end && tokens[k].type == T::Whitespace) ++k;
      const std::string name = ascii_lower(t.value);
      if (k < end && tokens[k].type == T::Colon && allowed.count(name) != 0) {
        std::size_t value_end = end;
        while (value_end > k + 1 && tokens[value_end - 1].type == T::Whitespace) --value_end;
        bool important = false;
        // The smallest match has the colon at k, the exclamation mark at k + 1 and the word at k +
        // 2, hence a value_end of at least k + 3. The bound also keeps bang inside the value.
        if (value_end >= k + 3 && tokens[value_end - 1].type == T::Ident &&
            ascii_lower(tokens[value_end - 1].value) == "important") {
          std::size_t bang = value_end - 2;
          while (bang > k + 1 && tokens[bang].type == T::Whitespace) --bang;
          if (is_delim(tokens[bang], '!')) {
            important = true;
            value_end = bang;
          }
        }
        // A value of nothing but whitespace, or with nothing before the important mark, yields an
        // empty string and the declaration is left out.
        const std::string value = serialize_value(tokens, k + 1, value_end);
        if (!value.empty()) {
          if (!out.empty()) out.append("; ");
          out.append(name);
          out.append(": ");
          out.append(value);
          if (important) out.append(" !important");
        }
      }
    }
    i = end;
  }
  return out;
}

}  // namespace vantrel::scan::html
