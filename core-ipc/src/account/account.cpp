/*
 * Turns protocol records and policy values into the views and texts that the interface shows for
 * devices, join codes and the app lock. The functions keep no state and report no errors: a value
 * without a label gets a fallback text. lock_view builds on auto_lock_choices, so the offered
 * minutes and the effective minutes follow the same policy maximum.
 */
#include "vantrel/ipc/account/account.hpp"

#include <algorithm>

#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::ipc {

namespace {
// Keeps the wire number visible for a value without a label: 9 gives "Other(9)".
std::string other_text(std::uint32_t n) {
  std::string out = "Other(";
  out.append(std::to_string(n));
  out.push_back(')');
  return out;
}
}  // namespace

std::optional<std::string> authenticator_policy_requires(proto::AppLockType type) {
  switch (type) {
    case proto::AppLockType::PlatformOrSecurityKey:
      return "platform_or_security_key";
    case proto::AppLockType::SecurityKeyOnly:
      return "security_key_only";
    // Any other type, including a value this switch does not know, yields no requirement.
    default:
      return std::nullopt;
  }
}

std::string device_kind_text(proto::DeviceKind kind) {
  if (auto label = proto::device_kind_label(kind)) return std::string(*label);
  return other_text(proto::device_kind_wire(kind));
}

std::string platform_text(proto::Platform platform) {
  if (auto label = proto::platform_label(platform)) return std::string(*label);
  return other_text(proto::platform_wire(platform));
}

DeviceView device_view(const proto::DeviceListEntry& entry, const proto::DeviceId& own,
                       std::optional<DeviceAttestationView> read) {
  DeviceView v;
  v.device_id = proto::id16_to_hex(entry.device_id);
  v.kind = device_kind_text(entry.kind);
  v.platform = platform_text(entry.platform);
  v.added_at = entry.added_at;
  v.this_device = entry.device_id == own;
  if (entry.attestation) {
    // The details in read are used only if the entry itself has an attestation; without them a
    // blank view still shows that one exists.
    v.attestation = read ? std::move(*read) : DeviceAttestationView{};
    // Must follow the assignment, since it overrides whatever flag read brought along: this
    // function does no verification.
    v.attestation->verified = false;
  }
  return v;
}

JoinCodeView join_code_view(std::string text, QrCodeView qr, std::uint64_t made_at) {
  return JoinCodeView{std::move(text), std::move(qr), made_at + kJoinCodeLifetimeSecs};
}

std::vector<std::uint16_t> auto_lock_choices(std::optional<std::uint16_t> max) {
  std::vector<std::uint16_t> out;
  for (std::uint16_t m : {1, 5, 15, 30, 60}) {
    if (!max || m <= *max) out.push_back(m);
  }
  // Adds the policy maximum as a choice of its own when it falls between the steps. A maximum of
  // 20 gives 1, 5, 15, 20; 15 is already there and is not doubled; 90 leaves the five steps; 0
  // gives an empty list.
  if (max && *max >= 1 && *max <= 59 && std::find(out.begin(), out.end(), *max) == out.end()) {
    out.push_back(*max);
    std::sort(out.begin(), out.end());
  }
  return out;
}

LockView lock_view(std::optional<proto::LockMethod> method, std::uint16_t chosen, bool can_change,
                   const proto::SecuritySection& policy) {
  LockView v;
  v.method = method;
  v.auto_lock_minutes = method ? chosen : kAutoLockWithoutSecret;
  const auto max = policy.max_auto_lock_minutes;
  // The stored choice stays uncapped in auto_lock_minutes; only this value obeys the policy, with
  // a floor of one minute. Chosen 30 under a maximum of 10 gives 10, and a maximum of 0 gives 1.
  v.effective_minutes =
      std::max<std::uint16_t>(1, max ? std::min(v.auto_lock_minutes, *max) : v.auto_lock_minutes);
  v.choices = auto_lock_choices(max);
  v.can_change_secret = can_change;
  v.policy.max_auto_lock_minutes = max;
  v.policy.password_only = policy.app_lock_type == proto::AppLockType::PasswordOnly;
  v.policy.required =
      policy.app_lock || max.has_value() || policy.app_lock_type != proto::AppLockType::Any;
  v.policy.wipe_after_failed_unlocks = policy.wipe_after_failed_unlocks;
  // Only a PIN under a password-only policy clears this. Having no lock method leaves it true, so
  // read it together with policy.required.
  v.compliant = !(method == proto::LockMethod::Pin && v.policy.password_only);
  return v;
}

}  // namespace vantrel::ipc
