#pragma once
// The kinds of support ticket entry with who may write each, the ticket enumerations (category,
// severity, status) with their names, and the parameter check of support staff commands.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

namespace vantrel::proto {

enum class EntryKind : std::uint8_t {
  Open = 0,
  Message = 1,
  Status = 2,
  Rating = 3,
  Assign = 4,
  Note = 5,
  Merge = 6,
  Tags = 7,
};

enum class Category : std::uint8_t {
  Account = 0,
  Billing = 1,
  Delivery = 2,
  Contacts = 3,
  Devices = 4,
  Security = 5,
  Bug = 6,
  Feature = 7,
  Other = 8,
};
enum class Severity : std::uint8_t { Low = 0, Normal = 1, High = 2, Urgent = 3 };
enum class TicketStatus : std::uint8_t { Open = 0, WaitingOnUser = 1, Resolved = 2, Closed = 3 };

std::string_view entry_kind_name(EntryKind kind) noexcept;
std::string_view category_name(Category c) noexcept;
std::string_view severity_name(Severity s) noexcept;
std::string_view ticket_status_name(TicketStatus s) noexcept;
// The names of each enumeration in variant order.
std::span<const std::string_view> category_names() noexcept;
std::span<const std::string_view> severity_names() noexcept;
std::span<const std::string_view> ticket_status_names() noexcept;

// What admission looks at: the kind and, for a status entry, the status it sets.
struct SupportEntryHead {
  EntryKind kind = EntryKind::Message;
  std::optional<TicketStatus> status;
};

// Assign, note, merge and tags.
bool is_team_entry(EntryKind kind) noexcept;
// Open, message and rating, and a status entry that sets open or closed.
bool is_owner_entry(const SupportEntryHead& entry) noexcept;
bool is_message_or_status(EntryKind kind) noexcept;
// A support staff author's entry is taken whatever its kind; anyone else's only as an owner entry.
bool admit_support_entry(const SupportEntryHead& entry, bool author_is_staff) noexcept;

inline constexpr std::size_t kStaffCommandParams = 10;
// True when no present parameter lies outside the allowed positions (none, one or two).
bool only_allowed_params(const std::array<bool, kStaffCommandParams>& present,
                         std::initializer_list<std::size_t> allowed) noexcept;

}  // namespace vantrel::proto
