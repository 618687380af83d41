#include "vantrel/scan/html/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#include "vantrel/proto/text/ascii_case.hpp"
#include "vantrel/proto/text/hex_digit.hpp"

namespace vantrel::scan::html {

namespace {

struct NamedRef {
  const char* name;
  const char* value;
};

constexpr NamedRef kNamedRefs[] = {
#include "named_references.inc"
};

constexpr int kEof = -1;

// Windows-1252 meanings of the C1 code points, used by numeric references.
constexpr std::array<char32_t, 32> kC1Replacements = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_alpha(int c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_upper(int c) noexcept { return c >= 'A' && c <= 'Z'; }
bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }
bool is_alnum(int c) noexcept { return is_alpha(c) || is_digit(c); }
bool is_hex(int c) noexcept {
  return c >= 0 && c < 0x80 && proto::is_hex_digit(static_cast<char>(c));
}
bool is_space(int c) noexcept { return c == '\t' || c == '\n' || c == '\f' || c == ' '; }
char lower(int c) noexcept { return static_cast<char>(is_upper(c) ? c + 32 : c); }

bool equals_ascii_ci(std::string_view a, std::string_view b) noexcept {
  return proto::ascii_iequal(a, b);
}

enum class S : std::uint8_t {
  Data,
  Rcdata,
  Rawtext,
  ScriptData,
  Plaintext,
  TagOpen,
  EndTagOpen,
  TagName,
  RcdataLt,
  RcdataEndTagOpen,
  RcdataEndTagName,
  RawtextLt,
  RawtextEndTagOpen,
  RawtextEndTagName,
  ScriptLt,
  ScriptEndTagOpen,
  ScriptEndTagName,
  ScriptEscapeStart,
  ScriptEscapeStartDash,
  ScriptEscaped,
  ScriptEscapedDash,
  ScriptEscapedDashDash,
  ScriptEscapedLt,
  ScriptEscapedEndTagOpen,
  ScriptEscapedEndTagName,
  ScriptDoubleEscapeStart,
  ScriptDoubleEscaped,
  ScriptDoubleEscapedDash,
  ScriptDoubleEscapedDashDash,
  ScriptDoubleEscapedLt,
  ScriptDoubleEscapeEnd,
  BeforeAttrName,
  AttrName,
  AfterAttrName,
  BeforeAttrValue,
  AttrValueDq,
  AttrValueSq,
  AttrValueUnquoted,
  AfterAttrValueQuoted,
  SelfClosingStartTag,
  BogusComment,
  MarkupDeclarationOpen,
  CommentStart,
  CommentStartDash,
  Comment,
  CommentLt,
  CommentLtBang,
  CommentLtBangDash,
  CommentLtBangDashDash,
  CommentEndDash,
  CommentEnd,
  CommentEndBang,
  Doctype,
  BeforeDoctypeName,
  DoctypeName,
  AfterDoctypeName,
  AfterDoctypePublicKeyword,
  BeforeDoctypePublicId,
  DoctypePublicIdDq,
  DoctypePublicIdSq,
  AfterDoctypePublicId,
  BetweenDoctypePublicAndSystemIds,
  AfterDoctypeSystemKeyword,
  BeforeDoctypeSystemId,
  DoctypeSystemIdDq,
  DoctypeSystemIdSq,
  AfterDoctypeSystemId,
  BogusDoctype,
  CdataSection,
  CdataSectionBracket,
  CdataSectionEnd,
  CharacterReference,
  NamedCharacterReference,
  AmbiguousAmpersand,
  NumericCharacterReference,
  HexReferenceStart,
  DecimalReferenceStart,
  HexReference,
  DecimalReference,
  NumericReferenceEnd,
};

S from_public(TokenizerState s) noexcept {
  switch (s) {
    case TokenizerState::Data:
      return S::Data;
    case TokenizerState::Rcdata:
      return S::Rcdata;
    case TokenizerState::Rawtext:
      return S::Rawtext;
    case TokenizerState::ScriptData:
      return S::ScriptData;
    case TokenizerState::Plaintext:
      return S::Plaintext;
    case TokenizerState::CdataSection:
      return S::CdataSection;
  }
  return S::Data;
}

// Longest named reference that prefixes `text`; 0 when none does.
std::size_t match_named(std::string_view text, const NamedRef*& found) noexcept {
  const NamedRef* lo = std::begin(kNamedRefs);
  const NamedRef* hi = std::end(kNamedRefs);
  std::size_t best = 0;
  for (std::size_t k = 0; k < text.size() && k < 40 && lo != hi; ++k) {
    const char c = text[k];
    // Names hold only ASCII letters and digits, and end with ';'.
    if (!is_alnum(static_cast<unsigned char>(c)) && c != ';') break;
    // Entries in [lo, hi) share text[0, k); the one of length exactly k sorts first.
    auto char_at = [k](const NamedRef& r) -> int {
      return static_cast<unsigned char>(r.name[k]);  // 0 past the end
    };
    lo = std::lower_bound(lo, hi, static_cast<unsigned char>(c),
                          [&](const NamedRef& r, int v) { return char_at(r) < v; });
    hi = std::upper_bound(lo, hi, static_cast<unsigned char>(c),
                          [&](int v, const NamedRef& r) { return v < char_at(r); });
    if (lo != hi && lo->name[k + 1] == '\0') {
      best = k + 1;
      found = lo;
    }
    if (c == ';') break;
  }
  return best;
}

}  // namespace

const std::string* Token::attribute(std::string_view attribute_name) const noexcept {
  for (const auto& a : attributes) {
    if (a.name == attribute_name) return &a.value;
  }
  return nullptr;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// Length of the well-formed UTF-8 sequence at p, or of its maximal subpart (negated) when broken.
int utf8_sequence(const unsigned char* p, std::size_t left) noexcept {
  const unsigned char b = p[0];
  if (b < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  int i = 1;
  for (; i <= need; ++i) {
    if (static_cast<std::size_t>(i) >= left) return -i;
    const unsigned char c = p[i];
    if (c < lo || c > hi) return -i;
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view input) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t i = 0;
  const std::size_t n = input.size();
  while (i < n) {
    // ASCII eight bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const int len = utf8_sequence(p + i, n - i);
    if (len < 0) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

std::string to_valid_utf8(std::string_view input) {
  if (is_valid_utf8(input)) return std::string(input);
  std::string out;
  out.reserve(input.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t i = 0;
  const std::size_t n = input.size();
  while (i < n) {
    const int len = utf8_sequence(p + i, n - i);
    if (len > 0) {
      out.append(input.substr(i, static_cast<std::size_t>(len)));
      i += static_cast<std::size_t>(len);
    } else {
      out.append(kReplacement);
      i += static_cast<std::size_t>(-len);
    }
  }
  return out;
}

std::string_view named_reference(std::string_view name) noexcept {
  const NamedRef* found = nullptr;
  if (match_named(name, found) == name.size() && found != nullptr) return found->value;
  return {};
}

std::size_t named_reference_count() noexcept { return std::size(kNamedRefs); }

struct Tokenizer::Impl {
  Impl(Tokenizer& owner, std::string_view text, TokenSink& sink)
      : owner(owner), in(text), sink(sink) {}

  Tokenizer& owner;
  std::string_view in;
  TokenSink& sink;
  std::size_t pos = 0;
  S state = S::Data;
  S return_state = S::Data;
  Token tag;    // the tag, comment or DOCTYPE being built
  Token chars;  // the pending run of characters
  bool chars_pending = false;
  std::string temp;  // the temporary buffer
  std::uint32_t code = 0;
  std::size_t token_begin = 0;
  std::size_t mark = 0;
  std::size_t chars_end = 0;  // where the source of the next character to emit begins
  bool attr_dropped = false;
  std::unordered_set<std::string> attr_names;  // used once a tag has many attributes
  bool done = false;

  int next() noexcept {
    return pos < in.size() ? static_cast<unsigned char>(in[pos++]) : (++pos, kEof);
  }
  void reconsume() noexcept { --pos; }
  bool starts_with(std::string_view s) const noexcept { return in.substr(pos).starts_with(s); }
  bool starts_with_ci(std::string_view s) const noexcept {
    return pos + s.size() <= in.size() && equals_ascii_ci(in.substr(pos, s.size()), s);
  }

  void emit_char(char c) {
    if (!chars_pending) begin_chars();
    chars.data.push_back(c);
    chars_end = std::min(pos, in.size());
  }
  void emit_text(std::string_view s) {
    if (!chars_pending) begin_chars();
    chars.data.append(s);
    chars_end = std::min(pos, in.size());
  }
  void begin_chars() {
    chars_pending = true;
    chars.kind = TokenKind::Characters;
    chars.data.clear();
    chars.begin = std::min(mark, in.size());
  }
  void flush_chars() {
    if (!chars_pending) return;
    chars_pending = false;
    chars.end = chars_end;
    sink.on_token(chars);
  }

  void start_tag(TokenKind kind) {
    tag.kind = kind;
    tag.name.clear();
    tag.attributes.clear();
    tag.self_closing = false;
    tag.begin = token_begin;
    attr_dropped = false;
    attr_names.clear();
  }
  void start_comment(std::size_t begin) {
    tag.kind = TokenKind::Comment;
    tag.data.clear();
    tag.begin = begin;
  }
  void start_doctype() {
    tag.kind = TokenKind::Doctype;
    tag.name.clear();
    tag.has_name = false;
    tag.has_public_id = tag.has_system_id = tag.force_quirks = false;
    tag.public_id.clear();
    tag.system_id.clear();
    tag.begin = token_begin;
  }

  void start_attribute() {
    if (attr_dropped) {
      tag.attributes.pop_back();
      attr_dropped = false;
    }
    tag.attributes.emplace_back();
  }
  // Called when the attribute name is complete: a repeated name drops the new attribute.
  void finish_attribute_name() {
    if (tag.attributes.empty() || attr_dropped) return;
    const std::size_t n = tag.attributes.size();
    const std::string& name = tag.attributes.back().name;
    constexpr std::size_t kLinearLimit = 16;
    if (n <= kLinearLimit) {
      for (std::size_t i = 0; i + 1 < n; ++i) {
        if (tag.attributes[i].name == name) {
          attr_dropped = true;
          return;
        }
      }
      if (n == kLinearLimit) {
        for (const auto& a : tag.attributes) attr_names.insert(a.name);
      }
      return;
    }
    if (!attr_names.insert(name).second) attr_dropped = true;
  }
  std::string& attr_value() { return tag.attributes.back().value; }

  void emit_tag() {
    if (attr_dropped) {
      tag.attributes.pop_back();
      attr_dropped = false;
    }
    flush_chars();
    tag.end = std::min(pos, in.size());
    if (tag.kind == TokenKind::EndTag) {
      tag.attributes.clear();
      tag.self_closing = false;
    }
    if (tag.kind == TokenKind::StartTag) {
      owner.last_start_tag_ = tag.name;
      if (owner.standalone_) switch_for(tag.name);
    }
    sink.on_token(tag);
  }
  void emit_other() {
    flush_chars();
    tag.end = std::min(pos, in.size());
    sink.on_token(tag);
  }
  void emit_eof() {
    flush_chars();
    tag.kind = TokenKind::EndOfFile;
    tag.begin = tag.end = in.size();
    sink.on_token(tag);
    done = true;
  }

  void switch_for(std::string_view name) {
    if (name == "title" || name == "textarea") {
      state = S::Rcdata;
    } else if (name == "style" || name == "xmp" || name == "iframe" || name == "noembed" ||
               name == "noframes") {
      state = S::Rawtext;
    } else if (name == "script") {
      state = S::ScriptData;
    } else if (name == "plaintext") {
      state = S::Plaintext;
    }
  }

  bool appropriate_end_tag() const noexcept { return tag.name == owner.last_start_tag_; }
  bool in_attribute() const noexcept {
    return return_state == S::AttrValueDq || return_state == S::AttrValueSq ||
           return_state == S::AttrValueUnquoted;
  }
  void flush_reference(std::string_view s) {
    if (in_attribute()) {
      attr_value().append(s);
    } else {
      emit_text(s);
    }
  }

  // Fast path for runs of plain text in the data-like states: stops at NUL, at '<' and, when
  // `amp` is set, at '&' (a PLAINTEXT run stops at NUL only, `lt` unset).
  void copy_run(bool lt, bool amp) {
    const std::size_t start = pos;
    std::size_t i = pos;
    const std::size_t n = in.size();
    const char* d = in.data();
    while (i < n) {
      const char c = d[i];
      if (c == '\0' || (lt && c == '<') || (amp && c == '&')) break;
      ++i;
    }
    if (i > start) {
      if (!chars_pending) {
        chars_pending = true;
        chars.kind = TokenKind::Characters;
        chars.data.clear();
        chars.begin = start;
      }
      chars.data.append(d + start, i - start);
      pos = i;
      chars_end = i;
    }
  }

  void run();
  void step_reference(int c);
};

void Tokenizer::Impl::step_reference(int c) {
  switch (state) {
    case S::CharacterReference:
      temp.clear();  // assign() of a literal trips a false -Wrestrict in GCC 12 at -O3
      temp.push_back('&');
      if (is_alnum(c)) {
        reconsume();
        state = S::NamedCharacterReference;
      } else if (c == '#') {
        temp.push_back('#');
        state = S::NumericCharacterReference;
      } else {
        reconsume();
        flush_reference(temp);
        state = return_state;
      }
      return;
    case S::NamedCharacterReference: {
      reconsume();
      const NamedRef* found = nullptr;
      const std::size_t len = match_named(in.substr(pos), found);
      if (len == 0) {
        flush_reference(temp);
        state = S::AmbiguousAmpersand;
        return;
      }
      const std::string_view matched = in.substr(pos, len);
      pos += len;
      const int following = pos < in.size() ? static_cast<unsigned char>(in[pos]) : kEof;
      if (in_attribute() && matched.back() != ';' && (following == '=' || is_alnum(following))) {
        temp.append(matched);
        flush_reference(temp);
      } else {
        flush_reference(found->value);
      }
      state = return_state;
      return;
    }
    case S::AmbiguousAmpersand:
      if (is_alnum(c)) {
        if (in_attribute()) {
          attr_value().push_back(static_cast<char>(c));
        } else {
          emit_char(static_cast<char>(c));
        }
      } else {
        reconsume();
        state = return_state;
      }
      return;
    case S::NumericCharacterReference:
      code = 0;
      if (c == 'x' || c == 'X') {
        temp.push_back(static_cast<char>(c));
        state = S::HexReferenceStart;
      } else {
        reconsume();
        state = S::DecimalReferenceStart;
      }
      return;
    case S::HexReferenceStart:
      reconsume();
      if (is_hex(c)) {
        state = S::HexReference;
      } else {
        flush_reference(temp);
        state = return_state;
      }
      return;
    case S::DecimalReferenceStart:
      reconsume();
      if (is_digit(c)) {
        state = S::DecimalReference;
      } else {
        flush_reference(temp);
        state = return_state;
      }
      return;
    case S::HexReference:
      if (is_hex(c)) {
        const auto d = static_cast<std::uint32_t>(proto::hex_digit_value(static_cast<char>(c)));
        code = std::min<std::uint32_t>(code * 16 + d, 0x110000);
      } else {
        if (c != ';') reconsume();
        state = S::NumericReferenceEnd;
      }
      return;
    case S::DecimalReference:
      if (is_digit(c)) {
        code = std::min<std::uint32_t>(code * 10 + static_cast<std::uint32_t>(c - '0'), 0x110000);
      } else {
        if (c != ';') reconsume();
        state = S::NumericReferenceEnd;
      }
      return;
    default:
      return;
  }
}

void Tokenizer::Impl::run() {
  while (!done) {
    if (state == S::NumericReferenceEnd) {
      char32_t cp = code;
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = 0xFFFD;
      } else if (cp >= 0x80 && cp <= 0x9F) {
        cp = kC1Replacements[cp - 0x80];
      }
      std::string s;
      append_utf8(s, cp);
      flush_reference(s);
      state = return_state;
      continue;
    }
    switch (state) {
      case S::Data:
      case S::Rcdata:
      case S::Rawtext:
      case S::ScriptData:
      case S::Plaintext:
      case S::ScriptEscaped:
      case S::ScriptEscapedDash:
      case S::ScriptEscapedDashDash:
      case S::ScriptDoubleEscaped:
      case S::ScriptDoubleEscapedDash:
      case S::ScriptDoubleEscapedDashDash:
      case S::CdataSection:
        mark = pos;
        break;
      default:
        break;
    }
    switch (state) {
      case S::Data:
      case S::Rcdata:
        copy_run(true, true);
        break;
      case S::Rawtext:
      case S::ScriptData:
        copy_run(true, false);
        break;
      case S::Plaintext:
        copy_run(false, false);
        break;
      default:
        break;
    }
    const std::size_t at = pos;
    const int c = next();
    switch (state) {
      case S::Data:
        if (c == '&') {
          return_state = S::Data;
          state = S::CharacterReference;
        } else if (c == '<') {
          token_begin = at;
          state = S::TagOpen;
        } else if (c == kEof) {
          emit_eof();
        } else {
          emit_char(static_cast<char>(c));
        }
        break;
      case S::Rcdata:
        if (c == '&') {
          return_state = S::Rcdata;
          state = S::CharacterReference;
        } else if (c == '<') {
          token_begin = at;
          state = S::RcdataLt;
        } else if (c == 0) {
          emit_text(kReplacement);
        } else if (c == kEof) {
          emit_eof();
        } else {
          emit_char(static_cast<char>(c));
        }
        break;
      case S::Rawtext:
      case S::ScriptData:
        if (c == '<') {
          token_begin = at;
          state = state == S::Rawtext ? S::RawtextLt : S::ScriptLt;
        } else if (c == 0) {
          emit_text(kReplacement);
        } else if (c == kEof) {
          emit_eof();
        } else {
          emit_char(static_cast<char>(c));
        }
        break;
      case S::Plaintext:
        if (c == 0) {
          emit_text(kReplacement);
        } else if (c == kEof) {
          emit_eof();
        } else {
          emit_char(static_cast<char>(c));
        }
        break;
      case S::TagOpen:
        if (c == '!') {
          state = S::MarkupDeclarationOpen;
        } else if (c == '/') {
          state = S::EndTagOpen;
        } else if (is_alpha(c)) {
          start_tag(TokenKind::StartTag);
          reconsume();
          state = S::TagName;
        } else if (c == '?') {
          start_comment(token_begin);
          reconsume();
          state = S::BogusComment;
        } else {
          reconsume();
          emit_char('<');
          state = S::Data;
        }
        break;
      case S::EndTagOpen:
        if (is_alpha(c)) {
          start_tag(TokenKind::EndTag);
          reconsume();
          state = S::TagName;
        } else if (c == '>') {
          state = S::Data;
        } else if (c == kEof) {
          reconsume();
          emit_text("</");
          state = S::Data;
        } else {
          start_comment(token_begin);
          reconsume();
          state = S::BogusComment;
        }
        break;
      case S::TagName:
        if (is_space(c)) {
          state = S::BeforeAttrName;
        } else if (c == '/') {
          state = S::SelfClosingStartTag;
        } else if (c == '>') {
          state = S::Data;
          emit_tag();
        } else if (c == 0) {
          tag.name.append(kReplacement);
        } else if (c == kEof) {
          emit_eof();
        } else {
          // Copy the rest of a plain name at once.
          const std::size_t from = pos - 1;
          while (pos < in.size()) {
            const int d = static_cast<unsigned char>(in[pos]);
            if (is_space(d) || d == '/' || d == '>' || d == 0) break;
            ++pos;
          }
          const std::size_t old = tag.name.size();
          tag.name.append(in.data() + from, pos - from);
          for (std::size_t k = old; k < tag.name.size(); ++k)
            tag.name[k] = lower(static_cast<unsigned char>(tag.name[k]));
        }
        break;
      case S::RcdataLt:
      case S::RawtextLt:
        if (c == '/') {
          temp.clear();
          state = state == S::RcdataLt ? S::RcdataEndTagOpen : S::RawtextEndTagOpen;
        } else {
          reconsume();
          emit_char('<');
          state = state == S::RcdataLt ? S::Rcdata : S::Rawtext;
        }
        break;
      case S::RcdataEndTagOpen:
      case S::RawtextEndTagOpen:
      case S::ScriptEndTagOpen:
      case S::ScriptEscapedEndTagOpen: {
        const S text_state = state == S::RcdataEndTagOpen    ? S::Rcdata
                             : state == S::RawtextEndTagOpen ? S::Rawtext
                             : state == S::ScriptEndTagOpen  ? S::ScriptData
                                                             : S::ScriptEscaped;
        const S name_state = state == S::RcdataEndTagOpen    ? S::RcdataEndTagName
                             : state == S::RawtextEndTagOpen ? S::RawtextEndTagName
                             : state == S::ScriptEndTagOpen  ? S::ScriptEndTagName
                                                             : S::ScriptEscapedEndTagName;
        reconsume();
        if (is_alpha(c)) {
          start_tag(TokenKind::EndTag);
          state = name_state;
        } else {
          emit_text("</");
          state = text_state;
        }
        break;
      }
      case S::RcdataEndTagName:
      case S::RawtextEndTagName:
      case S::ScriptEndTagName:
      case S::ScriptEscapedEndTagName: {
        const S text_state = state == S::RcdataEndTagName    ? S::Rcdata
                             : state == S::RawtextEndTagName ? S::Rawtext
                             : state == S::ScriptEndTagName  ? S::ScriptData
                                                             : S::ScriptEscaped;
        if (is_space(c) && appropriate_end_tag()) {
          state = S::BeforeAttrName;
        } else if (c == '/' && appropriate_end_tag()) {
          state = S::SelfClosingStartTag;
        } else if (c == '>' && appropriate_end_tag()) {
          state = S::Data;
          emit_tag();
        } else if (is_alpha(c)) {
          tag.name.push_back(lower(c));
          temp.push_back(static_cast<char>(c));
        } else {
          reconsume();
          emit_text("</");
          emit_text(temp);
          state = text_state;
        }
        break;
      }
      case S::ScriptLt:
        if (c == '/') {
          temp.clear();
          state = S::ScriptEndTagOpen;
        } else if (c == '!') {
          emit_text("<!");
          state = S::ScriptEscapeStart;
        } else {
          reconsume();
          emit_char('<');
          state = S::ScriptData;
        }
        break;
      case S::ScriptEscapeStart:
      case S::ScriptEscapeStartDash:
        if (c == '-') {
          emit_char('-');
          state =
              state == S::ScriptEscapeStart ? S::ScriptEscapeStartDash : S::ScriptEscapedDashDash;
        } else {
          reconsume();
          state = S::ScriptData;
        }
        break;
      case S::ScriptEscaped:
      case S::ScriptEscapedDash:
      case S::ScriptEscapedDashDash:
        if (c == '-') {
          emit_char('-');
          state = state == S::ScriptEscaped ? S::ScriptEscapedDash : S::ScriptEscapedDashDash;
        } else if (c == '<') {
          state = S::ScriptEscapedLt;
          token_begin = at;
        } else if (c == '>' && state == S::ScriptEscapedDashDash) {
          emit_char('>');
          state = S::ScriptData;
        } else if (c == 0) {
          emit_text(kReplacement);
          state = S::ScriptEscaped;
        } else if (c == kEof) {
          emit_eof();
        } else {
          emit_char(static_cast<char>(c));
          state = S::ScriptEscaped;
        }
        break;
      case S::ScriptEscapedLt:
        if (c == '/') {
          temp.clear();
          state = S::ScriptEscapedEndTagOpen;
        } else if (is_alpha(c)) {
          temp.clear();
          reconsume();
          emit_char('<');
          state = S::ScriptDoubleEscapeStart;
        } else {
          reconsume();
          emit_char('<');
          state = S::ScriptEscaped;
        }
        break;
      case S::ScriptDoubleEscapeStart:
      case S::ScriptDoubleEscapeEnd:
        if (is_space(c) || c == '/' || c == '>') {
          const bool script = temp == "script";
          if (state == S::ScriptDoubleEscapeStart) {
            state = script ? S::ScriptDoubleEscaped : S::ScriptEscaped;
          } else {
            state = script ? S::ScriptEscaped : S::ScriptDoubleEscaped;
          }
          emit_char(static_cast<char>(c));
        } else if (is_alpha(c)) {
          temp.push_back(lower(c));
          emit_char(static_cast<char>(c));
        } else {
          reconsume();
          state = state == S::ScriptDoubleEscapeStart ? S::ScriptEscaped : S::ScriptDoubleEscaped;
        }
        break;
      case S::ScriptDoubleEscaped:
      case S::ScriptDoubleEscapedDash:
      case S::ScriptDoubleEscapedDashDash:
        if (c == '-') {
          emit_char('-');
          state = state == S::ScriptDoubleEscaped ? S::ScriptDoubleEscapedDash
                                                  : S::ScriptDoubleEscapedDashDash;
        } else if (c == '<') {
          emit_char('<');
          state = S::ScriptDoubleEscapedLt;
        } else if (c == '>' && state == S::ScriptDoubleEscapedDashDash) {
          emit_char('>');
          state = S::ScriptData;
        } else if (c == 0) {
          emit_text(kReplacement);
          state = S::ScriptDoubleEscaped;
        } else if (c == kEof) {
          emit_eof();
        } else {
          emit_char(static_cast<char>(c));
          state = S::ScriptDoubleEscaped;
        }
        break;
      case S::ScriptDoubleEscapedLt:
        if (c == '/') {
          temp.clear();
          emit_char('/');
          state = S::ScriptDoubleEscapeEnd;
        } else {
          reconsume();
          state = S::ScriptDoubleEscaped;
        }
        break;
      case S::BeforeAttrName:
        if (is_space(c)) {
        } else if (c == '/' || c == '>' || c == kEof) {
          reconsume();
          state = S::AfterAttrName;
        } else if (c == '=') {
          start_attribute();
          tag.attributes.back().name.push_back('=');
          state = S::AttrName;
        } else {
          start_attribute();
          reconsume();
          state = S::AttrName;
        }
        break;
      case S::AttrName:
        if (is_space(c) || c == '/' || c == '>' || c == kEof) {
          finish_attribute_name();
          reconsume();
          state = S::AfterAttrName;
        } else if (c == '=') {
          finish_attribute_name();
          state = S::BeforeAttrValue;
        } else if (c == 0) {
          tag.attributes.back().name.append(kReplacement);
        } else {
          std::string& name = tag.attributes.back().name;
          const std::size_t from = pos - 1;
          while (pos < in.size()) {
            const int d = static_cast<unsigned char>(in[pos]);
            if (is_space(d) || d == '/' || d == '>' || d == '=' || d == 0) break;
            ++pos;
          }
          const std::size_t old = name.size();
          name.append(in.data() + from, pos - from);
          for (std::size_t k = old; k < name.size(); ++k)
            name[k] = lower(static_cast<unsigned char>(name[k]));
        }
        break;
      case S::AfterAttrName:
        if (is_space(c)) {
        } else if (c == '/') {
          state = S::SelfClosingStartTag;
        } else if (c == '=') {
          state = S::BeforeAttrValue;
        } else if (c == '>') {
          state = S::Data;
          emit_tag();
        } else if (c == kEof) {
          emit_eof();
        } else {
          start_attribute();
          reconsume();
          state = S::AttrName;
        }
        break;
      case S::BeforeAttrValue:
        if (is_space(c)) {
        } else if (c == '"') {
          state = S::AttrValueDq;
        } else if (c == '\'') {
          state = S::AttrValueSq;
        } else if (c == '>') {
          state = S::Data;
          emit_tag();
        } else {
          reconsume();
          state = S::AttrValueUnquoted;
        }
        break;
      case S::AttrValueDq:
      case S::AttrValueSq: {
        const char quote = state == S::AttrValueDq ? '"' : '\'';
        if (c == quote) {
          state = S::AfterAttrValueQuoted;
        } else if (c == '&') {
          return_state = state;
          state = S::CharacterReference;
        } else if (c == 0) {
          attr_value().append(kReplacement);
        } else if (c == kEof) {
          emit_eof();
        } else {
          const std::size_t from = pos - 1;
          const char* d = in.data();
          while (pos < in.size() && d[pos] != quote && d[pos] != '&' && d[pos] != '\0') ++pos;
          attr_value().append(d + from, pos - from);
        }
        break;
      }
      case S::AttrValueUnquoted:
        if (is_space(c)) {
          state = S::BeforeAttrName;
        } else if (c == '&') {
          return_state = S::AttrValueUnquoted;
          state = S::CharacterReference;
        } else if (c == '>') {
          state = S::Data;
          emit_tag();
        } else if (c == 0) {
          attr_value().append(kReplacement);
        } else if (c == kEof) {
          emit_eof();
        } else {
          attr_value().push_back(static_cast<char>(c));
        }
        break;
      case S::AfterAttrValueQuoted:
        if (is_space(c)) {
          state = S::BeforeAttrName;
        } else if (c == '/') {
          state = S::SelfClosingStartTag;
        } else if (c == '>') {
          state = S::Data;
          emit_tag();
        } else if (c == kEof) {
          emit_eof();
        } else {
          reconsume();
          state = S::BeforeAttrName;
        }
        break;
      case S::SelfClosingStartTag:
        if (c == '>') {
          tag.self_closing = true;
          state = S::Data;
          emit_tag();
        } else if (c == kEof) {
          emit_eof();
        } else {
          reconsume();
          state = S::BeforeAttrName;
        }
        break;
      case S::BogusComment:
        if (c == '>') {
          state = S::Data;
          emit_other();
        } else if (c == kEof) {
          emit_other();
          emit_eof();
        } else if (c == 0) {
          tag.data.append(kReplacement);
        } else {
          tag.data.push_back(static_cast<char>(c));
        }
        break;
      case S::MarkupDeclarationOpen:
        reconsume();
        if (starts_with("--")) {
          pos += 2;
          start_comment(token_begin);
          state = S::CommentStart;
        } else if (starts_with_ci("DOCTYPE")) {
          pos += 7;
          state = S::Doctype;
        } else if (starts_with("[CDATA[")) {
          pos += 7;
          if (sink.cdata_allowed()) {
            state = S::CdataSection;
          } else {
            start_comment(token_begin);
            tag.data.assign("[CDATA[");
            state = S::BogusComment;
          }
        } else {
          start_comment(token_begin);
          state = S::BogusComment;
        }
        break;
      case S::CommentStart:
        if (c == '-') {
          state = S::CommentStartDash;
        } else if (c == '>') {
          state = S::Data;
          emit_other();
        } else {
          reconsume();
          state = S::Comment;
        }
        break;
      case S::CommentStartDash:
        if (c == '-') {
          state = S::CommentEnd;
        } else if (c == '>') {
          state = S::Data;
          emit_other();
        } else if (c == kEof) {
          emit_other();
          emit_eof();
        } else {
          tag.data.push_back('-');
          reconsume();
          state = S::Comment;
        }
        break;
      case S::Comment:
        if (c == '<') {
          tag.data.push_back('<');
          state = S::CommentLt;
        } else if (c == '-') {
          state = S::CommentEndDash;
        } else if (c == 0) {
          tag.data.append(kReplacement);
        } else if (c == kEof) {
          emit_other();
          emit_eof();
        } else {
          tag.data.push_back(static_cast<char>(c));
        }
        break;
      case S::CommentLt:
        if (c == '!') {
          tag.data.push_back('!');
          state = S::CommentLtBang;
        } else if (c == '<') {
          tag.data.push_back('<');
        } else {
          reconsume();
          state = S::Comment;
        }
        break;
      case S::CommentLtBang:
        reconsume();
        state = c == '-' ? (++pos, S::CommentLtBangDash) : S::Comment;
        break;
      case S::CommentLtBangDash:
        reconsume();
        state = c == '-' ? (++pos, S::CommentLtBangDashDash) : S::CommentEndDash;
        break;
      case S::CommentLtBangDashDash:
        reconsume();
        state = S::CommentEnd;
        break;
      case S::CommentEndDash:
        if (c == '-') {
          state = S::CommentEnd;
        } else if (c == kEof) {
          emit_other();
          emit_eof();
        } else {
          tag.data.push_back('-');
          reconsume();
          state = S::Comment;
        }
        break;
      case S::CommentEnd:
        if (c == '>') {
          state = S::Data;
          emit_other();
        } else if (c == '!') {
          state = S::CommentEndBang;
        } else if (c == '-') {
          tag.data.push_back('-');
        } else if (c == kEof) {
          emit_other();
          emit_eof();
        } else {
          tag.data.append("--");
          reconsume();
          state = S::Comment;
        }
        break;
      case S::CommentEndBang:
        if (c == '-') {
          tag.data.append("--!");
          state = S::CommentEndDash;
        } else if (c == '>') {
          state = S::Data;
          emit_other();
        } else if (c == kEof) {
          emit_other();
          emit_eof();
        } else {
          tag.data.append("--!");
          reconsume();
          state = S::Comment;
        }
        break;
      case S::Doctype:
        if (is_space(c)) {
          state = S::BeforeDoctypeName;
        } else if (c == kEof) {
          start_doctype();
          tag.force_quirks = true;
          emit_other();
          emit_eof();
        } else {
          reconsume();
          state = S::BeforeDoctypeName;
        }
        break;
      case S::BeforeDoctypeName:
        if (is_space(c)) {
        } else if (c == '>') {
          start_doctype();
          tag.force_quirks = true;
          state = S::Data;
          emit_other();
        } else if (c == kEof) {
          start_doctype();
          tag.force_quirks = true;
          emit_other();
          emit_eof();
        } else {
          start_doctype();
          tag.has_name = true;
          if (c == 0) {
            tag.name.append(kReplacement);
          } else {
            tag.name.push_back(lower(c));
          }
          state = S::DoctypeName;
        }
        break;
      case S::DoctypeName:
        if (is_space(c)) {
          state = S::AfterDoctypeName;
        } else if (c == '>') {
          state = S::Data;
          emit_other();
        } else if (c == 0) {
          tag.name.append(kReplacement);
        } else if (c == kEof) {
          tag.force_quirks = true;
          emit_other();
          emit_eof();
        } else {
          tag.name.push_back(lower(c));
        }
        break;
      case S::AfterDoctypeName:
        if (is_space(c)) {
        } else if (c == '>') {
          state = S::Data;
          emit_other();
        } else if (c == kEof) {
          tag.force_quirks = true;
          emit_other();
          emit_eof();
        } else {
          reconsume();
          if (starts_with_ci("PUBLIC")) {
            pos += 6;
            state = S::AfterDoctypePublicKeyword;
          } else if (starts_with_ci("SYSTEM")) {
            pos += 6;
            state = S::AfterDoctypeSystemKeyword;
          } else {
            tag.force_quirks = true;
            state = S::BogusDoctype;
          }
        }
        break;
      case S::AfterDoctypePublicKeyword:
      case S::BeforeDoctypePublicId:
      case S::AfterDoctypeSystemKeyword:
      case S::BeforeDoctypeSystemId: {
        const bool public_id =
            state == S::AfterDoctypePublicKeyword || state == S::BeforeDoctypePublicId;
        const bool after_keyword =
            state == S::AfterDoctypePublicKeyword || state == S::AfterDoctypeSystemKeyword;
        if (is_space(c)) {
          if (after_keyword)
            state = public_id ? S::BeforeDoctypePublicId : S::BeforeDoctypeSystemId;
        } else if (c == '"' || c == '\'') {
          if (public_id) {
            tag.has_public_id = true;
            tag.public_id.clear();
            state = c == '"' ? S::DoctypePublicIdDq : S::DoctypePublicIdSq;
          } else {
            tag.has_system_id = true;
            tag.system_id.clear();
            state = c == '"' ? S::DoctypeSystemIdDq : S::DoctypeSystemIdSq;
          }
        } else if (c == '>') {
          tag.force_quirks = true;
          state = S::Data;
          emit_other();
        } else if (c == kEof) {
          tag.force_quirks = true;
          emit_other();
          emit_eof();
        } else {
          tag.force_quirks = true;
          reconsume();
          state = S::BogusDoctype;
        }
        break;
      }
      case S::DoctypePublicIdDq:
      case S::DoctypePublicIdSq:
      case S::DoctypeSystemIdDq:
      case S::DoctypeSystemIdSq: {
        const bool public_id = state == S::DoctypePublicIdDq || state == S::DoctypePublicIdSq;
        const char quote =
            state == S::DoctypePublicIdDq || state == S::DoctypeSystemIdDq ? '"' : '\'';
        std::string& id = public_id ? tag.public_id : tag.system_id;
        if (c == quote) {
          state = public_id ? S::AfterDoctypePublicId : S::AfterDoctypeSystemId;
        } else if (c == 0) {
          id.append(kReplacement);
        } else if (c == '>') {
          tag.force_quirks = true;
          state = S::Data;
          emit_other();
        } else if (c == kEof) {
          tag.force_quirks = true;
          emit_other();
          emit_eof();
        } else {
          id.push_back(static_cast<char>(c));
        }
        break;
      }
      case S::AfterDoctypePublicId:
      case S::BetweenDoctypePublicAndSystemIds:
        if (is_space(c)) {
          if (state == S::AfterDoctypePublicId) state = S::BetweenDoctypePublicAndSystemIds;
        } else if (c == '>') {
          state = S::Data;
          emit_other();
        } else if (c == '"' || c == '\'') {
          tag.has_system_id = true;
          tag.system_id.clear();
          state = c == '"' ? S::DoctypeSystemIdDq : S::DoctypeSystemIdSq;
        } else if (c == kEof) {
          tag.force_quirks = true;
          emit_other();
          emit_eof();
        } else {
          tag.force_quirks = true;
          reconsume();
          state = S::BogusDoctype;
        }
        break;
      case S::AfterDoctypeSystemId:
        if (is_space(c)) {
        } else if (c == '>') {
          state = S::Data;
          emit_other();
        } else if (c == kEof) {
          tag.force_quirks = true;
          emit_other();
          emit_eof();
        } else {
          reconsume();
          state = S::BogusDoctype;
        }
        break;
      case S::BogusDoctype:
        if (c == '>') {
          state = S::Data;
          emit_other();
        } else if (c == kEof) {
          emit_other();
          emit_eof();
        }
        break;
      case S::CdataSection:
        if (c == ']') {
          state = S::CdataSectionBracket;
        } else if (c == kEof) {
          emit_eof();
        } else {
          emit_char(static_cast<char>(c));
        }
        break;
      case S::CdataSectionBracket:
        if (c == ']') {
          state = S::CdataSectionEnd;
        } else {
          reconsume();
          emit_char(']');
          state = S::CdataSection;
        }
        break;
      case S::CdataSectionEnd:
        if (c == ']') {
          emit_char(']');
        } else if (c == '>') {
          state = S::Data;
        } else {
          reconsume();
          emit_text("]]");
          state = S::CdataSection;
        }
        break;
      default:
        step_reference(c);
        break;
    }
  }
}

Tokenizer::Tokenizer(std::string_view input) {
  if (input.find('\r') == std::string_view::npos) {
    text_ = input;
    return;
  }
  normalised_.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r') {
      normalised_.push_back('\n');
      if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
    } else {
      normalised_.push_back(input[i]);
    }
  }
  text_ = normalised_;
}

Tokenizer::~Tokenizer() = default;

void Tokenizer::set_state(TokenizerState state) noexcept {
  if (impl_) {
    impl_->state = from_public(state);
  } else {
    initial_ = state;
  }
}

void Tokenizer::run(TokenSink& sink) {
  impl_ = std::make_unique<Impl>(*this, text_, sink);
  impl_->state = from_public(initial_);
  impl_->run();
  impl_.reset();
}

}  // namespace vantrel::scan::html
