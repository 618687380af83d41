#include "vantrel/proto/encoding/bounded.hpp"

namespace vantrel::proto {
namespace {

// Decodes one code point at s[i] (the text is valid UTF-8 or the byte is taken as is).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F);
  };
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if (c >= 0xC0 && c < 0xE0 && i + 1 < s.size()) {
    len = 2;
    return (static_cast<char32_t>(c & 0x1F) << 6) | cont(1);
  }
  if (c >= 0xE0 && c < 0xF0 && i + 2 < s.size()) {
    len = 3;
    return (static_cast<char32_t>(c & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  }
  if (c >= 0xF0 && i + 3 < s.size()) {
    len = 4;
    return (static_cast<char32_t>(c & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  }
  len = 1;
  return 0xFFFD;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) noexcept {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 0;
    if (!is_white_space(decode_at(s, start, len))) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last code point.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    std::size_t len = 0;
    if (!is_white_space(decode_at(s, b, len)) || b + len != end) break;
    end = b;
  }
  return s.substr(start, end - start);
}

}  // namespace vantrel::proto
