/*
 * Gives the support enums their fixed text names and decides which entries a ticket's owner or
 * staff may add. Each name table is indexed by enum value, and the spans at the end expose three
 * of these tables so the ticket parser can turn a matching position back into its enum.
 */
#include "vantrel/proto/support/support_kinds.hpp"

#include <array>

#include "vantrel/proto/encoding/enum_names.hpp"

namespace vantrel::proto {

namespace {

// Order matters: the ticket parser keeps its own list of these names and a field table by the same
// index, so "rating" must stay at 3 in all of them.
constexpr std::array<std::string_view, 8> kEntryKindNames = {
    "open", "message", "status", "rating", "assign", "note", "merge", "tags"};
constexpr std::array<std::string_view, 9> kCategoryNames = {
    "account", "billing", "delivery", "contacts", "devices", "security", "bug", "feature", "other"};
constexpr std::array<std::string_view, 4> kSeverityNames = {"low", "normal", "high", "urgent"};
constexpr std::array<std::string_view, 4> kTicketStatusNames = {"open", "waiting_on_user",
                                                                "resolved", "closed"};

}  // namespace

std::string_view entry_kind_name(EntryKind kind) noexcept { return name_of(kEntryKindNames, kind); }
std::string_view category_name(Category c) noexcept { return name_of(kCategoryNames, c); }
std::string_view severity_name(Severity s) noexcept { return name_of(kSeverityNames, s); }
std::string_view ticket_status_name(TicketStatus s) noexcept {
  return name_of(kTicketStatusNames, s);
}

bool is_team_entry(EntryKind kind) noexcept {
  return kind == EntryKind::Assign || kind == EntryKind::Note || kind == EntryKind::Merge ||
         kind == EntryKind::Tags;
}

bool is_owner_entry(const SupportEntryHead& entry) noexcept {
  switch (entry.kind) {
    case EntryKind::Open:
    case EntryKind::Message:
    case EntryKind::Rating:
      return true;
    case EntryKind::Status:
      // An entry without a status equals neither value and is refused; Resolved and WaitingOnUser
      // are left to staff.
      return entry.status == TicketStatus::Open || entry.status == TicketStatus::Closed;
    default:
      return false;
  }
}

bool is_message_or_status(EntryKind kind) noexcept {
  return kind == EntryKind::Message || kind == EntryKind::Status;
}

bool admit_support_entry(const SupportEntryHead& entry, bool author_is_staff) noexcept {
  return author_is_staff || is_owner_entry(entry);
}

// Allowed parameters may be absent, so nothing present passes. With 0 and 2 present and only 0
// allowed, index 2 finds no match and the result is false.
bool only_allowed_params(const std::array<bool, kStaffCommandParams>& present,
                         std::initializer_list<std::size_t> allowed) noexcept {
  for (std::size_t i = 0; i < present.size(); ++i) {
    if (!present[i]) continue;
    bool ok = false;
    for (std::size_t a : allowed) ok = ok || a == i;
    if (!ok) return false;
  }
  return true;
}

std::span<const std::string_view> category_names() noexcept { return kCategoryNames; }
std::span<const std::string_view> severity_names() noexcept { return kSeverityNames; }
std::span<const std::string_view> ticket_status_names() noexcept { return kTicketStatusNames; }

}  // namespace vantrel::proto
