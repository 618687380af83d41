/*
 * Parses, orders and prints semantic versions. Parsing cuts the build and then the pre-release off
 * the text before it reads the three numbers, and any bad part refuses the whole. Pre-release
 * identifiers stay as text, so the ordering decides for each pair whether to compare as numbers.
 * Text that parses is printed back unchanged.
 */
#include "vantrel/proto/text/semver.hpp"

#include <charconv>

namespace vantrel::proto {
namespace {

bool all_digits(std::string_view s) noexcept {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

bool identifier_chars(std::string_view s) noexcept {
  for (char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return !s.empty();
}

// Refuses leading zeros, and a number too large for 64 bits through the error of from_chars.
std::optional<std::uint64_t> version_number(std::string_view s) noexcept {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits at "." into identifiers; `numeric_rule` refuses numeric identifiers with leading zeros.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rule) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    // Also refuses an empty identifier, as in "a..b" or after a trailing dot.
    if (!identifier_chars(id)) return std::nullopt;
    // "01" is refused in a pre-release but allowed in a build; "01a" is not numeric and passes in
    // both.
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

void join_identifiers(std::string& out, const std::vector<std::string>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back('.');
    out += ids[i];
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The "+" must be cut first because a build may contain "-": in "1.0.0+a-b" the dash does not
  // start a pre-release.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  const std::size_t dash = text.find('-');
  // The first dash splits, so "1.0.0-a-b" has the pre-release "a-b".
  if (dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* const parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto n = version_number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return v;
}

// Builds are not compared, so "equal" here does not mean the same text: 1.0.0+a and 1.0.0+b rank
// alike.
std::strong_ordering semver_precedence(const SemVer& a, const SemVer& b) noexcept {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // A release comes after its pre-releases.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool xn = all_digits(x);
    const bool yn = all_digits(y);
    // Comparing length before digits puts "2" before "10" and cannot overflow, however long the
    // identifiers are.
    if (xn && yn) {
      // No leading zeros: the longer number is the larger one.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x.compare(y) <=> 0; c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier ranks below one with letters or dashes: 1.0.0-1 comes before 1.0.0-a.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal, so the shorter list comes first: 1.0.0-a before 1.0.0-a.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

std::string semver_text(const SemVer& v) {
  std::string out =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre_release.empty()) {
    out.push_back('-');
    join_identifiers(out, v.pre_release);
  }
  if (!v.build.empty()) {
    out.push_back('+');
    join_identifiers(out, v.build);
  }
  return out;
}

}  // namespace vantrel::proto
