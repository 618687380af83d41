#pragma once
// The theme file: the TOML text of a custom theme (six tables meta, color, type, layout,
// reading, a11y; every key required, no other key), its reader and writer, and the checks every
// theme passes before it is stored or shown (names, font families, sizes and ranges; the WCAG
// contrast ratio of two colours). All pure functions of their input.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "vantrel/proto/account/theme.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kThemeFileMaxBytes = 16384;

struct ThemeError {
  enum class Kind : std::uint8_t { TooLarge, Unreadable, Invalid };
  Kind kind = Kind::Invalid;
  // Unreadable: the reader's message. Invalid: the rule's message.
  std::string message;
  // Invalid only: the field path, for example "type.line_height".
  std::string field;
  // The text every reply carries.
  std::string text() const;
  friend bool operator==(const ThemeError&, const ThemeError&) = default;
};

// The reader alone: structure and value types, no ranges and no size limit. The error is one
// message (the first fault met, keys visited in byte order, missing fields in field order).
std::expected<Theme, std::string> theme_from_toml(std::string_view text);
// The theme file text: six tables in field order, one "key = value" line per field, colours in
// lower case, an empty line before every header after the first.
std::string theme_to_toml(const Theme& theme);

// Refuses over 16,384 bytes before reading, then reads and validates.
std::expected<Theme, ThemeError> theme_from_text(std::string_view text);
// The first rule broken, in the order name, three families, base size, line height, radius,
// preview lines.
std::expected<void, ThemeError> theme_validate(const Theme& theme);
// Whether a custom theme may be kept in the settings: it passes the checks and its record
// encodes.
bool theme_storable(const Theme& theme);
// 1 to 64 characters, no surrounding white space, no control character and none of "'()/:;<>\{}.
bool theme_name_is_valid(std::string_view text);
// The WCAG 2 contrast ratio, from 1.0 to 21.0, symmetric.
double theme_contrast_ratio(const ThemeColor& first, const ThemeColor& second) noexcept;
// WCAG relative luminance of one colour.
double theme_relative_luminance(const ThemeColor& c) noexcept;

}  // namespace vantrel::proto
