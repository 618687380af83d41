/*
 * Converts theme colours to and from "#rrggbb" text, and passes themes and single colours to the
 * wire codec.
 */
#include "vantrel/proto/account/theme.hpp"

#include "vantrel/proto/text/hex_digit.hpp"

namespace vantrel::proto {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::array<char, 7> theme_color_text(const ThemeColor& c) noexcept {
  // Seven characters with no terminating zero, so callers must pass the length along.
  std::array<char, 7> out{'#'};
  const std::uint8_t channels[] = {c.red, c.green, c.blue};
  for (std::size_t i = 0; i < 3; ++i) {
    // The high half of the byte comes first: a red of 0x1F puts '1' at position 1 and 'f' at
    // position 2.
    out[1 + 2 * i] = kHexDigits[channels[i] >> 4];
    out[2 + 2 * i] = kHexDigits[channels[i] & 0x0F];
  }
  return out;
}

std::optional<ThemeColor> parse_theme_color(std::string_view text) noexcept {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  std::uint8_t channels[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    const int hi = hex_digit_value(text[1 + 2 * i]);
    const int lo = hex_digit_value(text[2 + 2 * i]);
    // A negative digit value refuses the text, so no partly read colour is returned.
    if (hi < 0 || lo < 0) return std::nullopt;
    channels[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return ThemeColor{channels[0], channels[1], channels[2]};
}

std::expected<std::optional<Theme>, WireErrorKind> decode_theme(Reader& r) {
  return detail::read_value<std::optional<Theme>>(r);
}

WireResult expect_theme(ExpectReader& r, const Theme& theme) { return expect_value(r, theme); }

std::expected<void, ProtoError> encode_theme(const Theme& theme, Bytes& out) {
  return encode_into(out, theme);
}

std::expected<ThemeColor, WireErrorKind> decode_theme_color_element(Reader& r) {
  return detail::read_value<ThemeColor>(r);
}

}  // namespace vantrel::proto
