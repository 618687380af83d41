#pragma once
// Small text checks shared by the record validators of this library.

#include <cstddef>
#include <string_view>

#include "vantrel/proto/encoding/bounded.hpp"

namespace vantrel::proto::text_rules {

// Nothing but Unicode white space.
inline bool is_blank(std::string_view s) noexcept { return trim_white_space(s).empty(); }

// Control characters: code points below 32, and 127 to 159.
inline bool has_control_char(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 32 || c == 127) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace vantrel::proto::text_rules
