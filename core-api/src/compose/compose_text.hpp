#pragma once
// Text helpers of the compose operations: UTF-8 stepping, Unicode white space, control code
// points, ASCII lower case.

#include <cstdint>
#include <string>
#include <string_view>

#include "vantrel/proto/text/ascii_case.hpp"

namespace vantrel::api::compose::text {

// The code point at `i` and its length in bytes; malformed bytes read as one byte U+FFFD.
struct Step {
  char32_t cp;
  std::size_t len;
};
inline Step utf8_step(std::string_view s, std::size_t i) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3F; };
  if (b < 0x80) return {b, 1};
  if ((b & 0xE0) == 0xC0 && b >= 0xC2 && cont(1)) return {char32_t((b & 0x1F) << 6 | at(1)), 2};
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    const char32_t cp = char32_t((b & 0x0F) << 12 | at(1) << 6 | at(2));
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
  }
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    const char32_t cp = char32_t((b & 0x07) << 18 | at(1) << 12 | at(2) << 6 | at(3));
    if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
  }
  return {0xFFFD, 1};
}

constexpr bool is_control(char32_t cp) noexcept { return cp < 32 || (cp >= 127 && cp <= 159); }

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

inline bool has_control(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const Step st = utf8_step(s, i);
    if (is_control(st.cp)) return true;
    i += st.len;
  }
  return false;
}

inline char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }
inline std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}
using proto::ascii_iequal;

}  // namespace vantrel::api::compose::text
