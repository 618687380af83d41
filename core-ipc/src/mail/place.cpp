/*
 * Turns a text key into a Place by trying the fixed view names, then the system folder names, then
 * the "folder:" and "label:" prefixes with a number after them. A key that fits none of these, or
 * whose number does not parse, gives nullopt.
 */
#include "vantrel/ipc/mail/place.hpp"

#include <array>

#include "vantrel/proto/mail/folder_names.hpp"

namespace vantrel::ipc {

namespace {
constexpr std::array<std::string_view, 4> kViews = {"starred", "unread", "snoozed", "scheduled"};
}  // namespace

std::optional<Place> parse_place_key(std::string_view key) noexcept {
  for (const std::string_view v : kViews) {
    // Passes the table's text rather than key, so the result does not depend on the caller's
    // buffer.
    if (key == v) return Place{PlaceKind::View, v, 0};
  }
  for (const std::string_view f : proto::kSystemFolderNames) {
    if (key == f) return Place{PlaceKind::SystemFolder, f, 0};
  }
  constexpr std::string_view kFolder = "folder:";
  constexpr std::string_view kLabel = "label:";
  if (key.starts_with(kFolder)) {
    if (auto n = proto::parse_place_number(key.substr(kFolder.size())))
      return Place{PlaceKind::UserFolder, {}, *n};
  } else if (key.starts_with(kLabel)) {
    if (auto n = proto::parse_place_number(key.substr(kLabel.size())))
      return Place{PlaceKind::Label, {}, *n};
  }
  return std::nullopt;
}

}  // namespace vantrel::ipc
