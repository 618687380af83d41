/*
 * Recognises folder names, which are either an entry of kSystemFolderNames or "folder:" followed
 * by a number that fits 32 bits.
 */
#include "vantrel/proto/mail/folder_names.hpp"

#include <algorithm>
#include <charconv>

namespace vantrel::proto {

std::optional<std::uint32_t> parse_place_number(std::string_view text) noexcept {
  // One leading plus is dropped, so "+7" gives 7, while "+" alone ends up empty and "++7" fails
  // the digit test.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Digits alone can still overflow: "4294967296" makes from_chars report an error.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

bool is_folder_name(std::string_view name) noexcept {
  constexpr std::string_view kUserFolder = "folder:";
  if (name.starts_with(kUserFolder)) {
    return parse_place_number(name.substr(kUserFolder.size())).has_value();
  }
  return std::find(kSystemFolderNames.begin(), kSystemFolderNames.end(), name) !=
         kSystemFolderNames.end();
}

}  // namespace vantrel::proto
