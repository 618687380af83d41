#pragma once
// Unicode white space at either end of a UTF-8 text (ICU's White_Space property).

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string_view>

namespace vantrel::scan {

// Whether the text starts with a white-space character; `len` is that character's length.
inline bool is_ws_at_front(std::string_view s, std::size_t& len) {
  std::int32_t i = 0;
  UChar32 cp = 0;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()),
          cp);
  len = static_cast<std::size_t>(i);
  return cp >= 0 && u_isUWhiteSpace(cp);
}

// Whether the text ends with a white-space character; `len` is that character's length.
inline bool is_ws_at_back(std::string_view s, std::size_t& len) {
  auto i = static_cast<std::int32_t>(s.size());
  UChar32 cp = 0;
  U8_PREV(reinterpret_cast<const std::uint8_t*>(s.data()), 0, i, cp);
  len = s.size() - static_cast<std::size_t>(i);
  return cp >= 0 && u_isUWhiteSpace(cp);
}

}  // namespace vantrel::scan
