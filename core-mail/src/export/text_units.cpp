/*
 * Walks UTF-8 text by code point to trim, cut and strip it, while the case helpers change or
 * compare single bytes. Malformed input decodes to a negative value, which is neither white space
 * nor a control, so trimming stops at it and stripping keeps it. No state is shared between calls.
 */
#include "export/text_units.hpp"

#include <unicode/uchar.h>

namespace vantrel::mail::text_units {

// `i` must be below text.size(), as the decoder reads a byte before it checks the length.
std::size_t sequence_length(std::string_view text, std::size_t i) noexcept {
  std::size_t j = i;
  next_point(text, j);
  return j - i;
}

// The result is a view into `text`, so the underlying bytes must outlive it.
std::string_view trim(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t j = begin;
    const UChar32 c = next_point(text, j);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = j;
  }
  std::size_t end = text.size();
  // Decodes backwards with `begin` as the floor; for all-blank text the two already meet and the
  // view is empty.
  while (end > begin) {
    auto pos = static_cast<std::int32_t>(end);
    UChar32 c = 0;
    U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::int32_t>(begin),
            pos, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = static_cast<std::size_t>(pos);
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) noexcept { return trim(text).empty(); }

// With `max` 2, "éab" gives "éa", three bytes: the limit counts code points, so no sequence is
// split.
std::string cut(std::string_view text, std::size_t max) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max && i < text.size(); ++n) next_point(text, i);
  return std::string(text.substr(0, i));
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Bytes outside a-z must match exactly, so "É" and "é" differ.
bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

std::string strip_controls(std::string_view text, bool keep_tab) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const UChar32 c = next_point(text, i);
    if (is_control(c) && !(keep_tab && c == '\t')) continue;
    out.append(text.substr(start, i - start));
  }
  return out;
}

}  // namespace vantrel::mail::text_units
