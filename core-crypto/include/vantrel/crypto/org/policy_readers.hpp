#pragma once
// The small questions the rest of the client asks of the policy document in force (the applied
// one, or the default while none is applied: `current_policy_document`), each a pure function of
// its arguments, and the checks that answer with an error kind of the interface's catalogue: 255
// when allowed, else 48 "policy_restricted", 49 "policy_rejected" or 17 "internal".
// Viewer and domain matching compares texts byte for byte.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vantrel/crypto/org/policy_state.hpp"
#include "vantrel/crypto/org/policy_summary.hpp"
#include "vantrel/proto/base/app_version.hpp"
#include "vantrel/proto/org/policy_document.hpp"

namespace vantrel::crypto {

inline constexpr std::uint8_t kPolicyCheckAllowed = 255;
inline constexpr std::uint8_t kPolicyCheckInternal = 17;
inline constexpr std::uint8_t kPolicyCheckRestricted = 48;
inline constexpr std::uint8_t kPolicyCheckRejected = 49;

// ---- archive and retention

// `confirm_within_hours` in seconds; a stored 0 counts as 24 hours.
std::uint64_t archive_confirm_seconds(const proto::ArchiveSection& archive) noexcept;
// Archiving is on and the archived members are everyone or include the viewer.
bool archive_applies_to(const proto::ArchiveSection& archive, std::string_view viewer) noexcept;

struct RetentionView {
  std::optional<std::uint64_t> min_seconds;
  std::optional<std::uint64_t> max_seconds;
  std::optional<std::uint64_t> trash_seconds;
  bool on_legal_hold = false;
  friend bool operator==(const RetentionView&, const RetentionView&) = default;
};
RetentionView retention_view(const proto::RetentionSection& retention,
                             std::string_view viewer) noexcept;

// ---- unlocking

bool app_lock_required(const proto::SecuritySection& security) noexcept;
// No maximum, or `minutes` within it.
bool auto_lock_allowed(const proto::SecuritySection& security, std::uint16_t minutes) noexcept;
// False only for a PIN under "password_only".
bool pin_allowed(const proto::SecuritySection& security, bool is_pin) noexcept;
// False only under "security_key_only".
bool non_key_unlock_allowed(const proto::SecuritySection& security) noexcept;

// ---- content

// The threat-intelligence setting: the member's own value unless the policy forces one.
bool policy_toggle(const proto::ContentSection& content, bool own) noexcept;
bool policy_toggle_unset(const proto::ContentSection& content) noexcept;
bool attachment_size_allowed(const proto::ContentSection& content, std::uint64_t size) noexcept;
bool content_disarm_always(const proto::ContentSection& content) noexcept;
bool allow_print(const proto::PolicyDocument& document) noexcept;
bool allow_export(const proto::PolicyDocument& document) noexcept;
bool block_screenshots(const proto::PolicyDocument& document) noexcept;
bool hide_if_forwarded_default(const proto::PolicyDocument& document) noexcept;
// No company theme, or members may keep their own.
bool member_theme_allowed(const proto::PolicyDocument& document) noexcept;

// ---- contacts

// The discovery method (by its code) is not switched off.
bool policy_list_lacks(const proto::ContactsSection& contacts, std::uint8_t method) noexcept;
// A peer of the own organisation always; otherwise by the external-contacts rule: any, blocked,
// or only a peer with an organisation whose domain is listed.
bool contact_allowed(const proto::ContactsSection& contacts, const proto::OrgId& own_org,
                     const std::optional<proto::OrgId>& peer_org,
                     std::string_view peer_domain) noexcept;

// ---- versions and names

// "major.minor.patch", each one or more ASCII digits up to 65,535, anything from the first '-'
// or '+' ignored; else none.
std::optional<proto::AppVersion> parse_app_version(std::string_view text) noexcept;
// This client's version, parsed from the build setting (0.0.0 should it not parse).
proto::AppVersion running_app_version() noexcept;
// The lock type whose name (`app_lock_type_name`) is exactly `text`.
std::optional<proto::AppLockType> parse_app_lock_type(std::string_view text) noexcept;

// ---- checks

enum class LockMethod : std::uint8_t { Pin = 0, Password = 1 };
// A PIN under "password_only", no auto-lock (0 minutes) while the lock is required, or an
// auto-lock delay over the maximum: 48.
std::uint8_t check_lock_change(const proto::SecuritySection& security, LockMethod method,
                               std::uint16_t auto_lock_minutes) noexcept;
std::uint8_t check_discovery_method(const proto::ContactsSection& contacts,
                                    std::uint8_t method) noexcept;
// The kinds of the member's current devices: archive devices do not count (unnamed kinds do);
// at or over the maximum, a new device is refused with 48.
std::uint8_t check_device_limit(const proto::SecuritySection& security,
                                std::span<const proto::DeviceKind> device_kinds) noexcept;
// The kind the interface reports for a failed bundle: 17 for EncodeFailed, 49 for the others.
std::uint8_t policy_apply_error_kind(const PolicyError& error) noexcept;

}  // namespace vantrel::crypto
