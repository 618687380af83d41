#include "vantrel/crypto/org/policy_rekey.hpp"

#include <array>

namespace vantrel::crypto {

std::expected<proto::OrgIdentity, PolicyError> org_identity_from_anchor(
    const OrgIdentityClaims& anchor, std::span<const std::uint8_t, 32> policy_key) {
  return org_identity_check(anchor.org_id, anchor.name, anchor.owner_key, anchor.admin_keys,
                            policy_key);
}

std::expected<void, PolicyError> check_rekey_identity(std::uint64_t new_epoch,
                                                      const OrgIdentityClaims& record) {
  if (new_epoch == 0 || record.admin_keys.empty())
    return std::unexpected(PolicyError::invalid("rekey"));
  const std::array<std::uint8_t, 32> no_key{};
  auto identity =
      org_identity_check(record.org_id, "-", record.owner_key, record.admin_keys, no_key);
  if (!identity) return std::unexpected(identity.error());
  return {};
}

std::expected<std::uint64_t, PolicyError> apply_org_rekey(
    proto::OrgPolicyState& state, proto::ByteView rotation_record, proto::ByteView rotation_commit,
    const DeviceKeySet& key_set, std::uint64_t now, const RekeyStep& step) {
  if (device_id(key_set) != state.device_id)
    return std::unexpected(PolicyError::of(PolicyErrorKind::Foreign));
  if (!step) return std::unexpected(PolicyError::of(PolicyErrorKind::EncodeFailed));
  auto outcome =
      step(state.identity, state.key_epoch, key_set, rotation_record, rotation_commit, now);
  if (!outcome) return std::unexpected(outcome.error());
  state.identity = std::move(outcome->identity);
  state.key_epoch = outcome->key_epoch;
  return state.key_epoch;
}

}  // namespace vantrel::crypto
