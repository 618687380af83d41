#include "vantrel/mail/export/content_lines.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "export/text_units.hpp"

namespace vantrel::mail {

namespace {

using Malformed = std::unexpected<ContentError>;

// Per byte of `word`, its high bit set where the byte equals `c`: exact for the lowest such
// byte (a borrow can only mark bytes above a true match), which is all the search reads.
static_assert(std::endian::native == std::endian::little, "the lowest byte is the first");
inline std::uint64_t bytes_equal(std::uint64_t word, char c) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  const std::uint64_t x = word ^ (kOnes * static_cast<std::uint8_t>(c));
  return (x - kOnes) & ~x & (kOnes << 7);
}

// The first position at or after `from` holding one of the delimiters, or npos: eight bytes a
// step while eight remain (the fields between delimiters are mostly 5 to 30 bytes), then byte
// by byte.
template <char... Delims>
std::size_t find_any(std::string_view t, std::size_t from) noexcept {
  std::size_t i = from;
  for (; i + 8 <= t.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, t.data() + i, 8);
    if (const std::uint64_t hit = (bytes_equal(word, Delims) | ...); hit != 0) {
      return i + static_cast<std::size_t>(__builtin_ctzll(hit)) / 8;
    }
  }
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (((c == Delims) || ...)) return i;
  }
  return std::string_view::npos;
}

// Per byte of `word`, its high bit set where the byte is below 0x20 or from 0x80 on: exact for
// the lowest such byte, as above.
inline std::uint64_t bytes_control_or_wide(std::uint64_t word) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  return (word | ((word - kOnes * 0x20) & ~word)) & (kOnes << 7);
}

// The end of the run of bytes from `i` that `classes` keeps as they are: eight bytes a step while
// none is a control, U+007F, a byte from 0x80 or one of `Special` (the bytes the table escapes
// or drops besides those), then byte by byte from the first that may not be kept.
template <char... Special>
std::size_t kept_run(std::string_view t, std::size_t i, const std::uint8_t* classes) noexcept {
  const std::size_t n = t.size();
  for (;;) {
    for (; i + 8 <= n; i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, t.data() + i, 8);
      const std::uint64_t hit = bytes_control_or_wide(word) | bytes_equal(word, '\x7F') |
                                (bytes_equal(word, Special) | ... | 0);
      if (hit != 0) {
        i += static_cast<std::size_t>(__builtin_ctzll(hit)) / 8;
        break;
      }
    }
    if (i + 8 > n) {
      while (i < n && classes[static_cast<std::uint8_t>(t[i])] == 0) ++i;
      return i;
    }
    // A byte the word test stops at that the table keeps (the tab of a TEXT value).
    if (classes[static_cast<std::uint8_t>(t[i])] != 0) return i;
    ++i;
  }
}

// The controls TEXT values drop: all but the tab.
bool dropped_control(UChar32 c) noexcept { return c != '\t' && text_units::is_control(c); }

}  // namespace

namespace {

// Per byte: its upper-case form when it may stand in a name (letters, digits, '-'), else 0.
constexpr std::array<char, 256> kNameUpper = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= 'a' && c <= 'z') {
      t[c] = static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      t[c] = static_cast<char>(c);
    }
  }
  return t;
}();

// The name upper-cased into `out`, or false when it is not a name (1 to 64 letters, digits and
// '-'): one pass checks and copies, and a name fits the string's own buffer. The loops run over
// the source's own length, not the count the operation is handed: libstdc++ 12 hands it the
// grown buffer's capacity (30 for a name of 16 bytes), and the copy read past the name.
bool upper_name(std::string& out, std::string_view name) {
  if (name.empty() || name.size() > kContentNameMax) return false;
  bool ok = true;
  out.resize_and_overwrite(name.size(), [&](char* o, std::size_t) {
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char u = kNameUpper[static_cast<std::uint8_t>(name[i])];
      ok &= u != 0;
      o[i] = u;
    }
    return name.size();
  });
  return ok;
}

// The bare parameter value upper-cased (any bytes).
void upper_copy(std::string& out, std::string_view text) {
  out.resize_and_overwrite(text.size(), [&](char* o, std::size_t) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      o[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return text.size();
  });
}

// At least the logical lines of `t`: one, and one per line feed whose next byte does not
// continue the line. Bytes are compared in blocks whose counts fit a byte, which the compiler
// turns into wide compares.
std::size_t count_line_starts(std::string_view t) noexcept {
  std::size_t total = 1;
  const std::size_t last = t.empty() ? 0 : t.size() - 1;  // a feed at the end starts nothing
  for (std::size_t i = 0; i < last;) {
    const std::size_t n = std::min<std::size_t>(last - i, 255);
    std::uint8_t block = 0;
    for (std::size_t k = i; k < i + n; ++k) {
      const char next = t[k + 1];
      const int starts = static_cast<int>(t[k] == '\n') & static_cast<int>(next != ' ') &
                         static_cast<int>(next != '\t');
      block = static_cast<std::uint8_t>(block + starts);
    }
    total += block;
    i += n;
  }
  return total;
}

// Parses `line` into `out` (a fresh line, or one a failed parse left); false when malformed.
bool parse_line_into(std::string_view line, ContentLine& out) {
  std::size_t pos = find_any<':', ';'>(line, 0);
  if (pos == std::string_view::npos) return false;
  std::string_view name = line.substr(0, pos);
  if (name.find('.') != std::string_view::npos) {
    if (name.back() == '.') name.remove_suffix(1);
    name = name.substr(name.rfind('.') + 1);
  }
  if (!upper_name(out.name, name)) return false;

  while (true) {
    if (line[pos] == ':') {
      out.value = std::string(line.substr(pos + 1));  // a fresh string: built, not replaced
      return true;
    }
    if (out.params.size() == kContentParamsMax) return false;
    const std::size_t start = pos + 1;
    const std::size_t q = find_any<':', ';', '='>(line, start);
    if (q == std::string_view::npos) return false;
    if (out.params.empty()) out.params.reserve(4);
    if (line[q] != '=') {
      ContentParam& bare = out.params.emplace_back();
      bare.name = "TYPE";
      upper_copy(bare.values.emplace_back(), line.substr(start, q - start));
      pos = q;
      continue;
    }
    ContentParam& param = out.params.emplace_back();
    if (!upper_name(param.name, line.substr(start, q - start))) return false;
    std::size_t i = q + 1;
    while (true) {
      if (param.values.size() == kContentParamValuesMax) return false;
      if (i < line.size() && line[i] == '"') {
        const std::size_t close = line.find('"', i + 1);
        if (close == std::string_view::npos) return false;
        param.values.emplace_back(line.substr(i + 1, close - i - 1));
        i = close + 1;
        if (i >= line.size() || (line[i] != ',' && line[i] != ':' && line[i] != ';')) {
          return false;
        }
      } else {
        const std::size_t end = find_any<',', ':', ';'>(line, i);
        if (end == std::string_view::npos) return false;
        param.values.emplace_back(line.substr(i, end - i));
        i = end;
      }
      if (line[i] != ',') break;
      ++i;
    }
    pos = i;
  }
}

}  // namespace

std::expected<ContentLine, ContentError> parse_content_line(std::string_view line) {
  ContentLine out;
  if (!parse_line_into(line, out)) return std::unexpected(ContentError::Malformed);
  return out;
}

std::expected<std::vector<ContentLine>, ContentError> read_content_lines(std::string_view text) {
  if (text.size() > kContentTextMaxBytes) return std::unexpected(ContentError::TooLarge);
  std::vector<ContentLine> out;
  out.reserve(std::min<std::size_t>(count_line_starts(text), kContentLinesMax));
  // The logical line being collected: a view into the text while it has no continuation, the
  // unfolded copy in `folded` once it has one. It is parsed when the next line starts.
  std::string_view current;
  std::string folded;
  bool has_current = false;
  bool is_folded = false;
  std::size_t count = 0;
  // A line that does not parse makes the read Malformed, but only once the whole text is split:
  // the limits and the continuation rule of the split come first.
  bool malformed = false;
  const auto flush = [&] {
    if (!has_current || malformed) return;
    // Parsed in place: no move of the line's strings into the list.
    if (!parse_line_into(is_folded ? std::string_view(folded) : current, out.emplace_back())) {
      out.pop_back();
      malformed = true;
    }
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (piece.empty()) continue;
    if (piece.front() == ' ' || piece.front() == '\t') {
      if (!has_current) {
        if (!text_units::is_blank(piece.substr(1))) {
          return std::unexpected(ContentError::Malformed);
        }
      } else {
        if (!is_folded) {
          folded.assign(current);
          is_folded = true;
        }
        folded.append(piece.substr(1));
      }
      continue;
    }
    if (count == kContentLinesMax) return std::unexpected(ContentError::TooLarge);
    ++count;
    flush();
    current = piece;
    has_current = true;
    is_folded = false;
  }
  flush();
  if (malformed) return std::unexpected(ContentError::Malformed);
  return out;
}

std::optional<std::string_view> first_param_value(const ContentLine& line, std::string_view name) {
  for (const ContentParam& p : line.params) {
    if (p.name == name && !p.values.empty()) return std::string_view(p.values.front());
  }
  return std::nullopt;
}

std::string unescape_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    if (value[i] == '\\') {
      if (i + 1 >= value.size()) break;
      if (value[i + 1] == 'n' || value[i + 1] == 'N') {
        out.push_back('\n');
        i += 2;
        continue;
      }
      std::size_t j = i + 1;
      text_units::next_point(value, j);
      out.append(value.substr(i + 1, j - i - 1));
      i = j;
      continue;
    }
    const std::size_t begin = i;
    const UChar32 c = text_units::next_point(value, i);
    if (dropped_control(c)) continue;
    out.append(value.substr(begin, i - begin));
  }
  return out;
}

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  ContentLineWriter(out, ContentLineWriter::kUnfolded).put_text(text);
  return out;
}

std::string ical_param_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  ContentLineWriter(out, ContentLineWriter::kUnfolded).put_param_text(text);
  return out;
}

std::string quote_param_value(std::string_view text) {
  std::string out = ical_param_text(text);
  if (out.find_first_of(",:;") != std::string::npos) return "\"" + out + "\"";
  return out;
}

namespace {

// What the one-pass writer does with each byte of a text: an ASCII byte is kept, dropped or
// written after a backslash ('n' for a line feed); a byte from 0x80 begins a character of
// several octets (or a malformed byte), kept whole unless it is one of U+0080 to U+009F.
enum ByteClass : std::uint8_t { kKeep = 0, kDrop = 1, kEscape = 2, kWide = 3 };
using ByteClasses = std::array<std::uint8_t, 256>;

constexpr ByteClasses byte_classes(bool drop_tab, std::string_view dropped,
                                   std::string_view escaped) {
  ByteClasses t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80) {
      t[c] = kWide;
    } else if (escaped.find(static_cast<char>(c)) != std::string_view::npos) {
      t[c] = kEscape;
    } else if ((c < 0x20 && (c != '\t' || drop_tab)) || c == 0x7F ||
               dropped.find(static_cast<char>(c)) != std::string_view::npos) {
      t[c] = kDrop;
    }
  }
  return t;
}

// TEXT values: backslash, ';', ',' and the line feed escaped, the other controls but the tab
// dropped. Parameter values: quotes and every control dropped. Bare values: every control
// dropped.
constexpr ByteClasses kTextClasses = byte_classes(false, "", "\\;,\n");
constexpr ByteClasses kParamClasses = byte_classes(true, "\"", "");
constexpr ByteClasses kBareClasses = byte_classes(true, "", "");

// The first octet of the character of the line that holds the octet at `at`: the lead byte up
// to three octets back (not before `begin`) whose sequence reaches past `at`, else `at` itself.
std::size_t character_start(std::string_view line, std::size_t begin, std::size_t at) noexcept {
  std::size_t lead = at;
  for (int back = 0; back < 3 && lead > begin && (static_cast<std::uint8_t>(line[lead]) >> 6) == 2;
       ++back)
    --lead;
  if (lead != at && text_units::sequence_length(line, lead) > at - lead) return lead;
  return at;
}

}  // namespace

void ContentLineWriter::fold_line() {
  // Where each continuation begins, found from the front: a line holds the whole characters that
  // fit its room (75 octets, then 74 after the space).
  constexpr std::size_t kInline = 8;
  std::array<std::size_t, kInline> first;
  std::vector<std::size_t> more;
  std::size_t count = 0;
  const std::string_view line(out_);
  const std::size_t end = line.size();
  std::size_t begin = start_;
  std::size_t room = fold_;
  while (end - begin > room) {
    std::size_t at = character_start(line, begin, begin + room);
    if (at == begin) at = begin + room;
    if (count < kInline) {
      first[count] = at;
    } else {
      more.push_back(at);
    }
    ++count;
    begin = at;
    room = fold_ - 1;
  }
  // Each continuation moves back by the folds before it and gets its CRLF and space, the last
  // first, so that nothing is overwritten before it has moved.
  out_.resize(end + 3 * count);
  char* d = out_.data();
  std::size_t until = end;
  for (std::size_t i = count; i-- > 0;) {
    const std::size_t from = i < kInline ? first[i] : more[i - kInline];
    const std::size_t to = from + 3 * (i + 1);
    std::memmove(d + to, d + from, until - from);
    std::memcpy(d + to - 3, "\r\n ", 3);
    until = from;
  }
}

template <char... Special>
void ContentLineWriter::put_classified(std::string_view text, const std::uint8_t* classes) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // The kept bytes, copied whole.
    const std::size_t j = kept_run<Special...>(text, i, classes);
    out_.append(p + i, j - i);
    i = j;
    if (i == n) return;
    const char c = p[i];
    switch (classes[static_cast<std::uint8_t>(c)]) {
      case kDrop:
        ++i;
        break;
      case kEscape: {
        const char escaped[2] = {'\\', c == '\n' ? 'n' : c};
        out_.append(escaped, 2);
        ++i;
        break;
      }
      default: {
        std::size_t k = i;
        const UChar32 point = text_units::next_point(text, k);
        if (!text_units::is_control(point)) out_.append(p + i, k - i);
        i = k;
      }
    }
  }
}

void ContentLineWriter::put_text(std::string_view text) {
  put_classified<'\\', ';', ','>(text, kTextClasses.data());
}

void ContentLineWriter::put_param_text(std::string_view text) {
  put_classified<'"'>(text, kParamClasses.data());
}

void ContentLineWriter::put_param(std::string_view name, std::string_view value) {
  out_ += ';';
  out_.append(name);
  out_ += '=';
  // What is dropped holds none of ",:;", so the raw text tells whether quotes are needed.
  const bool quoted = find_any<',', ':', ';'>(value, 0) != std::string_view::npos;
  if (quoted) out_ += '"';
  put_param_text(value);
  if (quoted) out_ += '"';
}

void ContentLineWriter::put_without_controls(std::string_view text) {
  put_classified<>(text, kBareClasses.data());
}

void write_content_line(std::string& out, std::string_view name,
                        const std::vector<std::pair<std::string, std::string>>& params,
                        std::string_view value) {
  ContentLineWriter line(out);
  line.put(name);
  for (const auto& [pname, pvalue] : params) {
    line.put(";");
    line.put(pname);
    line.put("=");
    line.put(pvalue);
  }
  line.put(":");
  line.put(value);
  line.end();
}

}  // namespace vantrel::mail
