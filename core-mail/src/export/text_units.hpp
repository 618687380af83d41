#pragma once
// Unicode helpers of the calendar and card files: white space trimmed (White_Space property),
// texts cut to a count of scalar values, control characters removed, ASCII case changes.

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::mail::text_units {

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
