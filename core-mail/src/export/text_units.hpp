#pragma once
// Unicode helpers of the calendar and card files: white space trimmed (White_Space property),
// texts cut to a count of scalar values, control characters removed, ASCII case changes.

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::mail::text_units {

// The code point at `i` (negative for a malformed byte), moving `i` past it. Inline: the
// content-line readers and writers call it once a character.
inline UChar32 next_point(std::string_view t, std::size_t& i) noexcept {
  UChar32 c = 0;
  auto pos = static_cast<std::int32_t>(i);
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(t.data()), pos, static_cast<std::int32_t>(t.size()),
          c);
  i = static_cast<std::size_t>(pos);
  return c;
}

// U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(UChar32 c) noexcept {
  return (c >= 0 && c < 0x20) || (c >= 0x7F && c <= 0x9F);
}

std::string_view trim(std::string_view text) noexcept;
bool is_blank(std::string_view text) noexcept;
// The longest prefix of at most `max` scalar values (malformed bytes count one each).
std::string cut(std::string_view text, std::size_t max);
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;
// U+0000 to U+001F and U+007F to U+009F removed (the tab too when `keep_tab` is false).
std::string strip_controls(std::string_view text, bool keep_tab);
// The byte length of the UTF-8 sequence that begins at `i` (1 for a malformed byte).
std::size_t sequence_length(std::string_view text, std::size_t i) noexcept;

}  // namespace vantrel::mail::text_units
