#pragma once
// Loading the device's organisation policy state: the organisation identity check, the protected
// part's digest of a policy document and `decode_policy_state`, which accepts only what the
// device could have written itself.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "vantrel/proto/org/policy_document.hpp"
#include "vantrel/proto/org/policy_record.hpp"
#include "vantrel/proto/org/policy_state.hpp"

namespace vantrel::crypto {

// The error of the organisation policy operations, by number. Only Invalid carries a name.
enum class PolicyErrorKind : std::uint8_t {
  Foreign = 0,
  Stale = 1,
  OpenFailed = 2,
  Malformed = 3,
  HeaderMismatch = 4,
  BadSignature = 5,
  BadKey = 6,
  NotEnoughApprovals = 7,
  IssuedInFuture = 8,
  Invalid = 9,
  TooLarge = 10,
  EncodeFailed = 11,
};

struct PolicyError {
  PolicyErrorKind kind = PolicyErrorKind::Malformed;
  std::string_view name;  // with Invalid: the field that failed (a static text)

  static PolicyError of(PolicyErrorKind k) noexcept { return PolicyError{k, {}}; }
  static PolicyError invalid(std::string_view field) noexcept {
    return PolicyError{PolicyErrorKind::Invalid, field};
  }
  std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(kind); }
  friend bool operator==(const PolicyError&, const PolicyError&) = default;
};

// Every failed decode of a policy record is Malformed to the policy code; the kind is for logs.
inline PolicyError policy_record_malformed(const proto::PolicyRecordError&) noexcept {
  return PolicyError::of(PolicyErrorKind::Malformed);
}

// The policy code's validation of a document (success, or Invalid with the failing check's name).
// `decode_policy_state` answers its error unchanged.
using PolicyDocumentCheck =
    std::function<std::expected<void, PolicyError>(const proto::PolicyDocument&)>;

// The name trimmed of white space (1 to 64 bytes, else Invalid "org name"); the owner key and
// each admin key parse (else BadKey); no admin key equals the owner key or a later admin key
// (else Invalid "admin keys"); at most 16 admin keys (else TooLarge).
std::expected<proto::OrgIdentity, PolicyError> org_identity_check(
    const proto::Digest32& org_id, std::string_view name, std::span<const std::uint8_t> owner_key,
    std::span<const proto::HybridPublicKey> admin_keys,
    std::span<const std::uint8_t, 32> policy_key);

// BLAKE3 of the protected part: `min_days` as an option of u32, the archive section, the wipe
// orders, and the offsite section only when it differs from its default. EncodeFailed when the
// part cannot be written.
std::expected<proto::Digest32, PolicyError> policy_part_digest(const proto::PolicyDocument& d);

// The stored state at every layout and level (Malformed when none reads), its identity checked
// (the state carries the trimmed name), and an applied policy validated by `check`, non-zero, of
// its stored digest and not above `newest_seen` (else Malformed).
std::expected<proto::OrgPolicyState, PolicyError> decode_policy_state(
    proto::ByteView bytes, const PolicyDocumentCheck& check);

// ---- reading a loaded state

const proto::OrgIdentity& org_identity_of(const proto::OrgPolicyState& state) noexcept;
// The applied bundle version, none while nothing is applied.
std::optional<std::uint64_t> applied_policy_version(const proto::OrgPolicyState& state) noexcept;
std::uint64_t org_key_epoch(const proto::OrgPolicyState& state) noexcept;

// Why the app must lock (wire numbers and the interface's names "out_of_date", "app_too_old",
// "revoked", "wipe").
enum class PolicyLock : std::uint8_t { OutOfDate = 0, AppTooOld = 1, Revoked = 2, Wipe = 3 };
// How current the applied policy is: "current", "update_pending", "out_of_date".
enum class PolicyCompliance : std::uint8_t { Current = 0, UpdatePending = 1, OutOfDate = 2 };

// A state not confirmed current for longer than this is stale.
inline constexpr std::uint64_t kPolicyStaleAfterSeconds = 604'800;

struct PolicyStatus {
  std::uint64_t version = 0;  // applied version, 0 when none
  std::uint64_t newest_seen = 0;
  std::uint64_t days_since_confirmed = 0;
  std::optional<PolicyLock> lock;
  PolicyCompliance compliance = PolicyCompliance::Current;
  friend bool operator==(const PolicyStatus&, const PolicyStatus&) = default;
};

// The status at `now` for a client of version `running`. Stale: more than 7 days since
// `confirmed_at` (a clock behind it counts as 0 s). Compliance: out of date when stale, else
// update pending when a newer version is known, else current. Lock, from the document in force,
// the first that applies: this device ordered wiped, revoked, the client older than the minimum
// version, stale while `lock_when_out_of_date`.
PolicyStatus policy_status(const proto::OrgPolicyState& state, std::uint64_t now,
                           const proto::AppVersion& running) noexcept;

}  // namespace vantrel::crypto
