#pragma once
// Place keys: the texts that name where mail lies. A view ("starred", "unread", "snoozed",
// "scheduled"), a system folder ("inbox", "sent", "spam", "trash", "drafts", "archive", "outbox",
// "support"), "folder:" with the decimal number of a user folder, or "label:" with the decimal
// number of a label. A "+" before either number is allowed; the number must fit in 32 bits.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel::ipc {

enum class PlaceKind : std::uint8_t { View, SystemFolder, UserFolder, Label };

struct Place {
  PlaceKind kind = PlaceKind::SystemFolder;
  std::string_view name;     // the view or system folder's word; empty for the numbered places
  std::uint32_t number = 0;  // the user folder's or label's number
  friend bool operator==(const Place&, const Place&) = default;
};

// The place a key names by its form, or none. Whether a numbered folder or label exists is the
// mailbox's question.
std::optional<Place> parse_place_key(std::string_view key) noexcept;

// A folder, not a label or view: the keys that name a destination or a search folder.
inline bool is_folder_place(const Place& p) noexcept {
  return p.kind == PlaceKind::SystemFolder || p.kind == PlaceKind::UserFolder;
}

}  // namespace vantrel::ipc
