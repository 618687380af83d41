#pragma once
// The session's organisation slot: the decoded organisation policy state the session holds (none
// for an account of no organisation) and every read and change of it. Each operation takes the
// slot's mutex for one synchronous piece of work and releases it before answering; nothing here
// awaits, sends a request or runs a store job, so callers take what they need (a fetch context,
// the encoded row, a receipt) and do the slow part afterwards.
//
// The slot also keeps the session's document in force (`document`) in step with the applied
// bundle, which the send, scan and settings checks read through `session_policy_snapshot`.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/crypto/org/org_rekey.hpp"
#include "vantrel/crypto/org/policy_access.hpp"
#include "vantrel/crypto/org/policy_state.hpp"
#include "vantrel/ipc/org/org.hpp"
#include "vantrel/proto/org/policy_receipt.hpp"
#include "vantrel/proto/org/policy_state.hpp"
#include "vantrel/proto/org/sealed_records.hpp"

namespace vantrel::api {

// Why the device must lock, first match wins: 3 wipe, 2 revoked, 1 app too old, 0 out of date;
// 255 none.
enum class LockVerdict : std::uint8_t {
  OutOfDate = 0,
  AppTooOld = 1,
  Revoked = 2,
  Wipe = 3,
  None = 255,
};

struct LockReport {
  std::uint64_t applied_version = 0;
  std::uint64_t latest_version = 0;
  std::uint64_t days_since_confirmed = 0;
  LockVerdict verdict = LockVerdict::None;
  // 2 more than seven days since the last confirmation, 1 a newer version is known, else 0.
  std::uint8_t update_pending = 0;
  friend bool operator==(const LockReport&, const LockReport&) = default;
};

// The lock report of a state at `now` for the running version (the one verdict function of the
// policy watch, the send check and the app session's periodic check).
LockReport device_lock_verdict(const proto::OrgPolicyState& state, std::uint64_t now,
                               std::string_view running = kAppVersion);

// What the policy requests of the device carry.
struct PolicyFetchContext {
  proto::OrgId org_id{};
  std::uint64_t applied_version = 0;
  crypto::Key32 access_key;
};
struct OrgAccessContext {
  proto::OrgId org_id{};
  crypto::Key32 access_key;
};
struct RekeyFetchContext {
  proto::OrgId org_id{};
  proto::RekeySlotId slot_id{};
  crypto::Key32 access_key;
};

struct EffectivePolicy {
  proto::PolicyDocument document;
  bool restricted = false;  // the lock verdict is not none
};

// A view on the session's slot (`Session::org_state`); cheap to make, holds nothing itself.
class OrgPolicySlot {
 public:
  explicit OrgPolicySlot(OrgStateCell& cell) noexcept : cell_(cell) {}
  explicit OrgPolicySlot(Session& session) noexcept;

  // ---- snapshots (none, 0 or the default document without an organisation)
  std::optional<proto::OrgId> org_id_snapshot();
  std::optional<std::string> org_name_snapshot();
  std::uint64_t applied_policy_version();
  std::optional<PolicyFetchContext> policy_fetch_context();
  std::optional<OrgAccessContext> org_access_context();
  std::optional<RekeyFetchContext> rekey_fetch_context();
  std::optional<crypto::WakeToken> org_wake_token();
  std::optional<proto::OrgPolicyState> state_copy();
  proto::PolicyDocument policy_snapshot();
  EffectivePolicy effective_policy(std::uint64_t now);
  std::optional<LockReport> lock_report(std::uint64_t now);
  // What the settings screens show of the organisation's policy on this device, the summary
  // written for `viewer` (the account's own address); none without an organisation.
  std::optional<ipc::OrgPolicyView> org_policy_view(std::string_view viewer, std::uint64_t now);
  LockVerdict device_lock_check(std::uint64_t now);

  // The receipt of the applied version: none without an organisation or an applied bundle.
  std::expected<std::optional<proto::PolicyReceipt>, crypto::PolicyError> org_receipt(
      const crypto::IdentityKey& device_key);
  // The encoded state for row 0xA5 (the caller wipes it); none without an organisation;
  // EncodeFailed when it does not encode.
  std::expected<std::optional<proto::Bytes>, crypto::PolicyError> org_state_bytes();

  // ---- changes
  // Replaces the state (none: the account leaves its organisation) and the document in force.
  void set_org_state(std::optional<proto::OrgPolicyState> state);
  // Installs `state` when the slot holds none, in one step under the lock: none when installed,
  // else the id of the organisation already held (and `state` is dropped). Two enrolments that
  // race on one session so install one state, and the other sees it.
  std::optional<proto::OrgId> set_org_state_unless_held(proto::OrgPolicyState state);
  // Applies a fetched bundle: not_found without an organisation; a policy error leaves the state
  // untouched and answers internal (EncodeFailed) or policy_rejected (every other code).
  KindResult<proto::PolicyReceipt> apply_bundle_locked(proto::ByteView bundle,
                                                       const crypto::IdentityKey& device_key,
                                                       std::uint64_t now);
  // The service reports `version` as current; false without an organisation.
  bool record_policy_check(std::uint64_t version, std::uint64_t now);
  // A refused bundle that is genuine still raises the newest version seen. True when the bundle
  // is this organisation's and known or now recorded; false for another organisation or one
  // that does not open or verify; none without an organisation.
  std::optional<bool> note_bundle_locked(const proto::PolicyBundle& bundle, std::uint64_t now);
  // A fetched rotation and this device's slot applied: the new key epoch, or the policy error
  // with the state unchanged; none without an organisation.
  std::optional<std::expected<std::uint64_t, crypto::PolicyError>> apply_rekey_locked(
      proto::ByteView rotation, proto::ByteView slot, const crypto::DeviceKeySet& own,
      std::uint64_t now);

 private:
  OrgStateCell& cell_;
};

// The running session's slot.
inline OrgPolicySlot org_policy_slot(Session& session) { return OrgPolicySlot(session); }

}  // namespace vantrel::api
