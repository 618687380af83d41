#pragma once
// The organisation identity a member device holds, as the anchor and key rotations set it: the
// identity built from an anchor's claims, the check of the identity a rotation record names, and
// applying a rotation to the policy state. Opening the anchor and the rotation records (and the
// rotation step itself: approvals, sealed slots, epochs) belongs to those records' code, which
// hands its parts to these functions; the step is passed in as `RekeyStep`.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/org/policy_state.hpp"

namespace vantrel::crypto {

// What an anchor or a rotation record says the organisation is.
struct OrgIdentityClaims {
  proto::OrgId org_id{};
  std::string_view name;
  std::span<const std::uint8_t> owner_key;  // 1,984 bytes
  std::span<const proto::HybridPublicKey> admin_keys;
};

// `org_identity_check` on the anchor's claims with the given policy key.
std::expected<proto::OrgIdentity, PolicyError> org_identity_from_anchor(
    const OrgIdentityClaims& anchor, std::span<const std::uint8_t, 32> policy_key);

// A rotation record's identity part is acceptable: a new epoch of 0 or no administrators is
// Invalid "rekey"; otherwise the errors of `org_identity_check` on its organisation id, the name
// "-", its owner and administrator keys and an all-zero policy key (the identity is discarded).
std::expected<void, PolicyError> check_rekey_identity(std::uint64_t new_epoch,
                                                      const OrgIdentityClaims& record);

// The rotation step over the held identity and epoch: decodes the rotation record and its
// commit (Malformed), checks them and opens this device's slot; the new identity and epoch, or
// the step's error.
struct RekeyOutcome {
  proto::OrgIdentity identity;
  std::uint64_t key_epoch = 0;
};
using RekeyStep = std::function<std::expected<RekeyOutcome, PolicyError>(
    const proto::OrgIdentity& identity, std::uint64_t key_epoch, const DeviceKeySet& key_set,
    proto::ByteView rotation_record, proto::ByteView rotation_commit, std::uint64_t now)>;

// A rotation meant for another device (the key set's device id is not the state's) is Foreign
// before anything is read; otherwise `step` runs and, only when it succeeds, the identity (name,
// keys, organisation id, policy key) and the key epoch are replaced; the applied policy and the
// bookkeeping stay. Returns the new epoch; on any failure the state is as it was.
std::expected<std::uint64_t, PolicyError> apply_org_rekey(proto::OrgPolicyState& state,
                                                          proto::ByteView rotation_record,
                                                          proto::ByteView rotation_commit,
                                                          const DeviceKeySet& key_set,
                                                          std::uint64_t now, const RekeyStep& step);

}  // namespace vantrel::crypto
