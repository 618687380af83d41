#include "vantrel/ipc/mail/place.hpp"

#include <array>
#include <charconv>

namespace vantrel::ipc {

namespace {
constexpr std::array<std::string_view, 4> kViews = {"starred", "unread", "snoozed", "scheduled"};
constexpr std::array<std::string_view, 8> kSystemFolders = {
    "inbox", "sent", "spam", "trash", "drafts", "archive", "outbox", "support"};

// Decimal digits only, with an optional leading "+", fitting in 32 bits.
std::optional<std::uint32_t> place_number(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}
}  // namespace

std::optional<Place> parse_place_key(std::string_view key) noexcept {
  for (const std::string_view v : kViews) {
    if (key == v) return Place{PlaceKind::View, v, 0};
  }
  for (const std::string_view f : kSystemFolders) {
    if (key == f) return Place{PlaceKind::SystemFolder, f, 0};
  }
  constexpr std::string_view kFolder = "folder:";
  constexpr std::string_view kLabel = "label:";
  if (key.starts_with(kFolder)) {
    if (auto n = place_number(key.substr(kFolder.size())))
      return Place{PlaceKind::UserFolder, {}, *n};
  } else if (key.starts_with(kLabel)) {
    if (auto n = place_number(key.substr(kLabel.size()))) return Place{PlaceKind::Label, {}, *n};
  }
  return std::nullopt;
}

}  // namespace vantrel::ipc
