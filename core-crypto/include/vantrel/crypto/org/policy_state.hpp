#pragma once
// Loading the device's organisation policy state: the organisation identity check, the protected
// part's digest of a policy document and `decode_policy_state`, which accepts only what the
// device could have written itself.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>

#include "vantrel/proto/org/policy_document.hpp"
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

}  // namespace vantrel::crypto
