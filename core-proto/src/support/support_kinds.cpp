#include "vantrel/proto/support/support_kinds.hpp"

#include <span>

#include "vantrel/proto/encoding/enum_names.hpp"

namespace vantrel::proto {

namespace {

constexpr std::array<std::string_view, 8> kEntryKindNames = {
    "open", "message", "status", "rating", "assign", "note", "merge", "tags"};
constexpr std::array<std::string_view, 9> kCategoryNames = {
    "account", "billing", "delivery", "contacts", "devices", "security", "bug", "feature", "other"};
constexpr std::array<std::string_view, 4> kSeverityNames = {"low", "normal", "high", "urgent"};
constexpr std::array<std::string_view, 4> kTicketStatusNames = {"open", "waiting_on_user",
                                                                "resolved", "closed"};

bool json_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_space(std::string_view json, std::size_t& pos) noexcept {
  while (pos < json.size() && json_space(json[pos])) ++pos;
}

// A string without escapes at `pos` (its opening quote); its content, `pos` past the closing quote.
std::optional<std::string_view> read_plain_string(std::string_view json, std::size_t& pos) {
  if (pos >= json.size() || json[pos] != '"') return std::nullopt;
  const std::size_t start = pos + 1;
  for (std::size_t i = start; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '"') {
      pos = i + 1;
      return json.substr(start, i - start);
    }
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::size_t> read_enum_json(std::span<const std::string_view> names,
                                          std::string_view json, std::size_t& pos) {
  skip_space(json, pos);
  if (pos >= json.size()) return std::nullopt;
  if (json[pos] == '"') {
    auto text = read_plain_string(json, pos);
    if (!text) return std::nullopt;
    return name_index(names, *text);
  }
  if (json[pos] != '{') return std::nullopt;
  ++pos;
  skip_space(json, pos);
  auto key = read_plain_string(json, pos);
  if (!key) return std::nullopt;
  auto index = name_index(names, *key);
  if (!index) return std::nullopt;
  skip_space(json, pos);
  if (pos >= json.size() || json[pos] != ':') return std::nullopt;
  ++pos;
  skip_space(json, pos);
  if (json.substr(pos, 4) != "null") return std::nullopt;
  pos += 4;
  skip_space(json, pos);
  if (pos >= json.size() || json[pos] != '}') return std::nullopt;
  ++pos;
  return index;
}

template <class E>
std::optional<E> read_json_at(std::span<const std::string_view> names, std::string_view json,
                              std::size_t& pos) {
  auto i = read_enum_json(names, json, pos);
  if (!i) return std::nullopt;
  return static_cast<E>(*i);
}

template <class E>
std::optional<E> read_json_whole(std::span<const std::string_view> names, std::string_view json) {
  std::size_t pos = 0;
  auto v = read_json_at<E>(names, json, pos);
  if (!v) return std::nullopt;
  skip_space(json, pos);
  if (pos != json.size()) return std::nullopt;
  return v;
}

std::string quoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  out.append(name);
  out.push_back('"');
  return out;
}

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

std::optional<Category> read_category_json(std::string_view json, std::size_t& pos) {
  return read_json_at<Category>(kCategoryNames, json, pos);
}
std::optional<Severity> read_severity_json(std::string_view json, std::size_t& pos) {
  return read_json_at<Severity>(kSeverityNames, json, pos);
}
std::optional<TicketStatus> read_ticket_status_json(std::string_view json, std::size_t& pos) {
  return read_json_at<TicketStatus>(kTicketStatusNames, json, pos);
}
std::optional<Category> read_category_json(std::string_view json) {
  return read_json_whole<Category>(kCategoryNames, json);
}
std::optional<Severity> read_severity_json(std::string_view json) {
  return read_json_whole<Severity>(kSeverityNames, json);
}
std::optional<TicketStatus> read_ticket_status_json(std::string_view json) {
  return read_json_whole<TicketStatus>(kTicketStatusNames, json);
}

std::string write_category_json(Category c) { return quoted(category_name(c)); }
std::string write_severity_json(Severity s) { return quoted(severity_name(s)); }
std::string write_ticket_status_json(TicketStatus s) { return quoted(ticket_status_name(s)); }

}  // namespace vantrel::proto
