#include "vantrel/crypto/org/policy_readers.hpp"

#include <algorithm>
#include <variant>

#include "vantrel/crypto/org/policy_summary.hpp"
#include "vantrel/proto/base/error_kind.hpp"

namespace vantrel::crypto {

static_assert(kPolicyCheckInternal == static_cast<std::uint8_t>(proto::ErrorKind::Internal));
static_assert(kPolicyCheckRestricted ==
              static_cast<std::uint8_t>(proto::ErrorKind::PolicyRestricted));
static_assert(kPolicyCheckRejected == static_cast<std::uint8_t>(proto::ErrorKind::PolicyRejected));

namespace {

constexpr std::uint64_t kSecondsPerDay = 86'400;

template <class List>
bool readers_list_names(const List& list, std::string_view text) noexcept {
  return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.view() == text; });
}

std::optional<std::uint64_t> days_in_seconds(const std::optional<std::uint32_t>& days) noexcept {
  if (!days) return std::nullopt;
  return std::uint64_t{*days} * kSecondsPerDay;
}

// One or more ASCII digits, at most 65,535.
std::optional<std::uint16_t> version_piece(std::string_view piece) noexcept {
  if (piece.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65'535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::uint64_t archive_confirm_seconds(const proto::ArchiveSection& archive) noexcept {
  const std::uint64_t hours = archive.confirm_within_hours == 0 ? 24 : archive.confirm_within_hours;
  return hours * 3'600;
}

bool archive_applies_to(const proto::ArchiveSection& archive, std::string_view viewer) noexcept {
  if (!archive.enabled) return false;
  if (const auto* listed = std::get_if<proto::ListedAccounts>(&archive.scope))
    return readers_list_names(listed->users, viewer);
  return true;
}

RetentionView retention_view(const proto::RetentionSection& retention,
                             std::string_view viewer) noexcept {
  RetentionView v;
  v.min_seconds = days_in_seconds(retention.min_days);
  v.max_seconds = days_in_seconds(retention.max_days);
  v.trash_seconds = days_in_seconds(retention.trash_days);
  v.on_legal_hold = readers_list_names(retention.legal_hold, viewer);
  return v;
}

bool app_lock_required(const proto::SecuritySection& s) noexcept {
  return s.app_lock || s.max_auto_lock_minutes.has_value() ||
         s.app_lock_type != proto::AppLockType::Any;
}

bool auto_lock_allowed(const proto::SecuritySection& s, std::uint16_t minutes) noexcept {
  return !s.max_auto_lock_minutes || minutes <= *s.max_auto_lock_minutes;
}

bool pin_allowed(const proto::SecuritySection& s, bool is_pin) noexcept {
  return !(is_pin && s.app_lock_type == proto::AppLockType::PasswordOnly);
}

bool non_key_unlock_allowed(const proto::SecuritySection& s) noexcept {
  return s.app_lock_type != proto::AppLockType::SecurityKeyOnly;
}

bool policy_toggle(const proto::ContentSection& c, bool own) noexcept {
  switch (c.threat_intel) {
    case proto::PolicyToggle::On:
      return true;
    case proto::PolicyToggle::Off:
      return false;
    case proto::PolicyToggle::Unset:
      break;
  }
  return own;
}

bool policy_toggle_unset(const proto::ContentSection& c) noexcept {
  return c.threat_intel == proto::PolicyToggle::Unset;
}

bool attachment_size_allowed(const proto::ContentSection& c, std::uint64_t size) noexcept {
  return !c.max_attachment_bytes || size <= *c.max_attachment_bytes;
}

bool content_disarm_always(const proto::ContentSection& c) noexcept {
  return c.content_disarm == proto::ContentDisarm::Always;
}

bool allow_print(const proto::PolicyDocument& d) noexcept { return d.content.print; }
bool allow_export(const proto::PolicyDocument& d) noexcept { return d.content.export_allowed; }
bool block_screenshots(const proto::PolicyDocument& d) noexcept {
  return d.security.block_screenshots;
}
bool hide_if_forwarded_default(const proto::PolicyDocument& d) noexcept {
  return d.content.hide_if_forwarded_default;
}
bool member_theme_allowed(const proto::PolicyDocument& d) noexcept {
  return !d.appearance.company_theme || d.appearance.allow_member_theme;
}

bool policy_list_lacks(const proto::ContactsSection& contacts, std::uint8_t method) noexcept {
  const auto& off = contacts.discovery_off;
  return std::none_of(off.begin(), off.end(), [&](proto::DiscoveryMethod m) {
    return static_cast<std::uint8_t>(m) == method;
  });
}

bool contact_allowed(const proto::ContactsSection& contacts, const proto::OrgId& own_org,
                     const std::optional<proto::OrgId>& peer_org,
                     std::string_view peer_domain) noexcept {
  if (peer_org && *peer_org == own_org) return true;
  if (std::holds_alternative<proto::AnyContacts>(contacts.external)) return true;
  if (const auto* listed = std::get_if<proto::DomainContacts>(&contacts.external))
    return peer_org.has_value() && readers_list_names(listed->domains, peer_domain);
  return false;
}

std::optional<proto::AppVersion> parse_app_version(std::string_view text) noexcept {
  text = text.substr(0, text.find_first_of("-+"));
  std::uint16_t parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto piece = version_piece(text.substr(0, dot));
    if (!piece) return std::nullopt;
    parts[i] = *piece;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return proto::AppVersion{parts[0], parts[1], parts[2]};
}

proto::AppVersion running_app_version() noexcept {
  return parse_app_version(proto::kAppVersionText).value_or(proto::AppVersion{});
}

std::optional<proto::AppLockType> parse_app_lock_type(std::string_view text) noexcept {
  for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(proto::AppLockType::SecurityKeyOnly);
       ++i) {
    const auto type = static_cast<proto::AppLockType>(i);
    if (app_lock_type_name(type) == text) return type;
  }
  return std::nullopt;
}

std::uint8_t check_lock_change(const proto::SecuritySection& s, LockMethod method,
                               std::uint16_t auto_lock_minutes) noexcept {
  if (!pin_allowed(s, method == LockMethod::Pin)) return kPolicyCheckRestricted;
  if (auto_lock_minutes == 0 && app_lock_required(s)) return kPolicyCheckRestricted;
  if (auto_lock_minutes > 0 && !auto_lock_allowed(s, auto_lock_minutes))
    return kPolicyCheckRestricted;
  return kPolicyCheckAllowed;
}

std::uint8_t check_discovery_method(const proto::ContactsSection& contacts,
                                    std::uint8_t method) noexcept {
  return policy_list_lacks(contacts, method) ? kPolicyCheckAllowed : kPolicyCheckRestricted;
}

std::uint8_t check_device_limit(const proto::SecuritySection& s,
                                std::span<const proto::DeviceKind> device_kinds) noexcept {
  if (!s.max_devices_per_user) return kPolicyCheckAllowed;
  const auto counted =
      std::count_if(device_kinds.begin(), device_kinds.end(),
                    [](proto::DeviceKind k) { return k != proto::DeviceKind::Archive; });
  return static_cast<std::uint64_t>(counted) >= *s.max_devices_per_user ? kPolicyCheckRestricted
                                                                        : kPolicyCheckAllowed;
}

std::uint8_t policy_apply_error_kind(const PolicyError& error) noexcept {
  return error.kind == PolicyErrorKind::EncodeFailed ? kPolicyCheckInternal : kPolicyCheckRejected;
}

}  // namespace vantrel::crypto
