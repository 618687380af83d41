#pragma once
// The byte strings the cross-check peers read and write: lower-case hex, two digits a byte.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantrel::crosscheck {

inline std::vector<std::uint8_t> hex_bytes(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string hex_text(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

}  // namespace vantrel::crosscheck
