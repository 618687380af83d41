#pragma once
// ASCII text helpers shared by the HTML code: the whitespace of HTML and URLs (space, tab, line
// feed, form feed, carriage return), trimming it, and ASCII case folding.

#include <string>
#include <string_view>

#include "vantrel/proto/text/ascii_case.hpp"

namespace vantrel::scan {

constexpr bool is_ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

constexpr std::string_view trim_ascii_space(std::string_view s) noexcept {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

constexpr bool equal_ascii_nocase(std::string_view a, std::string_view b) noexcept {
  return proto::ascii_iequal(a, b);
}

}  // namespace vantrel::scan
