/*
 * Turns URL text into one serialised string plus offsets into it. Url::parse hands the input to
 * run_parser, a state machine that walks the bytes and fills a Parts record, and UrlBuilder::build
 * then writes that record out and notes where the components end. A base URL is first taken apart
 * again by parts_of, so that the parser can copy pieces from it. Host text goes through
 * parse_host, which picks IPv6, opaque, IPv4 or domain handling and uses ICU for domains that are
 * not ASCII. The accessors at the end cut views out of the stored string by those offsets and
 * flags.
 */
#include "vantrel/proto/text/url.hpp"

#include <unicode/bytestream.h>
#include <unicode/idna.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "vantrel/proto/text/hex_digit.hpp"

namespace vantrel::proto {

namespace {

// ---------------------------------------------------------------------------------------------
// Code point classes and percent-encoding.

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Changes ASCII letters only and ignores the locale, so bytes of multi-byte UTF-8 sequences pass
// through untouched.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The percent-encode sets of the standard (every one holds the C0 controls and everything
// above U+007E).
enum class EncodeSet : std::uint8_t { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Works on single bytes. Each byte of a multi-byte UTF-8 sequence is above 0x7E and so belongs to
// every set. The larger sets call back into the smaller ones, so a change to Query also changes
// SpecialQuery, Path and Userinfo. "%" is in none of the sets, which lets escapes already in the
// input pass through without being encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      // The range from "[" to "^" covers "[", "\\", "]" and "^". Encoding ":", "/" and "@" keeps a
      // user name or password from being read as a delimiter when the serialised URL is parsed
      // again.
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// Writes upper-case hex, high half first: the two UTF-8 bytes C3 A9 come out as "%C3%A9" over two
// calls.
void percent_encode(std::string& out, char ch, EncodeSet set) {
  const auto c = static_cast<unsigned char>(ch);
  if (!in_set(c, set)) {
    out.push_back(ch);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Percent-encodes a run of input, copying the stretches that need no encoding at once.
void percent_encode_run(std::string& out, std::string_view run, EncodeSet set) {
  // "start" is the first byte not yet copied. For "a b" in the Path set, the space at index 1
  // flushes "a", appends "%20" and moves start to 2, and the final append adds "b".
  std::size_t start = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (!in_set(static_cast<unsigned char>(run[i]), set)) continue;
    out.append(run, start, i - start);
    percent_encode(out, run[i], set);
    start = i + 1;
  }
  // Flushes the tail. When the last byte was encoded, start equals the size and this appends
  // nothing.
  out.append(run, start, run.size() - start);
}

// Windows drive letters: an ASCII letter and ":" or "|" ("normalised" with ":").
bool is_drive_letter(std::string_view s, bool normalised = false) {
  // Parsing accepts "C|" as well as "C:", but a path that is already stored holds only the ":"
  // form, so callers that look at stored paths ask for the normalised test.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalised && s[1] == '|'));
}
// True when the text begins with a drive letter that stands alone or before "/", "\\", "?", "#".
bool starts_with_drive_letter(std::string_view s) {
  // The character after the letter pair matters: "C:/x" matches, while "C:x" does not and is
  // treated as an ordinary segment.
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Removes the last segment of a serialised path; a file path that is only a drive letter keeps it.
void shorten_path(std::string& path, bool file) {
  // Size 3 is a slash and a drive letter, as in "/C:". Keeping it stops ".." from climbing above
  // the drive: "/C:/a" shortens to "/C:", and shortening again changes nothing.
  if (file && path.size() == 3 && is_drive_letter(std::string_view(path).substr(1), true)) return;
  // A path such as "/a/b" becomes "/a", and "/a" becomes the empty string. An empty path has no
  // slash and stays empty.
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos) path.erase(slash);
}

// The first segment of a serialised path.
std::string_view first_segment(std::string_view path) {
  if (path.empty()) return {};
  // Skips the leading "/", so "/C:/a" gives "C:". The result is a view into the caller's path and
  // lives no longer than that text.
  path.remove_prefix(1);
  return path.substr(0, path.find('/'));
}

// Decodes one level only, in a single pass: "%2541" gives "%41". A "%" without two hex digits
// after it is copied as it stands. The result may be any bytes, including NUL or invalid UTF-8, so
// the caller has to check it.
std::string percent_decode(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex_digit(s[i + 1]) && is_hex_digit(s[i + 2])) {
      out.push_back(static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2])));
      // Skips the two digits; the loop's own increment steps past the "%".
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Schemes.

struct SchemeInfo {
  std::string_view name;
  std::uint16_t port;
};
// These are the special schemes: being found here is what makes a URL special in the parser. Port
// 0 for "file" means that it has no default port.
constexpr std::array<SchemeInfo, 6> kSchemes{
    {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", 0}}};

// Compares exactly, so the scheme must already be lower case, as the parser makes it. The pointer
// refers to the static table and stays valid.
const SchemeInfo* find_scheme(std::string_view s) {
  for (const auto& k : kSchemes) {
    if (k.name == s) return &k;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Hosts.

struct Host {
  // A default Host is an empty domain, which is how a file URL without a host name is represented.
  UrlHostKind kind = UrlHostKind::Domain;
  std::string text;  // serialised, IPv6 with brackets
  // Holds the address in network byte order. IPv4 uses the first four bytes, and the array stays
  // zero for domains and opaque hosts.
  std::array<std::uint8_t, 16> ip{};
};

// The IPv4 number parser: decimal, octal with a leading 0, hexadecimal with 0x. Values that do
// not fit 64 bits saturate (they fail every range test later).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Reached when "0x" has nothing after it, which counts as zero. A lone "0" does not get here: it
  // is too short for the octal branch and is read as decimal.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex_digit(c)) {
      d = hex_digit_value(c);
    } else if (radix == 10 && is_digit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      // A digit outside the radix makes the whole text not a number: "08" is taken as octal and
      // fails at the 8.
      return std::nullopt;
    }
    // Tests before multiplying, since unsigned overflow would wrap to a small value that could
    // pass the later range tests. Once v is at the maximum, the test holds for all further digits
    // and v stays there.
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) /
                static_cast<std::uint64_t>(radix)) {
      v = std::numeric_limits<std::uint64_t>::max();
    } else {
      v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    }
  }
  return v;
}

// The labels of a dotted text, at most `max` of them (more is reported as max + 1 labels).
struct Labels {
  // Views into the text that was split. The array has five slots, so "max" must not exceed 5.
  std::array<std::string_view, 5> items;
  std::size_t count = 0;
};
Labels split_dots(std::string_view s, std::size_t max) {
  Labels out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    // Checked before the store, so the label beyond the limit is counted but not written to the
    // array.
    if (out.count == max) {
      ++out.count;
      return out;
    }
    out.items[out.count++] =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Decides whether a host must be an IPv4 address. When it says yes and parse_ipv4 then fails, the
// host is rejected instead of being kept as a domain.
bool ends_in_a_number(std::string_view s) {
  // The last label, or the one before it when the text ends in ".".
  if (s.empty()) return false;
  std::string_view rest = s;
  if (rest.ends_with('.')) rest.remove_suffix(1);
  const std::size_t dot = rest.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four numbers, where the last one fills all the bytes that remain. "192.168.257"
// has three parts: 257 is 0x0101 and fills two bytes, which gives 192.168.1.1. In the same way
// "0x7f.1" gives 127.0.0.1.
std::optional<Host> parse_ipv4(std::string_view s) {
  // Room for five labels, because four numbers may be followed by a single trailing dot, whose
  // empty label is dropped below.
  Labels parts = split_dots(s, 5);
  if (parts.count > 5) return std::nullopt;
  if (parts.count > 1 && parts.items[parts.count - 1].empty()) --parts.count;
  if (parts.count > 4) return std::nullopt;
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < parts.count; ++i) {
    auto n = parse_ipv4_number(parts.items[i]);
    if (!n) return std::nullopt;
    numbers[i] = *n;
  }
  const std::size_t count = parts.count;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With "count" parts the last has 5 - count bytes to fill: one part allows values below 2^32,
  // and four parts allow values below 256. A saturated number fails this test too.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return std::nullopt;
  std::uint64_t v = numbers[count - 1];
  // Part i goes to byte i counted from the top. The ranges checked above keep these bytes apart
  // from the ones the last part fills, so the sum carries nothing over.
  for (std::size_t i = 0; i + 1 < count; ++i) v += numbers[i] << (8 * (3 - i));
  Host h;
  h.kind = UrlHostKind::Ipv4;
  for (int i = 0; i < 4; ++i)
    h.ip[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  h.text = std::to_string(h.ip[0]) + "." + std::to_string(h.ip[1]) + "." + std::to_string(h.ip[2]) +
           "." + std::to_string(h.ip[3]);
  return h;
}

// Takes the text between the brackets. "piece" is the index of the 16-bit piece to be filled next,
// and "compress" records the index just after a "::", if there was one. The pieces are first
// stored from the left and moved into place once the end is known.
std::optional<Host> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // The end of input reads as -1, which no byte can equal, so a NUL in the text is not mistaken
  // for the end.
  const auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : -1;
  };
  // A leading colon is valid only as part of "::". Both colons are consumed here, because the loop
  // expects one colon of the pair to have been taken already.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave it open how many zero pieces each one stands for.
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && is_hex_digit(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_digit_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    // The digits just read were the first decimal number of an embedded IPv4 address, not a hex
    // piece, so the position goes back over them and they are read again as decimal.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      // The dotted form fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          const int n = at(p) - '0';
          if (v4 == -1) {
            v4 = n;
          } else if (v4 == 0) {
            return std::nullopt;
          } else {
            v4 = v4 * 10 + n;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share one piece: 1 and then 2 make 0x0102. The piece index moves on after
        // the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", is an error. For "1::" the second colon is still
      // ahead at this point and the loop handles it as the compression.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces written after "::" to the right end and leaves zeros in the gap. For "::1",
  // compress is 1 and piece is 2, so one swap exchanges address[1] with address[7]. For "1::"
  // there is nothing to move.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  Host h;
  h.kind = UrlHostKind::Ipv6;
  for (std::size_t i = 0; i < 8; ++i) {
    h.ip[2 * i] = static_cast<std::uint8_t>(address[i] >> 8);
    h.ip[2 * i + 1] = static_cast<std::uint8_t>(address[i]);
  }
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_len = 1;
  // Zero runs are compared with a strict "greater than", so the first of two equal runs wins, and
  // a single zero piece does not beat the starting length of 1. best_start stays at 8, which
  // matches no piece, when there is no such run.
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string t = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The piece before has already written its ":", so one more completes the "::". Only at
      // index 0 do both have to be written here. 2001:db8:0:0:1:0:0:1 comes out as
      // "[2001:db8::1:0:0:1]".
      t += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool lead = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (address[i] >> shift) & 15;
      // Drops leading zero digits but keeps the last digit, so a zero piece outside the run is
      // written as "0".
      if (lead && d == 0 && shift != 0) continue;
      lead = false;
      t.push_back(kHex[d]);
    }
    if (i != 7) t.push_back(':');
  }
  t.push_back(']');
  h.text = std::move(t);
  return h;
}

// Both instances are built on the first call, whichever is asked for, and are kept by function
// statics. The caller must not delete the pointer, and it must expect null when ICU could not
// create the instance.
const icu::IDNA* uts46(bool strict) {
  static const auto make = [](bool s) -> std::unique_ptr<icu::IDNA> {
    UErrorCode status = U_ZERO_ERROR;
    std::uint32_t options = UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ;
    if (s) options |= UIDNA_USE_STD3_RULES;
    std::unique_ptr<icu::IDNA> idna(icu::IDNA::createUTS46Instance(options, status));
    if (U_FAILURE(status)) return nullptr;
    return idna;
  };
  static const std::unique_ptr<icu::IDNA> lenient = make(false);
  static const std::unique_ptr<icu::IDNA> strict_one = make(true);
  return strict ? strict_one.get() : lenient.get();
}

// Used directly for opaque hosts, which may contain "%"; the domain set below refuses it.
bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// The domain set adds the other C0 controls, "%" and U+007F.
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x20 || c == '%' || c == 0x7F;
}

// The order of the tests matters: brackets mean IPv6 for special and other URLs alike, an opaque
// host is encoded but not interpreted, and the remaining input goes through decoding, domain
// conversion and the IPv4 test.
std::optional<Host> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    Host h;
    h.kind = UrlHostKind::Opaque;
    for (char c : input) {
      if (forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
      percent_encode(h.text, c, EncodeSet::C0);
    }
    return h;
  }
  // Decoding comes before the conversion and the code point test, so escapes cannot hide a
  // delimiter: "a%2Fb" decodes to "a/b" and is refused for its "/".
  const std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain, false);
  if (!ascii) return std::nullopt;
  for (char c : *ascii) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // Runs on the converted text, so digits that the conversion maps to ASCII are also seen as an
  // IPv4 address.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  Host h;
  h.text = std::move(*ascii);
  return h;
}

// ---------------------------------------------------------------------------------------------
// The parser's record before serialisation.

struct Parts {
  std::string scheme;
  // Picks the delimiters and encode sets: only in special URLs does a backslash act as a slash.
  bool special = true;
  std::uint16_t default_port = 0;
  bool has_host = false;     // a URL without an authority has a null host
  bool opaque_path = false;  // a non-special URL whose path does not begin with "/"
  std::string username;
  std::string password;
  Host host;
  // Unset both when no port was written and when a special URL names its default port.
  std::optional<std::uint16_t> port;
  std::string path;  // serialised: each segment behind a "/"
  // An unset value means there was no "?", while an empty string means "?" with nothing after it.
  // The two serialise differently, and the fragment follows the same rule.
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Dots may also be written as "%2e" or "%2E". Encoding leaves such escapes alone, so they still
// have to be recognised in the encoded segment.
bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e');
}
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  // Consumes one dot in either spelling and moves i past it. Two matches that end exactly at the
  // end of the text cover "..", ".%2e", "%2e." and "%2e%2e".
  auto dot_at = [&](std::size_t& i) {
    if (i < s.size() && s[i] == '.') {
      ++i;
      return true;
    }
    if (i + 3 <= s.size() && s[i] == '%' && s[i + 1] == '2' && lower(s[i + 2]) == 'e') {
      i += 3;
      return true;
    }
    return false;
  };
  std::size_t i = 0;
  return dot_at(i) && dot_at(i) && i == s.size();
}

// The state says how the next byte is read. Many states choose a successor and step back one
// position, so that the successor sees the same byte again.
enum class State : std::uint8_t {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  File,
  FileSlash,
  FileHost,
  Relative,
  RelativeSlash,
  Authority,
  Host,
  Port,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

using StopSet = std::array<bool, 256>;
// Builds a 256-entry lookup table at compile time, so that scanning a run costs one array read per
// byte.
constexpr StopSet stop_set(std::string_view chars) {
  StopSet s{};
  for (char c : chars) s[static_cast<unsigned char>(c)] = true;
  return s;
}
// Holds the backslash even though it ends the authority only in special URLs. In other URLs the
// state falls through to take_run, which takes the byte at its start regardless, so the scan still
// moves forward.
constexpr StopSet kAuthorityStops = stop_set("@/?#\\");
constexpr StopSet kHostStops = stop_set(":/?#\\[]");
constexpr StopSet kPathStops = stop_set("/\\?#");
constexpr StopSet kNonSpecialPathStops = stop_set("/?#");
constexpr StopSet kQueryStops = stop_set("#");

// The input after leading and trailing C0 controls and spaces are removed, and every tab and
// newline dropped.
std::string prepare_input(std::string_view in) {
  std::size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  const std::string_view kept = in.substr(b, e - b);
  const auto tab_or_newline = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
  if (std::none_of(kept.begin(), kept.end(), tab_or_newline)) return std::string(kept);
  std::string out;
  out.reserve(kept.size());
  for (char c : kept) {
    if (!tab_or_newline(c)) out.push_back(c);
  }
  return out;
}

// Returns the parsed record, or Invalid at the first failure. "base" may be null, in which case
// text without a scheme is refused. The position p is signed, because states step back and may
// leave it at -1 before the loop increments it.
std::expected<Parts, UrlError> run_parser(std::string_view raw, const Parts* base) {
  if (!is_valid_utf8(raw)) return std::unexpected(UrlError::Invalid);
  const std::string input = prepare_input(raw);
  const std::size_t n = input.size();
  // The end of input reads as -1. It is handled like a code point, so states can finish their
  // component there.
  const auto c_at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(n)
               ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)])
               : -1;
  };

  // Where the run of code points that starts at `p` ends: at the first of `stops` after it (the
  // code point at `p` always belongs to the run).
  const auto run_end = [&](std::ptrdiff_t p, const StopSet& stops) {
    std::size_t i = static_cast<std::size_t>(p) + 1;
    while (i < n && !stops[static_cast<unsigned char>(input[i])]) ++i;
    return i;
  };
  // Appends that run to `out`; returns the position of its last code point.
  const auto take_run = [&](std::string& out, std::ptrdiff_t p, const StopSet& stops) {
    const std::size_t stop = run_end(p, stops);
    out.append(input, static_cast<std::size_t>(p), stop - static_cast<std::size_t>(p));
    return static_cast<std::ptrdiff_t>(stop) - 1;
  };

  Parts url;
  State state = State::SchemeStart;
  std::string buffer;
  // at_sign_seen and password_token_seen belong to the Authority state and inside_brackets to the
  // Host state. They sit outside the loop because they must last over several passes.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // An empty query or fragment, then its state.
  const auto begin_query = [&] {
    url.query = std::string();
    state = State::Query;
  };
  // Also replaces a fragment or query state left open: the text after "#" is collected by the
  // Fragment state up to the end of input.
  const auto begin_fragment = [&] {
    url.fragment = std::string();
    state = State::Fragment;
  };
  // Reads through "base", so it may run only in the relative states, which are entered after base
  // was found to be non-null.
  const auto copy_authority = [&] {
    url.username = base->username;
    url.password = base->password;
    url.has_host = base->has_host;
    url.host = base->host;
    url.port = base->port;
  };

  // There is no end condition here, since the pass with c == -1 must still run: it may have to
  // finish a host, path or query. A state that steps back at the end gets one more pass for its
  // successor, and the test at the bottom ends the loop.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = c_at(p);
    switch (state) {
      case State::SchemeStart:
        if (c != -1 && is_alpha(static_cast<char>(c))) {
          buffer.push_back(lower(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          p = -1;  // start again at the first code point
        }
        break;

      case State::Scheme:
        if (c != -1 && (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) ||
                        c == '+' || c == '-' || c == '.')) {
          buffer.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          const SchemeInfo* info = find_scheme(buffer);
          url.special = info != nullptr;
          url.default_port = info != nullptr ? info->port : 0;
          url.scheme = std::move(buffer);
          // A moved-from string has unspecified contents, and later states append to this buffer.
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special && base != nullptr && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special) {
            state = State::SpecialAuthoritySlashes;
          } else if (c_at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          // What looked like a scheme was ordinary text, such as "a/b". Nothing has been stored in
          // url yet, so the input can be read again from the start as a relative reference.
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;

      case State::NoScheme:
        // A base with an opaque path, such as "mailto:x", has no hierarchy to resolve against. It
        // accepts nothing but a fragment.
        if (base == nullptr || (base->opaque_path && c != '#'))
          return std::unexpected(UrlError::Invalid);
        if (base->opaque_path) {
          url.scheme = base->scheme;
          url.special = base->special;
          url.opaque_path = true;
          url.path = base->path;
          url.query = base->query;
          begin_fragment();
        } else {
          state = base->scheme == "file" ? State::File : State::Relative;
          --p;
        }
        break;

      case State::File:
        url.scheme = "file";
        url.special = true;
        url.has_host = true;
        url.host = Host{};
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            begin_query();
          } else if (c == '#') {
            begin_fragment();
          } else if (c != -1) {
            // The reference has a path of its own, so the query copied from the base must go. When
            // the reference is empty the copied query stays.
            url.query.reset();
            if (!starts_with_drive_letter(
                    std::string_view(input).substr(static_cast<std::size_t>(p)))) {
              shorten_path(url.path, true);
            } else {
              url.path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            const std::string_view first = first_segment(base->path);
            if (!starts_with_drive_letter(
                    std::string_view(input).substr(static_cast<std::size_t>(p))) &&
                is_drive_letter(first, true)) {
              url.path.push_back('/');
              url.path += first;
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer)) {
            state = State::Path;  // the buffer becomes the path's first segment
          } else if (buffer.empty()) {
            url.host = Host{};
            state = State::PathStart;
          } else {
            auto h = parse_host(buffer, false);
            if (!h) return std::unexpected(UrlError::Invalid);
            if (h->kind == UrlHostKind::Domain && h->text == "localhost") h->text.clear();
            url.host = std::move(*h);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && c_at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && c_at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      // Resolves against the base. An empty reference yields the base without its fragment, "?"
      // and "#" replace only what follows them, and other text replaces the last path segment: "c"
      // against "/a/b" gives "/a/c".
      case State::Relative:
        url.scheme = base->scheme;
        url.special = base->special;
        url.default_port = base->default_port;
        if (c == '/' || (url.special && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority();
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            begin_query();
          } else if (c == '#') {
            begin_fragment();
          } else if (c != -1) {
            url.query.reset();
            shorten_path(url.path, false);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (url.special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority();
          state = State::Path;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // The "@" seen earlier was not the last one, so it belongs to the credentials and is put
          // back in encoded form. For "a@b@host" the user name becomes "a%40b".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            // Only the first ":" separates user name and password. Later ones are encoded as "%3A"
            // into the password.
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username, ch,
                           EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url.special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::unexpected(UrlError::Invalid);
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          p = take_run(buffer, p, kAuthorityStops);
        }
        break;

      case State::Host:
        // A colon inside brackets belongs to an IPv6 address and is collected; elsewhere it starts
        // the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected(UrlError::Invalid);
          auto h = parse_host(buffer, !url.special);
          if (!h) return std::unexpected(UrlError::Invalid);
          url.host = std::move(*h);
          url.has_host = true;
          buffer.clear();
          state = State::Port;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url.special && c == '\\')) {
          --p;
          if (url.special && buffer.empty()) return std::unexpected(UrlError::Invalid);
          auto h = parse_host(buffer, !url.special);
          if (!h) return std::unexpected(UrlError::Invalid);
          url.host = std::move(*h);
          url.has_host = true;
          buffer.clear();
          state = State::PathStart;
        } else if (c == '[' || c == ']') {
          inside_brackets = c == '[';
          buffer.push_back(static_cast<char>(c));
        } else {
          p = take_run(buffer, p, kHostStops);
        }
        break;

      case State::Port:
        if (c != -1 && is_digit(static_cast<char>(c))) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url.special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checked after each digit, so the 32-bit value cannot overflow however long the
              // text is. Leading zeros are harmless: "0080" is 80.
              if (port > 65535) return std::unexpected(UrlError::Invalid);
            }
            if (url.special && port == url.default_port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::unexpected(UrlError::Invalid);
        }
        break;

      case State::PathStart:
        if (url.special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          begin_query();
        } else if (c == '#') {
          begin_fragment();
        } else if (c != -1) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == -1 || c == '/' || (url.special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (url.special && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(url.path, url.scheme == "file");
            // A dot segment at the end of the path leaves a trailing slash: "/a/b/.." becomes
            // "/a/", while "/a/b/../c" becomes "/a/c" because the next segment brings its own
            // slash.
            if (!slash) url.path.push_back('/');
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.push_back('/');
          } else {
            // Stores the first segment "C|" as "C:", the form that the later drive letter tests
            // look for. "|" is not in the Path set, so it reaches this point unencoded.
            if (url.scheme == "file" && url.path.empty() && is_drive_letter(buffer))
              buffer[1] = ':';
            url.path.push_back('/');
            url.path += buffer;
          }
          buffer.clear();
          if (c == '?') {
            begin_query();
          } else if (c == '#') {
            begin_fragment();
          }
        } else {
          const std::size_t stop = run_end(p, url.special ? kPathStops : kNonSpecialPathStops);
          // The buffer receives encoded text, so the dot and drive letter tests above work on the
          // encoded segment.
          percent_encode_run(buffer,
                             std::string_view(input).substr(static_cast<std::size_t>(p),
                                                            stop - static_cast<std::size_t>(p)),
                             EncodeSet::Path);
          p = static_cast<std::ptrdiff_t>(stop) - 1;
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          begin_query();
        } else if (c == '#') {
          begin_fragment();
        } else if (c == ' ') {
          // A space before a query or fragment is escaped, so the text reads back the same.
          const int next = c_at(p + 1);
          url.path += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != -1) {
          percent_encode(url.path, static_cast<char>(c), EncodeSet::C0);
        }
        break;

      case State::Query:
        if (c == '#' || c == -1) {
          // The raw query is collected first and encoded in one go at its end. Special URLs also
          // encode the apostrophe.
          percent_encode_run(*url.query, buffer,
                             url.special ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            begin_fragment();
          }
        } else {
          p = take_run(buffer, p, kQueryStops);
        }
        break;

      case State::Fragment:
        if (c != -1) {
          percent_encode_run(*url.fragment,
                             std::string_view(input).substr(static_cast<std::size_t>(p)),
                             EncodeSet::Fragment);
          // A fragment runs to the end of input, and a further "#" is part of it. This places p on
          // the last byte, so the next pass sees the end and stops the loop.
          p = static_cast<std::ptrdiff_t>(n) - 1;
        }
        break;
    }
    // A run that saw the end of input without stepping back ends the parse.
    if (p >= static_cast<std::ptrdiff_t>(n)) break;
  }
  return url;
}

}  // namespace

namespace {

// One UTS 46 conversion of the valid UTF-8 `domain`, to ASCII or to Unicode: none on an error the
// processing keeps. CheckHyphens is off, and VerifyDnsLength (with empty labels) applies only
// when strict.
std::optional<std::string> uts46_convert(std::string_view domain, bool be_strict, bool to_ascii) {
  const icu::IDNA* idna = uts46(be_strict);
  if (idna == nullptr) return std::nullopt;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  icu::IDNAInfo info;
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece in(domain.data(), static_cast<std::int32_t>(domain.size()));
  if (to_ascii) {
    idna->nameToASCII_UTF8(in, sink, info, status);
  } else {
    idna->nameToUnicodeUTF8(in, sink, info, status);
  }
  // "status" reports a failure of the call itself, while problems in the domain are collected as
  // bits in "info". Both have to be looked at.
  if (U_FAILURE(status)) return std::nullopt;
  std::uint32_t errors = info.getErrors();
  // Clears the bits for hyphens at the start or end of a label and in its third and fourth
  // positions, so such names are accepted in strict mode as well.
  errors &= ~static_cast<std::uint32_t>(UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                        UIDNA_ERROR_HYPHEN_3_4);
  if (!be_strict) {
    errors &= ~static_cast<std::uint32_t>(UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                          UIDNA_ERROR_DOMAIN_NAME_TOO_LONG);
  }
  // The text can become empty without an error bit left over, for example when a domain of nothing
  // but soft hyphens is mapped away.
  if (errors != 0 || out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// Returns none for an empty or unacceptable domain. The strict form sends ASCII input through ICU
// too, and so applies the checks that the shortcut below skips.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // An ASCII domain is only lower-cased: punycode labels are kept as written, not validated.
  if (!be_strict && ascii) {
    std::string out(domain);
    for (char& c : out) c = lower(c);
    if (out.empty()) return std::nullopt;
    return out;
  }
  // parse_host passes percent-decoded bytes, which may be invalid UTF-8 even though the URL text
  // itself was checked.
  if (!is_valid_utf8(domain)) return std::nullopt;
  return uts46_convert(domain, be_strict, true);
}

// The same processing as domain_to_ascii when not strict.
std::optional<std::string> domain_to_unicode(std::string_view domain) {
  if (domain.empty() || !is_valid_utf8(domain)) return std::nullopt;
  // ASCII input is not short-cut here, because "xn--" labels have to be decoded to show their
  // Unicode form.
  return uts46_convert(domain, false, false);
}

// Converts between the parser's record and the finished Url in both directions. The order in which
// build appends text and takes positions defines what the accessors cut out, so the two must
// change together.
struct UrlBuilder {
  static Url build(Parts&& u) {
    Url url;
    std::string& h = url.href_;
    auto pos = [&h] { return static_cast<std::uint32_t>(h.size()); };
    h = u.scheme;
    url.scheme_end_ = pos();
    h += ':';
    if (u.has_host) {
      h += "//";
    } else if (!u.opaque_path && u.path.starts_with("//")) {
      h += "/.";  // so that the path's empty first segment is not read as an authority
    }
    url.user_begin_ = pos();
    h += u.username;
    url.user_end_ = pos();
    // An empty password leaves no ":" behind: "u:@h" is written as "u@h".
    if (!u.password.empty()) {
      h += ':';
      h += u.password;
    }
    url.pass_end_ = pos();
    // The "@" lies between pass_end_ and host_begin_ and belongs to neither the credentials nor
    // the host.
    if (!u.username.empty() || !u.password.empty()) h += '@';
    url.host_begin_ = pos();
    h += u.host.text;
    url.host_end_ = pos();
    if (u.port) {
      h += ':';
      h += std::to_string(*u.port);
    }
    url.port_end_ = pos();
    h += u.path;
    url.path_end_ = pos();
    // The "?" stands at path_end_ and the text starts one byte later. The flag is needed because
    // offsets alone do not tell the parser's two cases, no query and an empty one, apart in a
    // clear way.
    if (u.query) {
      h += '?';
      h += *u.query;
      url.has_query_ = true;
    }
    url.query_end_ = pos();
    if (u.fragment) {
      h += '#';
      h += *u.fragment;
      url.has_fragment_ = true;
    }
    url.host_kind_ = u.has_host ? u.host.kind : UrlHostKind::None;
    url.special_ = u.special;
    url.opaque_path_ = u.opaque_path;
    url.port_ = u.port;
    url.ip_ = u.host.ip;
    return url;
  }

  // Copies the components out of the base URL so that the record owns its strings. The fragment is
  // left out, because a reference does not inherit it. A host kind of None is what marks a base
  // without an authority.
  static Parts parts_of(const Url& url) {
    Parts p;
    p.scheme = std::string(url.scheme());
    p.special = url.special_;
    p.opaque_path = url.opaque_path_;
    p.has_host = url.host_kind_ != UrlHostKind::None;
    p.default_port = url.default_port();
    p.username = std::string(url.username());
    p.password = std::string(url.password());
    p.host.kind = url.host_kind_;
    p.host.text = std::string(url.hostname());
    p.host.ip = url.ip_;
    p.port = url.port_;
    p.path = std::string(url.pathname());
    if (auto q = url.query()) p.query = std::string(*q);
    return p;
  }
};

std::expected<Url, UrlError> Url::parse(std::string_view input) {
  auto parts = run_parser(input, nullptr);
  if (!parts) return std::unexpected(parts.error());
  return UrlBuilder::build(std::move(*parts));
}

// The base is already parsed and normalised, so it is split by its offsets and not parsed again.
// An absolute input takes little or nothing from it.
std::expected<Url, UrlError> Url::parse(std::string_view input, const Url& base) {
  const Parts b = UrlBuilder::parts_of(base);
  auto parts = run_parser(input, &b);
  if (!parts) return std::unexpected(parts.error());
  return UrlBuilder::build(std::move(*parts));
}

std::string_view Url::host_text() const noexcept {
  // The stored IPv6 host has brackets, which are needed in the URL but not in a bare address:
  // "[::1]" gives "::1".
  std::string_view h = hostname();
  if (host_kind_ == UrlHostKind::Ipv6 && h.size() >= 2) return h.substr(1, h.size() - 2);
  return h;
}

std::uint16_t Url::default_port() const noexcept {
  const SchemeInfo* info = find_scheme(scheme());
  return info != nullptr ? info->port : 0;
}

// Returns the text after the "?". An empty value means that the "?" was there with nothing behind
// it.
std::optional<std::string_view> Url::query() const noexcept {
  if (!has_query_) return std::nullopt;
  return part(path_end_ + 1, query_end_);
}

std::string_view Url::search() const noexcept {
  // Includes the "?", but gives an empty result for a lone "?", so here an empty query and a
  // missing one look the same. The test compares the end with the position just past the "?".
  if (!has_query_ || query_end_ == path_end_ + 1) return {};
  return part(path_end_, query_end_);
}

std::optional<std::string_view> Url::fragment() const noexcept {
  if (!has_fragment_) return std::nullopt;
  // The fragment is the last component, so the end of the string closes it and no offset of its
  // own is needed.
  return part(query_end_ + 1, href_.size());
}

std::string_view Url::hash() const noexcept {
  if (!has_fragment_ || href_.size() == query_end_ + 1) return {};
  return part(query_end_, href_.size());
}

std::string Url::origin() const {
  if (scheme() == "blob") {
    // A blob URL has the origin of the http or https URL that is its path.
    auto inner = Url::parse(pathname());
    // Since the inner URL must be http or https, the nested call cannot take the blob branch
    // again, and the recursion stops after one level.
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  // Schemes outside the table, and "file", have an opaque origin, which is written as the text
  // "null".
  if (!special_ || scheme() == "file") return "null";
  std::string o(protocol());
  o += "//";
  o += host();
  return o;
}

// Builds the address from the stored bytes, without parsing the host text again. A domain, an
// opaque host or a missing host gives none.
std::optional<IpAddr> Url::ip() const noexcept {
  if (host_kind_ == UrlHostKind::Ipv4) return IpAddr::v4({ip_[0], ip_[1], ip_[2], ip_[3]});
  if (host_kind_ == UrlHostKind::Ipv6) return IpAddr::v6(ip_);
  return std::nullopt;
}

}  // namespace vantrel::proto
