#include "vantrel/proto/support/ticket_part.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <forward_list>
#include <memory>
#include <span>
#include <utility>

#include "text/text_rules.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/proto/text/hex_digit.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/proto/text/plain_bytes.hpp"

namespace vantrel::proto {

namespace {

TicketError fail(TicketErrorKind kind, std::string field = {}) {
  return TicketError{kind, std::move(field)};
}
std::unexpected<TicketError> err(TicketErrorKind kind, std::string field = {}) {
  return std::unexpected(fail(kind, std::move(field)));
}

// Unicode scalar values of a valid UTF-8 text.
std::size_t scalar_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// At most `max` scalar values and no control character. Text that is not UTF-8 fails too: it
// could not be written as JSON.
bool plain_text_ok(std::string_view s, std::size_t max) noexcept {
  // Printable ASCII, the usual case, is all three at once.
  if (plain_bytes::printable_ascii_run(s.data(), s.size()) == s.size()) return s.size() <= max;
  return is_valid_utf8(s) && scalar_count(s) <= max && !text_rules::has_control_char(s);
}
bool one_line_ok(std::string_view s, std::size_t max) noexcept {
  return plain_text_ok(s, max) && !text_rules::is_blank(s);
}
// Tab and line feed are the only control characters a comment may hold.
bool comment_ok(std::string_view s) noexcept {
  if (!is_valid_utf8(s) || scalar_count(s) > kSupportCommentMax) return false;
  std::string rest(s);
  std::replace(rest.begin(), rest.end(), '\t', ' ');
  std::replace(rest.begin(), rest.end(), '\n', ' ');
  return !text_rules::has_control_char(rest);
}

// The text with Unicode white space removed from its end only.
std::string_view trim_white_space_end(std::string_view s) noexcept {
  const std::string_view t = trim_white_space(s);
  if (t.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(t.data() + t.size() - s.data()));
}

// The position of the last line feed (memrchr: the payload line is long), or npos.
std::size_t last_line_feed(std::string_view s) noexcept {
  if (s.empty()) return std::string_view::npos;
  const void* at = memrchr(s.data(), '\n', s.size());
  return at == nullptr ? std::string_view::npos
                       : static_cast<std::size_t>(static_cast<const char*>(at) - s.data());
}

template <class E>
std::optional<E> enum_from(std::span<const std::string_view> names, std::string_view text) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// ---- writing ----

void put_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void put_member(std::string& out, std::string_view name) {
  out.push_back(out.back() == '{' ? '"' : ',');
  if (out.back() == ',') out.push_back('"');
  out += name;
  out += "\":";
}

template <class Texts>
void put_string_array(std::string& out, const Texts& items) {
  out.push_back('[');
  bool first = true;
  for (const std::string_view item : items) {
    if (!first) out.push_back(',');
    first = false;
    put_string(out, item);
  }
  out.push_back(']');
}

void put_diagnostics(std::string& out, const Diagnostics& d) {
  out.push_back('{');
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"app_version", &d.app_version}, {"os", &d.os},
      {"os_version", &d.os_version},   {"arch", &d.arch},
      {"locale", &d.locale},           {"deployment", &d.deployment}};
  for (const auto& [name, value] : texts) {
    put_member(out, name);
    put_string(out, *value);
  }
  put_member(out, "settings");
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : d.settings()) {  // kept in byte order of the keys
    if (!first) out.push_back(',');
    first = false;
    put_string(out, key);
    out.push_back(':');
    put_string(out, value);
  }
  out.push_back('}');
  put_member(out, "logs");
  put_string_array(out, d.logs());
  out.push_back('}');
}

// ---- reading: one pass over the JSON text, straight into the part ----
//
// The reader is a strict one of our own (RFC 8259: no leading byte order mark, no comments, no
// trailing commas, UTF-8 checked, the whole text one value), led by the part's shape: every name
// is one the part knows (any other, or one repeated, refuses the text), and each value is read
// where it goes. Failing to read is always `Malformed`, so the reader stops at the first fault;
// the later checks (version, ticket id, kind, values) run once the whole text has read.

enum class value_t : std::uint8_t {
  null,
  number_integer,  // negative: outside every range a part takes
  number_unsigned,
  number_float,
  string,
  other,  // true or false, which no field takes
};

// A member of the part that holds a string or a number.
struct Scalar {
  value_t type = value_t::null;
  // A string read without escapes whose bytes are all printable ASCII: it passes the character
  // checks of every text field, so only its length is left to check.
  bool printable = false;
  std::string_view text;
  std::uint64_t number = 0;
};

// The character and length check of a text field, on a string as read (`printable`: found to be
// printable ASCII by the scan).
bool text_ok(std::string_view s, bool printable, std::size_t max) noexcept {
  return printable ? s.size() <= max : plain_text_ok(s, max);
}

constexpr std::string_view kRawNames[] = {
    "v",      "ticket", "kind",    "category", "severity", "subject", "diagnostics",
    "status", "score",  "comment", "agent",    "into",     "tags"};
constexpr std::size_t kDiagnosticsField = 6;
constexpr std::size_t kTagsField = 12;
// Room made for the tags as they open: all of them.
constexpr std::size_t kFirstItems = 16;
constexpr std::string_view kDiagnosticsNames[] = {
    "app_version", "os", "os_version", "arch", "locale", "deployment", "settings", "logs"};

// Whether no two of `names` have the same length and first byte (which `name_index` relies on).
template <std::size_t N>
constexpr bool apart_by_length_and_first_byte(const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j)
      if (names[i].size() == names[j].size() && names[i][0] == names[j][0]) return false;
  return true;
}
static_assert(apart_by_length_and_first_byte(kRawNames));
static_assert(apart_by_length_and_first_byte(kDiagnosticsNames));

// The index of `name` among `names`, or N. No two names of the same length begin alike, so
// the length and the first byte leave one name to compare.
template <std::size_t N>
std::size_t name_index(const std::string_view (&names)[N], std::string_view name) noexcept {
  if (name.empty()) return N;
  for (std::size_t i = 0; i < N; ++i)
    if (names[i].size() == name.size() && names[i][0] == name[0]) return names[i] == name ? i : N;
  return N;
}

// What the reader finds: the scalar members (null ones stay absent), and whether the diagnostics
// (read into the part's opening step) and the tags came with a value, with the outcome of the
// diagnostics' value checks, taken as they are read (the outcome `diagnostics_check` gives).
struct ReadPart {
  Scalar fields[13];
  bool diagnostics = false;
  bool tags = false;
  std::expected<void, TicketError> diagnostics_checked;
};

class PartReader {
 public:
  explicit PartReader(std::string_view text) : s_(text) {}

  // The whole text as one part object; false when it does not read.
  bool read(ReadPart& out, std::optional<Diagnostics>& diagnostics,
            std::vector<std::string>& tags) {
    skip_space();
    if (!open('{')) return false;
    std::uint16_t seen = 0;
    if (!close('}')) {
      do {
        std::string_view name;
        if (!member_name(name)) return false;
        const std::size_t i = name_index(kRawNames, name);
        if (i == std::size(kRawNames) || (seen >> i & 1u) != 0) return false;
        seen = static_cast<std::uint16_t>(seen | 1u << i);
        if (at('n')) {
          if (!literal("null")) return false;
        } else if (i == kDiagnosticsField) {
          out.diagnostics = true;
          if (!diagnostics_object(diagnostics.emplace(), out.diagnostics_checked)) return false;
        } else if (i == kTagsField) {
          out.tags = true;
          if (!string_array(tags)) return false;
        } else if (!scalar(out.fields[i])) {
          return false;
        }
      } while (next('}'));
      if (failed_) return false;
    }
    skip_space();
    return pos_ == s_.size();
  }

 private:
  void skip_space() noexcept {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }
  bool at(char c) noexcept {
    skip_space();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  bool open(char c) noexcept {
    if (!at(c)) return false;
    ++pos_;
    return true;
  }
  // After an opening bracket: whether the container closes at once.
  bool close(char c) noexcept { return open(c); }
  // After a value: true on a comma (another item follows), false on the closing bracket or on
  // anything else, which marks the reader failed.
  bool next(char close_with) noexcept {
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == ',') {
      ++pos_;
      return true;
    }
    if (pos_ < s_.size() && s_[pos_] == close_with) {
      ++pos_;
    } else {
      failed_ = true;
    }
    return false;
  }
  // A member's name and its colon.
  bool member_name(std::string_view& name) {
    bool printable = false;
    if (!at('"') || !string(name, printable)) return false;
    return open(':');
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A string or a number; true and false read as `other`, containers refuse the text.
  bool scalar(Scalar& out) {
    skip_space();
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '"':
        out.type = value_t::string;
        return string(out.text, out.printable);
      case 't':
        out.type = value_t::other;
        return literal("true");
      case 'f':
        out.type = value_t::other;
        return literal("false");
      case '{':
      case '[':
        return false;
      default:
        return number(out);
    }
  }

  // The tags.
  bool string_array(std::vector<std::string>& items) {
    if (!open('[')) return false;
    if (close(']')) return true;
    items.reserve(kFirstItems);
    do {
      std::string_view text;
      bool printable = false;
      if (!at('"') || !string(text, printable)) return false;
      items.emplace_back(text);
    } while (next(']'));
    return !failed_;
  }

  // The diagnostics object into `d`, with its checks' outcome in `checked`.
  bool diagnostics_object(Diagnostics& d, std::expected<void, TicketError>& checked) {
    if (!open('{')) return false;
    std::string* const texts[] = {&d.app_version, &d.os,     &d.os_version,
                                  &d.arch,        &d.locale, &d.deployment};
    bool text_ok_at[6] = {true, true, true, true, true, true};
    bool settings_ok = true;
    bool logs_ok = true;
    std::uint8_t seen = 0;
    if (!close('}')) {
      do {
        std::string_view name;
        if (!member_name(name)) return false;
        const std::size_t i = name_index(kDiagnosticsNames, name);
        if (i == std::size(kDiagnosticsNames) || (seen >> i & 1u) != 0) return false;
        seen = static_cast<std::uint8_t>(seen | 1u << i);
        if (i < 6) {
          std::string_view text;
          bool printable = false;
          if (!at('"') || !string(text, printable)) return false;
          texts[i]->assign(text);
          text_ok_at[i] = text_ok(text, printable, kDiagnosticsTextMax);
        } else if (i == 6) {
          reserve_texts(d);
          if (!settings_object(d, settings_ok)) return false;
        } else {
          reserve_texts(d);
          if (!log_array(d, logs_ok)) return false;
        }
      } while (next('}'));
      if (failed_) return false;
    }
    if ((seen & 0x1F) != 0x1F) return false;  // the first five are required
    // The order of `diagnostics_check`: the texts, the settings, the logs.
    for (std::size_t i = 0; i < 6 && checked; ++i)
      if (!text_ok_at[i])
        checked = err(TicketErrorKind::InvalidField, std::string(kDiagnosticsNames[i]));
    if (checked && d.settings_size() > kDiagnosticsSettingsMax)
      checked = err(TicketErrorKind::TooLarge, "settings");
    if (checked && !settings_ok) checked = err(TicketErrorKind::InvalidField, "settings");
    if (checked && d.logs_size() > kDiagnosticsLogsMax)
      checked = err(TicketErrorKind::TooLarge, "logs");
    if (checked && !logs_ok) checked = err(TicketErrorKind::InvalidField, "logs");
    return true;
  }

  // Room in the record for the settings and log lines that follow, from what is left of the text:
  // no string decodes longer than it is written, a setting takes at least 6 bytes ("":"",) and a
  // line 3; and no more than the most a record can hold (4 bytes a scalar value at most).
  void reserve_texts(Diagnostics& d) {
    static constexpr std::size_t kTextsMax =
        4 * (kDiagnosticsSettingsMax * (kDiagnosticsKeyMax + kDiagnosticsTextMax) +
             kDiagnosticsLogsMax * kDiagnosticsLogMax);
    if (texts_reserved_) return;
    texts_reserved_ = true;
    const std::size_t left = s_.size() - pos_;
    d.reserve(std::min(left, kTextsMax), std::min(left / 6, kDiagnosticsSettingsMax),
              std::min(left / 3, kDiagnosticsLogsMax));
  }

  // The log lines, each one's check and-ed into `ok`.
  bool log_array(Diagnostics& d, bool& ok) {
    if (!open('[')) return false;
    if (close(']')) return true;
    do {
      std::string_view text;
      bool printable = false;
      if (!at('"') || !string(text, printable)) return false;
      ok = ok && text_ok(text, printable, kDiagnosticsLogMax);
      d.add_log(text);
    } while (next(']'));
    return !failed_;
  }

  // The settings: an object of strings, a repeated name refusing the text.
  bool settings_object(Diagnostics& d, bool& ok) {
    if (!open('{')) return false;
    if (close('}')) return true;
    do {
      std::string_view key;
      if (!member_name(key)) return false;
      std::string_view value;
      bool printable = false;
      if (!at('"') || !string(value, printable)) return false;
      ok = ok && one_line_ok(key, kDiagnosticsKeyMax) &&
           text_ok(value, printable, kDiagnosticsTextMax);
      // Written in key order, so each entry goes at the end.
      if (!d.add_setting(key, value)) return false;
    } while (next('}'));
    return !failed_;
  }

  static bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

  // The JSON number grammar; an integer without sign that fits 64 bits is kept, every other
  // number only typed.
  bool number(Scalar& out) {
    const std::size_t start = pos_;
    const bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= s_.size() || !digit(s_[pos_])) return false;
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    bool integer = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (pos_ >= s_.size() || !digit(s_[pos_])) return false;
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !digit(s_[pos_])) return false;
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    out.type = value_t::number_float;
    if (integer && negative) {
      out.type = value_t::number_integer;
    } else if (integer) {
      std::uint64_t v = 0;
      const auto r = std::from_chars(s_.data() + start, s_.data() + pos_, v);
      if (r.ec == std::errc{}) {
        out.type = value_t::number_unsigned;
        out.number = v;
      }
    }
    return true;
  }

  bool hex4(std::uint32_t& v) {
    if (s_.size() - pos_ < 4) return false;
    v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int h = hex_digit_value(s_[pos_ + i]);
      if (h < 0) return false;
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    pos_ += 4;
    return true;
  }

  static void put_code_point(std::string& out, std::uint32_t cp) {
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

  // A string at its opening quote: a view of the text, or of its decoded copy; `printable` says
  // whether it was read without escapes and held printable ASCII only.
  bool string(std::string_view& out, bool& printable) {
    ++pos_;
    const char* const data = s_.data();
    const std::size_t size = s_.size();
    const std::size_t start = pos_;
    std::string* decoded = nullptr;
    std::size_t run = pos_;
    printable = true;
    for (;;) {
      pos_ += plain_bytes::printable_plain_run(data + pos_, size - pos_);
      if (pos_ >= size) return false;
      const auto c = static_cast<unsigned char>(data[pos_]);
      if (c == '"') {
        if (decoded == nullptr) {
          out = s_.substr(start, pos_ - start);
        } else {
          decoded->append(data + run, pos_ - run);
          out = *decoded;
        }
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      printable = false;
      if (c == 0x7F) {
        ++pos_;
        continue;
      }
      if (c >= 0x80) {
        const Utf8Char ch = utf8_char_at(s_.substr(pos_));
        if (ch.len == 0) return false;
        pos_ += ch.len;
        continue;
      }
      // A backslash: the string is decoded from here on.
      if (decoded == nullptr) {
        decoded = &owned_.emplace_front(data + start, pos_ - start);
      } else {
        decoded->append(data + run, pos_ - run);
      }
      ++pos_;
      if (pos_ >= size) return false;
      const char e = data[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          decoded->push_back(e);
          break;
        case 'b':
          decoded->push_back('\b');
          break;
        case 'f':
          decoded->push_back('\f');
          break;
        case 'n':
          decoded->push_back('\n');
          break;
        case 'r':
          decoded->push_back('\r');
          break;
        case 't':
          decoded->push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo = 0;
            if (s_.substr(pos_, 2) != "\\u") return false;
            pos_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_code_point(*decoded, cp);
          break;
        }
        default:
          return false;
      }
      run = pos_;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  bool failed_ = false;  // a list that ended neither with a comma nor with its bracket
  bool texts_reserved_ = false;
  // The decoded strings, at stable addresses for the views the reader answers (a list, which
  // allocates nothing until a string has escapes).
  std::forward_list<std::string> owned_;

 public:
  // Views it answered point here and into the text: the reader outlives their use.
  PartReader(const PartReader&) = delete;
  PartReader& operator=(const PartReader&) = delete;
};

// Which of fields 4 to 13 (bits 3 to 12) each kind allows and requires.
constexpr std::uint16_t bit(std::size_t field_index) {
  return static_cast<std::uint16_t>(1u << field_index);
}
struct KindFields {
  std::uint16_t allowed;
  std::uint16_t required;
};
constexpr KindFields kKindFields[8] = {
    {static_cast<std::uint16_t>(bit(3) | bit(4) | bit(5) | bit(6)),
     static_cast<std::uint16_t>(bit(3) | bit(4) | bit(5))},  // open
    {0, 0},                                                  // message
    {bit(7), bit(7)},                                        // status
    {static_cast<std::uint16_t>(bit(8) | bit(9)), bit(8)},   // rating
    {bit(10), bit(10)},                                      // assign
    {0, 0},                                                  // note
    {bit(11), bit(11)},                                      // merge
    {bit(12), bit(12)},                                      // tags
};

}  // namespace

Diagnostics::Text Diagnostics::keep(std::string_view s) {
  const Text t{texts_.size(), s.size()};
  texts_.append(s);
  return t;
}

bool Diagnostics::add_setting(std::string_view key, std::string_view value) {
  auto at = settings_.end();
  if (!settings_.empty() && !(text(settings_.back().key) < key)) {
    at =
        std::ranges::lower_bound(settings_, key, {}, [&](const Setting& s) { return text(s.key); });
    if (text(at->key) == key) return false;
  }
  const Text k = keep(key);
  settings_.insert(at, Setting{k, keep(value)});
  return true;
}

void Diagnostics::add_log(std::string_view line) { logs_.push_back(keep(line)); }

void Diagnostics::reserve(std::size_t text_bytes, std::size_t settings, std::size_t logs) {
  texts_.reserve(text_bytes);
  settings_.reserve(settings);
  logs_.reserve(logs);
}

bool operator==(const Diagnostics& a, const Diagnostics& b) {
  return a.app_version == b.app_version && a.os == b.os && a.os_version == b.os_version &&
         a.arch == b.arch && a.locale == b.locale && a.deployment == b.deployment &&
         std::ranges::equal(a.settings(), b.settings()) && std::ranges::equal(a.logs(), b.logs());
}

std::expected<void, TicketError> diagnostics_check(const Diagnostics& d) {
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"app_version", &d.app_version}, {"os", &d.os},
      {"os_version", &d.os_version},   {"arch", &d.arch},
      {"locale", &d.locale},           {"deployment", &d.deployment}};
  for (const auto& [name, value] : texts)
    if (!plain_text_ok(*value, kDiagnosticsTextMax))
      return err(TicketErrorKind::InvalidField, std::string(name));
  if (d.settings_size() > kDiagnosticsSettingsMax)
    return err(TicketErrorKind::TooLarge, "settings");
  for (const auto& [key, value] : d.settings())
    if (!one_line_ok(key, kDiagnosticsKeyMax) || !plain_text_ok(value, kDiagnosticsTextMax))
      return err(TicketErrorKind::InvalidField, "settings");
  if (d.logs_size() > kDiagnosticsLogsMax) return err(TicketErrorKind::TooLarge, "logs");
  for (const std::string_view line : d.logs())
    if (!plain_text_ok(line, kDiagnosticsLogMax)) return err(TicketErrorKind::InvalidField, "logs");
  return {};
}

std::expected<void, TicketError> support_ticket_fields(const TicketPart& part) {
  struct Checker {
    const TicketPart& part;
    std::expected<void, TicketError> operator()(const OpenStep& s) const {
      if (!one_line_ok(s.subject, kSupportSubjectMax))
        return err(TicketErrorKind::InvalidField, "subject");
      if (s.diagnostics) return diagnostics_check(*s.diagnostics);
      return {};
    }
    std::expected<void, TicketError> operator()(const RatingStep& s) const {
      if (s.score < 1 || s.score > 5) return err(TicketErrorKind::InvalidScore);
      if (!comment_ok(s.comment)) return err(TicketErrorKind::InvalidField, "comment");
      return {};
    }
    std::expected<void, TicketError> operator()(const AssignStep& s) const {
      if (!plain_text_ok(s.agent, kSupportAgentMax))
        return err(TicketErrorKind::InvalidField, "agent");
      return {};
    }
    std::expected<void, TicketError> operator()(const MergeStep& s) const {
      if (s.into == part.ticket) return err(TicketErrorKind::Inconsistent);
      return {};
    }
    std::expected<void, TicketError> operator()(const TagsStep& s) const {
      if (s.tags.size() > kSupportTagsMax) return err(TicketErrorKind::TooLarge, "tags");
      for (std::size_t i = 0; i < s.tags.size(); ++i) {
        const std::string& t = s.tags[i];
        const bool ok = one_line_ok(t, kSupportTagMax) && t.find(',') == std::string::npos &&
                        trim_white_space(t).size() == t.size() &&
                        std::find(s.tags.begin(), s.tags.begin() + static_cast<std::ptrdiff_t>(i),
                                  t) == s.tags.begin() + static_cast<std::ptrdiff_t>(i);
        if (!ok) return err(TicketErrorKind::InvalidField, "tags");
      }
      return {};
    }
    std::expected<void, TicketError> operator()(const MessageStep&) const { return {}; }
    std::expected<void, TicketError> operator()(const StatusStep&) const { return {}; }
    std::expected<void, TicketError> operator()(const NoteStep&) const { return {}; }
  };
  return std::visit(Checker{part}, part.step);
}

std::expected<std::string, TicketError> support_part_json(const TicketPart& part) {
  if (auto c = support_ticket_fields(part); !c) return std::unexpected(c.error());
  std::string out = "{\"v\":1,\"ticket\":\"";
  out += id16_to_hex(part.ticket);
  out += "\",\"kind\":\"";
  out += support_part_kind_text(part);
  out.push_back('"');
  struct Writer {
    std::string& out;
    void operator()(const OpenStep& s) const {
      put_member(out, "category");
      put_string(out, category_name(s.category));
      put_member(out, "severity");
      put_string(out, severity_name(s.severity));
      put_member(out, "subject");
      put_string(out, s.subject);
      if (s.diagnostics) {
        put_member(out, "diagnostics");
        put_diagnostics(out, *s.diagnostics);
      }
    }
    void operator()(const StatusStep& s) const {
      put_member(out, "status");
      put_string(out, ticket_status_name(s.status));
    }
    void operator()(const RatingStep& s) const {
      put_member(out, "score");
      out += std::to_string(s.score);
      if (!s.comment.empty()) {
        put_member(out, "comment");
        put_string(out, s.comment);
      }
    }
    void operator()(const AssignStep& s) const {
      put_member(out, "agent");
      put_string(out, s.agent);
    }
    void operator()(const MergeStep& s) const {
      put_member(out, "into");
      put_string(out, id16_to_hex(s.into));
    }
    void operator()(const TagsStep& s) const {
      put_member(out, "tags");
      put_string_array(out, s.tags);
    }
    void operator()(const MessageStep&) const {}
    void operator()(const NoteStep&) const {}
  };
  std::visit(Writer{out}, part.step);
  out.push_back('}');
  return out;
}

TicketResult support_ticket_parse(std::string_view json) {
  // The part is built where it is answered: the diagnostics (of an opening part only) are read
  // into their place in it, the tags beside it.
  TicketResult out{std::in_place};
  TicketPart& part = *out;
  ReadPart read;
  std::vector<std::string> tags;
  PartReader reader(json);
  if (!reader.read(read, std::get<OpenStep>(part.step).diagnostics, tags))
    return err(TicketErrorKind::Malformed);

  const Scalar* fields[13] = {};
  for (std::size_t i = 0; i < 13; ++i)
    if (read.fields[i].type != value_t::null) fields[i] = &read.fields[i];
  const auto is = [&](std::size_t i, value_t t) {
    return fields[i] == nullptr || fields[i]->type == t;
  };
  if (fields[0] == nullptr || fields[1] == nullptr || fields[2] == nullptr)
    return err(TicketErrorKind::Malformed);
  // Types and ranges first: every one of them is a reading failure.
  if (!is(0, value_t::number_unsigned) || fields[0]->number > 0xFFFF'FFFFu)
    return err(TicketErrorKind::Malformed);
  for (std::size_t i : {1, 2, 3, 4, 5, 7, 10, 11})
    if (!is(i, value_t::string)) return err(TicketErrorKind::Malformed);
  if (!is(8, value_t::number_unsigned) || (fields[8] != nullptr && fields[8]->number > 255))
    return err(TicketErrorKind::Malformed);
  if (!is(9, value_t::string)) return err(TicketErrorKind::Malformed);
  std::optional<Category> category;
  std::optional<Severity> severity;
  std::optional<TicketStatus> status;
  if (fields[3] && !(category = enum_from<Category>(category_names(), fields[3]->text)))
    return err(TicketErrorKind::Malformed);
  if (fields[4] && !(severity = enum_from<Severity>(severity_names(), fields[4]->text)))
    return err(TicketErrorKind::Malformed);
  if (fields[7] && !(status = enum_from<TicketStatus>(ticket_status_names(), fields[7]->text)))
    return err(TicketErrorKind::Malformed);

  if (fields[0]->number != 1) return err(TicketErrorKind::UnsupportedVersion);
  const auto ticket = id16_from_hex(fields[1]->text);
  if (!ticket) return err(TicketErrorKind::InvalidTicketId);
  static constexpr std::string_view kKinds[] = {"open",   "message", "status", "rating",
                                                "assign", "note",    "merge",  "tags"};
  const auto* kind_at = std::find(std::begin(kKinds), std::end(kKinds), fields[2]->text);
  if (kind_at == std::end(kKinds)) return err(TicketErrorKind::Malformed);
  const auto kind = static_cast<std::size_t>(kind_at - std::begin(kKinds));

  std::uint16_t present = 0;
  for (std::size_t i = 3; i < 13; ++i)
    if (fields[i] != nullptr) present = static_cast<std::uint16_t>(present | bit(i));
  if (read.diagnostics) present = static_cast<std::uint16_t>(present | bit(kDiagnosticsField));
  if (read.tags) present = static_cast<std::uint16_t>(present | bit(kTagsField));
  const KindFields rule = kKindFields[kind];
  if ((present & ~rule.allowed) != 0 || (present & rule.required) != rule.required)
    return err(TicketErrorKind::Inconsistent);

  part.ticket = *ticket;
  switch (static_cast<EntryKind>(kind)) {
    case EntryKind::Open: {
      // The checks of an opening part, on its texts as read: the subject, then the diagnostics.
      if (!text_ok(fields[5]->text, fields[5]->printable, kSupportSubjectMax) ||
          text_rules::is_blank(fields[5]->text))
        return err(TicketErrorKind::InvalidField, "subject");
      if (!read.diagnostics_checked) return std::unexpected(read.diagnostics_checked.error());
      auto& open = std::get<OpenStep>(part.step);
      open.subject = fields[5]->text;
      open.severity = *severity;
      open.category = *category;
      return out;
    }
    case EntryKind::Message:
      part.step = MessageStep{};
      break;
    case EntryKind::Status:
      part.step = StatusStep{*status};
      break;
    case EntryKind::Rating:
      part.step = RatingStep{static_cast<std::uint8_t>(fields[8]->number),
                             fields[9] != nullptr ? std::string(fields[9]->text) : std::string()};
      break;
    case EntryKind::Assign:
      part.step = AssignStep{std::string(fields[10]->text)};
      break;
    case EntryKind::Note:
      part.step = NoteStep{};
      break;
    case EntryKind::Merge: {
      const auto into = id16_from_hex(fields[11]->text);
      if (!into) return err(TicketErrorKind::InvalidTicketId);
      part.step = MergeStep{*into};
      break;
    }
    case EntryKind::Tags:
      part.step = TagsStep{std::move(tags)};
      break;
  }
  if (auto c = support_ticket_fields(part); !c) return std::unexpected(c.error());
  return out;
}

std::expected<std::string, TicketError> support_part_render(const TicketPart& part) {
  auto json = support_part_json(part);
  if (!json) return std::unexpected(json.error());
  if (base64url_len(json->size()) > kSupportPayloadMax)
    return err(TicketErrorKind::TooLarge, "part");
  return base64url_encode(as_bytes(*json));
}

std::expected<std::string, TicketError> render_support_armour(std::string_view body,
                                                              const TicketPart& part) {
  auto payload = support_part_render(part);
  if (!payload) return std::unexpected(payload.error());
  const std::string_view trimmed = trim_white_space_end(body);
  std::string out;
  out.reserve(trimmed.size() + 2 + payload->size() + kSupportArmourMarker.size() + 2);
  if (!trimmed.empty()) {
    out += trimmed;
    out += "\n\n";
  }
  out += kSupportArmourMarker;
  out.push_back('\n');
  out += *payload;
  out.push_back('\n');
  return out;
}

ArmourOutcome parse_support_armour(std::string_view body) {
  std::string_view rest = body;
  if (rest.ends_with("\r\n"))
    rest.remove_suffix(2);
  else if (rest.ends_with('\n'))
    rest.remove_suffix(1);
  const std::size_t payload_lf = last_line_feed(rest);
  if (payload_lf == std::string_view::npos) return ArmourNotFound{body};
  std::string_view payload = rest.substr(payload_lf + 1);
  std::string_view before = rest.substr(0, payload_lf);
  if (before.ends_with('\r')) before.remove_suffix(1);
  const std::size_t marker_lf = last_line_feed(before);
  std::string_view marker =
      marker_lf == std::string_view::npos ? before : before.substr(marker_lf + 1);
  const std::string_view preceding =
      marker_lf == std::string_view::npos ? std::string_view() : before.substr(0, marker_lf);
  while (marker.ends_with('\r')) marker.remove_suffix(1);
  if (marker != kSupportArmourMarker) return ArmourNotFound{body};

  const std::string_view text = trim_white_space_end(preceding);
  while (payload.ends_with('\r')) payload.remove_suffix(1);
  if (payload.empty() || payload.size() > kSupportPayloadMax)
    return ArmourFound{text, err(TicketErrorKind::Malformed)};
  const auto decoded = base64url_decode(payload);
  if (!decoded) return ArmourFound{text, err(TicketErrorKind::Malformed)};
  // The part read straight into the outcome.
  return ArmourOutcome(std::in_place_type<ArmourFound>, text,
                       support_ticket_parse(std::string_view(
                           reinterpret_cast<const char*>(decoded->data()), decoded->size())));
}

std::string_view support_part_kind_text(const TicketPart& part) noexcept {
  return entry_kind_name(part.kind());
}

bool support_entry_kind_check(const TicketPart& part) noexcept {
  return is_team_entry(part.kind());
}

bool support_customer_kind(const TicketPart& part) noexcept {
  SupportEntryHead head{part.kind(), std::nullopt};
  if (const auto* s = std::get_if<StatusStep>(&part.step)) head.status = s->status;
  return is_owner_entry(head);
}

}  // namespace vantrel::proto
