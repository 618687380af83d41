#pragma once
// The names of the folders a search, a saved search and a place key name: the eight system
// folders, and "folder:" followed by a user folder's number.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel::proto {

inline constexpr std::array<std::string_view, 8> kSystemFolderNames = {
    "inbox", "sent", "spam", "trash", "drafts", "archive", "outbox", "support"};

// Decimal digits only, with an optional leading "+", fitting in 32 bits: the number after
// "folder:" or "label:" in a place's name.
std::optional<std::uint32_t> parse_place_number(std::string_view text) noexcept;

// Whether `name` names a folder: a system folder's name (letter case counts), or "folder:" and a
// user folder's number.
bool is_folder_name(std::string_view name) noexcept;

}  // namespace vantrel::proto
