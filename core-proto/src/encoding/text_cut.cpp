#include <algorithm>
#include <string>
#include <string_view>

#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::proto {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Copies characters of `text` into a new text, at most `n` of those `keep` accepts.
template <class Keep>
std::string copy_chars(std::string_view text, std::size_t n, Keep keep) {
  std::string out;
  out.reserve(std::min(text.size(), n * 4));
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < text.size() && kept < n) {
    const Utf8Char c = utf8_char_at(text.substr(i));
    if (c.len == 0) {
      out.append(kReplacement);
      ++kept;
      ++i;
      continue;
    }
    if (keep(c.code)) {
      out.append(text.substr(i, c.len));
      ++kept;
    }
    i += c.len;
  }
  return out;
}

}  // namespace

std::string take_chars(std::string_view text, std::size_t n) {
  return copy_chars(text, n, [](char32_t) { return true; });
}

std::string clean_text(std::string_view text, std::size_t n) {
  return copy_chars(text, n, [](char32_t c) { return !is_control_char(c); });
}

bool plain_text_within(std::string_view text, std::size_t max_chars, bool multi_line) noexcept {
  if (!is_valid_utf8(text)) return false;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_char_at(text.substr(i));
    i += c.len;
    if (++chars > max_chars) return false;
    if (is_control_char(c.code) && !(multi_line && (c.code == '\t' || c.code == '\n')))
      return false;
  }
  return true;
}

}  // namespace vantrel::proto
