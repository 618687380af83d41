#pragma once
// Hexadecimal digits one character at a time: a digit's value, or -1 for any other character.
// `hex_digit_value` reads both letter cases; `lower_hex_digit_value` only 0-9 and a-f, for the
// texts that have exactly one spelling per value.

namespace vantrel::proto {

constexpr int lower_hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr int hex_digit_value(char c) noexcept {
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return lower_hex_digit_value(c);
}

constexpr bool is_hex_digit(char c) noexcept { return hex_digit_value(c) >= 0; }
constexpr bool is_lower_hex_digit(char c) noexcept { return lower_hex_digit_value(c) >= 0; }

}  // namespace vantrel::proto
