#include "vantrel/api/actions/export.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <vector>

namespace vantrel::api {

namespace {

constexpr std::size_t kFileNameMaxPoints = 64;

bool kept_in_name(UChar32 c) noexcept {
  if (c == '-' || c == '_') return true;
  if (u_isalpha(c)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::string export_subject_file_name(std::string_view text, std::string_view default_name,
                                     std::string_view extension) {
  // The words, each a run of kept code points; every other code point only separates them.
  std::vector<std::string> words;
  std::string word;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto len = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < len;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, len, c);
    if (c >= 0 && kept_in_name(c)) {
      word.append(
          text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));

  std::string name;
  std::size_t points = 0;
  for (const std::string& w : words) {
    if (points >= kFileNameMaxPoints) break;
    if (!name.empty()) {
      name += ' ';
      if (++points >= kFileNameMaxPoints) break;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(w.data());
    const auto n = static_cast<std::int32_t>(w.size());
    std::int32_t at = 0;
    while (at < n && points < kFileNameMaxPoints) {
      U8_FWD_1(p, at, n);
      ++points;
    }
    name.append(w, 0, static_cast<std::size_t>(at));
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  std::string out = name.empty() ? std::string(default_name) : std::move(name);
  out += '.';
  out.append(extension);
  return out;
}

}  // namespace vantrel::api
