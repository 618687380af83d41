#include <algorithm>
#include <cstdint>
#include <cstring>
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
  // The ASCII part first: one byte is one character, and its only controls are below 0x20 and
  // 0x7F. Eight bytes at a time while none has its high bit set and none is a control; a word
  // with a control is looked at byte by byte. The rest, from the first byte above 0x7F, is decoded
  // character by character.
  const auto ascii_ok = [multi_line](unsigned char b) {
    return (b >= 0x20 && b != 0x7F) || (multi_line && (b == '\t' || b == '\n'));
  };
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if ((w & kHigh) != 0) break;
    // A byte below 0x20, or one equal to 0x7F (every byte is below 0x80 here).
    const std::uint64_t del = w ^ (kOnes * 0x7F);
    if ((((w - kOnes * 0x20) & ~w) | ((del - kOnes) & ~del)) & kHigh) {
      for (std::size_t k = 0; k < 8; ++k) {
        if (!ascii_ok(static_cast<unsigned char>(text[i + k]))) return false;
      }
    }
  }
  for (; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) break;
    if (!ascii_ok(b)) return false;
  }
  if (i > max_chars) return false;
  if (i == text.size()) return true;
  text.remove_prefix(i);
  if (!is_valid_utf8(text)) return false;
  std::size_t chars = i;
  for (i = 0; i < text.size();) {
    const Utf8Char c = utf8_char_at(text.substr(i));
    i += c.len;
    if (++chars > max_chars) return false;
    if (is_control_char(c.code) && !(multi_line && (c.code == '\t' || c.code == '\n')))
      return false;
  }
  return true;
}

}  // namespace vantrel::proto
