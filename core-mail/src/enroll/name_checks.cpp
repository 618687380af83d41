#include "vantrel/mail/enroll/name_checks.hpp"

#include <charconv>

namespace vantrel::mail {

namespace {

// One UTF-8 scalar value at `i`: its value and length; none for a malformed sequence.
std::optional<std::pair<char32_t, std::size_t>> next_scalar(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return std::pair{char32_t(b0), std::size_t{1}};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, len};
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool all_digits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> number_of(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identifier_ok(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return !numeric_rule || !all_digits(s) || s.size() == 1 || s[0] != '0';
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Precedence of two pre-release identifiers: numbers by value, below any alphanumeric one,
// which compare in ASCII order.
int compare_identifier(const std::string& a, const std::string& b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

int compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A version without pre-release identifiers ranks above one with them.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const int c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  if (a.pre_release.size() != b.pre_release.size())
    return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
  return 0;
}

}  // namespace

std::expected<std::string, proto::ErrorKind> clean_name(std::string_view text) {
  const auto invalid = std::unexpected(proto::ErrorKind::InvalidName);
  // Decode once, then trim by scalar values.
  std::vector<std::pair<char32_t, std::size_t>> scalars;  // value, byte offset
  for (std::size_t i = 0; i < text.size();) {
    auto next = next_scalar(text, i);
    if (!next) return invalid;
    scalars.emplace_back(next->first, i);
    i += next->second;
  }
  std::size_t first = 0, last = scalars.size();
  while (first < last && is_white_space(scalars[first].first)) ++first;
  while (last > first && is_white_space(scalars[last - 1].first)) --last;
  if (last - first > kAuthenticatorNameMax) return invalid;
  for (std::size_t k = first; k < last; ++k) {
    const char32_t c = scalars[k].first;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return invalid;
  }
  if (first == last) return std::string{};
  const std::size_t begin = scalars[first].second;
  const std::size_t end = last == scalars.size() ? text.size() : scalars[last].second;
  return std::string(text.substr(begin, end - begin));
}

std::expected<std::array<std::uint8_t, 8>, proto::ErrorKind> parse_hex_u64(std::string_view text) {
  if (text.size() != 16) return std::unexpected(proto::ErrorKind::NotFound);
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(proto::ErrorKind::NotFound);
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const auto build = text.substr(plus + 1);
    for (auto id : split_dots(build))
      if (!identifier_ok(id, false)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(text.substr(dash + 1))) {
      if (!identifier_ok(id, true)) return std::nullopt;
      v.pre_release.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  const auto major = number_of(core[0]), minor = number_of(core[1]), patch = number_of(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major, v.minor = *minor, v.patch = *patch;
  return v;
}

bool update_version_differs(SemanticVersion current, SemanticVersion release) {
  const int c = compare_precedence(release, current);
  if (c != 0) return c > 0;
  return release.build != current.build || release.pre_release != current.pre_release;
}

}  // namespace vantrel::mail
