#pragma once
// ASCII text rules the shell's files and the bridge share.

#include <string_view>

namespace vantrel::shell::ascii_text {

// Equal when only ASCII letters' case differs; other bytes compare as they are.
inline bool iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace vantrel::shell::ascii_text
