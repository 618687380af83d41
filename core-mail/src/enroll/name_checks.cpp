/*
 * Checks text that comes from outside: display names, 16-digit hex ids and update versions. Names
 * are decoded to scalar values first, so trimming and limits work on characters while the result
 * is cut from the original bytes.
 */
#include "vantrel/mail/enroll/name_checks.hpp"

#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/proto/text/hex_digit.hpp"

namespace vantrel::mail {

namespace {

// One UTF-8 scalar value at `i`: its value and length; none for a malformed sequence.
std::optional<std::pair<char32_t, std::size_t>> next_scalar(std::string_view s, std::size_t i) {
  const proto::Utf8Char c = proto::utf8_char_at(s.substr(i));
  if (c.len == 0) return std::nullopt;
  return std::pair{c.code, c.len};
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::expected<std::string, proto::ErrorKind> clean_name(std::string_view text) {
  const auto invalid = std::unexpected(proto::ErrorKind::InvalidName);
  // Decode once, then trim by scalar values.
  std::vector<std::pair<char32_t, std::size_t>> scalars;  // value, byte offset
  for (std::size_t i = 0; i < text.size();) {
    auto next = next_scalar(text, i);
    // One malformed sequence refuses the whole name; nothing is replaced or skipped.
    if (!next) return invalid;
    scalars.emplace_back(next->first, i);
    i += next->second;
  }
  std::size_t first = 0, last = scalars.size();
  while (first < last && is_white_space(scalars[first].first)) ++first;
  while (last > first && is_white_space(scalars[last - 1].first)) --last;
  // Counts scalar values after trimming, not bytes, so outer spaces do not use up the limit.
  if (last - first > kAuthenticatorNameMax) return invalid;
  for (std::size_t k = first; k < last; ++k) {
    const char32_t c = scalars[k].first;
    // Runs on the trimmed range: a tab at either end has already gone, while one inside the name
    // is refused.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return invalid;
  }
  // Blank input is not an error but an empty name.
  if (first == last) return std::string{};
  const std::size_t begin = scalars[first].second;
  // For a space, a two-byte letter and a space, begin is 1 and end is 3, the offset of the
  // trailing space.
  const std::size_t end = last == scalars.size() ? text.size() : scalars[last].second;
  return std::string(text.substr(begin, end - begin));
}

std::expected<std::array<std::uint8_t, 8>, proto::ErrorKind> parse_hex_u64(std::string_view text) {
  if (text.size() != 16) return std::unexpected(proto::ErrorKind::NotFound);
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    const int hi = proto::hex_digit_value(text[2 * i]),
              lo = proto::hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(proto::ErrorKind::NotFound);
    // First digit pair, first byte: text ending in "01ff" ends in bytes 0x01, 0xFF.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool update_version_differs(const proto::SemVer& current, const proto::SemVer& release) {
  const auto c = proto::semver_precedence(release, current);
  if (c != 0) return c > 0;
  // Precedence ignores build metadata, so 1.2.0+5 and 1.2.0+6 tie above and count as different
  // here, in either direction.
  return release.build != current.build || release.pre_release != current.pre_release;
}

}  // namespace vantrel::mail
