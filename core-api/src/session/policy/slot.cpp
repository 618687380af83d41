/*
 * Gives locked access to the organisation policy state that a session holds in one shared cell.
 * Every slot method takes the cell's mutex, directly or through lock_report, and hands back values
 * rather than references, so callers can await or do slow work without the lock. The cell also
 * keeps a copy of the policy document in force, which must be refreshed whenever the state is
 * replaced or a bundle is applied. Without a state, readers return an empty or default result, not
 * an error.
 */
#include "vantrel/api/session/policy/slot.hpp"

#include <mutex>
#include <utility>

#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/org/policy_apply.hpp"
#include "vantrel/proto/text/semver.hpp"

namespace vantrel::api {

namespace {

// A version text that does not read counts as 0.0.0.
proto::AppVersion running_version(std::string_view text) {
  const auto v = proto::parse_semver(text);
  if (!v) return proto::AppVersion{};
  // The text 3.12.1 becomes {3, 12, 1}.
  return proto::AppVersion{static_cast<std::uint16_t>(v->major),
                           static_cast<std::uint16_t>(v->minor),
                           static_cast<std::uint16_t>(v->patch)};
}

// The lock reason is carried over by its number, so the two enums must keep matching values; a
// reason numbered 2 becomes the verdict numbered 2. No lock maps to None.
LockVerdict verdict_of(const std::optional<crypto::PolicyLock>& lock) {
  if (!lock) return LockVerdict::None;
  return static_cast<LockVerdict>(static_cast<std::uint8_t>(*lock));
}

// The document in force follows the applied bundle (the default one while none is applied).
void keep_document(OrgStateCell& cell) {
  if (cell.policy_state && cell.policy_state->applied) {
    cell.document = cell.policy_state->applied->document;
  } else {
    cell.document.reset();
  }
}

}  // namespace

// Works on the state passed in and takes no lock, so slot methods can call it while they hold the
// mutex. The update_pending field is a level, not a flag: 0 for current, 1 for an update pending,
// 2 for out of date.
LockReport device_lock_verdict(const proto::OrgPolicyState& state, std::uint64_t now,
                               std::string_view running) {
  const auto status = crypto::policy_status(state, now, running_version(running));
  LockReport r;
  r.applied_version = status.version;
  r.latest_version = status.newest_seen;
  r.days_since_confirmed = status.days_since_confirmed;
  r.verdict = verdict_of(status.lock);
  switch (status.compliance) {
    case crypto::PolicyCompliance::OutOfDate:
      r.update_pending = 2;
      break;
    case crypto::PolicyCompliance::UpdatePending:
      r.update_pending = 1;
      break;
    case crypto::PolicyCompliance::Current:
      r.update_pending = 0;
      break;
  }
  return r;
}

// Keeps a reference to the session's cell, which must exist and outlive the slot. Slots made for
// the same session share that cell, so creating one per call is enough.
OrgPolicySlot::OrgPolicySlot(Session& session) noexcept : cell_(*session.org_state) {}

std::optional<proto::OrgId> OrgPolicySlot::org_id_snapshot() {
  std::lock_guard lock(cell_.policy_mutex);
  if (!cell_.policy_state) return std::nullopt;
  return cell_.policy_state->identity.org_id;
}

std::optional<std::string> OrgPolicySlot::org_name_snapshot() {
  std::lock_guard lock(cell_.policy_mutex);
  if (!cell_.policy_state) return std::nullopt;
  return cell_.policy_state->identity.name;
}

std::uint64_t OrgPolicySlot::applied_policy_version() {
  std::lock_guard lock(cell_.policy_mutex);
  if (!cell_.policy_state) return 0;
  // A state with no applied policy gives 0, the same as no state at all.
  return crypto::applied_policy_version(*cell_.policy_state).value_or(0);
}

// All three values are read under one lock, so a fetch cannot mix the id of one state with the
// version or access key of another.
std::optional<PolicyFetchContext> OrgPolicySlot::policy_fetch_context() {
  std::lock_guard lock(cell_.policy_mutex);
  if (!cell_.policy_state) return std::nullopt;
  const auto& s = *cell_.policy_state;
  return PolicyFetchContext{s.identity.org_id, crypto::applied_policy_version(s).value_or(0),
                            crypto::policy_access_key_of(s.identity)};
}

std::optional<OrgAccessContext> OrgPolicySlot::org_access_context() {
  std::lock_guard lock(cell_.policy_mutex);
  if (!cell_.policy_state) return std::nullopt;
  const auto& id = cell_.policy_state->identity;
  return OrgAccessContext{id.org_id, crypto::policy_access_key_of(id)};
}

std::optional<RekeyFetchContext> OrgPolicySlot::rekey_fetch_context() {
  std::lock_guard lock(cell_.policy_mutex);
  if (!cell_.policy_state) return std::nullopt;
  const auto& s = *cell_.policy_state;
  return RekeyFetchContext{
      s.identity.org_id,
      crypto::rekey_slot_id(s.identity.policy_key.view(), s.identity.org_id, s.device_id),
      crypto::policy_access_key_of(s.identity)};
}

std::optional<crypto::WakeToken> OrgPolicySlot::org_wake_token() {
  std::lock_guard lock(cell_.policy_mutex);
  if (!cell_.policy_state) return std::nullopt;
  return crypto::policy_wake_token(cell_.policy_state->identity);
}

// The caller gets its own copy of the whole state; changes made to it do not reach the cell.
std::optional<proto::OrgPolicyState> OrgPolicySlot::state_copy() {
  std::lock_guard lock(cell_.policy_mutex);
  return cell_.policy_state;
}

std::optional<ipc::OrgPolicyView> OrgPolicySlot::org_policy_view(std::string_view viewer,
                                                                 std::uint64_t now) {
  std::lock_guard lock(cell_.policy_mutex);
  if (!cell_.policy_state) return std::nullopt;
  return ipc::build_org_policy_view(*cell_.policy_state, viewer, now);
}

proto::PolicyDocument OrgPolicySlot::policy_snapshot() {
  std::lock_guard lock(cell_.policy_mutex);
  if (cell_.document) return *cell_.document;
  return proto::PolicyDocument{};
}

// The document and the restriction come from the same moment, which two separate calls could not
// promise. With no state the default document applies and nothing is restricted.
EffectivePolicy OrgPolicySlot::effective_policy(std::uint64_t now) {
  std::lock_guard lock(cell_.policy_mutex);
  EffectivePolicy out;
  if (cell_.document) out.document = *cell_.document;
  if (cell_.policy_state) {
    // Calls the free function because lock_report would lock the mutex this method already holds.
    out.restricted = device_lock_verdict(*cell_.policy_state, now).verdict != LockVerdict::None;
  }
  return out;
}

std::optional<LockReport> OrgPolicySlot::lock_report(std::uint64_t now) {
  std::lock_guard lock(cell_.policy_mutex);
  if (!cell_.policy_state) return std::nullopt;
  return device_lock_verdict(*cell_.policy_state, now);
}

// Takes no lock of its own, as lock_report does that. A device in no organisation gets None.
LockVerdict OrgPolicySlot::device_lock_check(std::uint64_t now) {
  const auto report = lock_report(now);
  return report ? report->verdict : LockVerdict::None;
}

std::expected<std::optional<proto::PolicyReceipt>, crypto::PolicyError> OrgPolicySlot::org_receipt(
    const crypto::IdentityKey& device_key) {
  std::lock_guard lock(cell_.policy_mutex);
  // An empty value is a success meaning there is no state to give a receipt for; the error side is
  // left to failures in making one.
  if (!cell_.policy_state) return std::optional<proto::PolicyReceipt>{};
  return crypto::receipt_for_applied(*cell_.policy_state, device_key);
}

std::expected<std::optional<proto::Bytes>, crypto::PolicyError> OrgPolicySlot::org_state_bytes() {
  std::lock_guard lock(cell_.policy_mutex);
  if (!cell_.policy_state) return std::optional<proto::Bytes>{};
  auto bytes = proto::encode_policy_state(*cell_.policy_state);
  if (!bytes)
    return std::unexpected(crypto::PolicyError::of(crypto::PolicyErrorKind::EncodeFailed));
  return std::optional<proto::Bytes>(std::move(*bytes));
}

// Passing an empty state leaves the organisation: the state goes, and keep_document then clears
// the document too.
void OrgPolicySlot::set_org_state(std::optional<proto::OrgPolicyState> state) {
  std::optional<proto::OrgPolicyState> old;
  {
    std::lock_guard lock(cell_.policy_mutex);
    old = std::exchange(cell_.policy_state, std::move(state));
    keep_document(cell_);
  }
  // The old state (its shared key in a wiping array) is released outside the lock.
}

// Checks and installs under one lock, so of two enrolments racing each other only the first
// installs its state. An empty result means the given state went in; otherwise the result is the
// id already held and the given state is dropped. The caller compares that id with its own to tell
// the same organisation from a different one.
std::optional<proto::OrgId> OrgPolicySlot::set_org_state_unless_held(proto::OrgPolicyState state) {
  std::lock_guard lock(cell_.policy_mutex);
  if (cell_.policy_state) return cell_.policy_state->identity.org_id;
  cell_.policy_state = std::move(state);
  keep_document(cell_);
  return std::nullopt;
}

KindResult<proto::PolicyReceipt> OrgPolicySlot::apply_bundle_locked(
    proto::ByteView bundle, const crypto::IdentityKey& device_key, std::uint64_t now) {
  std::lock_guard lock(cell_.policy_mutex);
  if (!cell_.policy_state) return std::unexpected(proto::ErrorKind::NotFound);
  auto receipt = crypto::apply_bundle_entry(*cell_.policy_state, bundle, device_key, now);
  if (!receipt) {
    // An encoding failure is reported as internal; every other reason counts as the bundle being
    // rejected.
    return std::unexpected(receipt.error().kind == crypto::PolicyErrorKind::EncodeFailed
                               ? proto::ErrorKind::Internal
                               : proto::ErrorKind::PolicyRejected);
  }
  // Reached only after a successful apply, so a rejected bundle leaves the document in force as it
  // was.
  keep_document(cell_);
  return std::move(*receipt);
}

// False means only that there was no state to record the check in.
bool OrgPolicySlot::record_policy_check(std::uint64_t version, std::uint64_t now) {
  std::lock_guard lock(cell_.policy_mutex);
  if (!cell_.policy_state) return false;
  crypto::confirm_policy_current(*cell_.policy_state, version, now);
  return true;
}

// Three outcomes: empty without a state, otherwise true or false for whether noting the bundle
// yielded a value.
std::optional<bool> OrgPolicySlot::note_bundle_locked(const proto::PolicyBundle& bundle,
                                                      std::uint64_t now) {
  std::lock_guard lock(cell_.policy_mutex);
  if (!cell_.policy_state) return std::nullopt;
  return crypto::note_announced_bundle(*cell_.policy_state, bundle, now).has_value();
}

// The outer optional is empty when there is no state; the inner result carries the outcome of the
// rekey itself. Callers have to check both, in that order.
std::optional<std::expected<std::uint64_t, crypto::PolicyError>> OrgPolicySlot::apply_rekey_locked(
    proto::ByteView rotation, proto::ByteView slot, const crypto::DeviceKeySet& own,
    std::uint64_t now) {
  std::lock_guard lock(cell_.policy_mutex);
  if (!cell_.policy_state) return std::nullopt;
  return crypto::apply_rekey_to_state(*cell_.policy_state, rotation, slot, own, now);
}

}  // namespace vantrel::api
