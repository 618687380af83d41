#pragma once
// The organisation policy state a member's device keeps in its app-state row "policy": who the
// organisation is, the policy the device applied and the bookkeeping of whether it is current.
// This header holds the record and its two stored layouts; the checks of a loaded state (the
// identity, the applied document and its digest) are core-crypto's `decode_policy_state`.
//
// The record is named `OrgPolicyState` because `PolicyState` is the organisation record's policy
// part (org_record.hpp).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/proto/device/device.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/org/policy_document.hpp"
#include "vantrel/proto/org/schema_level.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kOrgIdentityNameMax = 64;
inline constexpr std::size_t kOrgIdentityAdminsMax = 16;

// The organisation as this device knows it. `policy_key` seals bundles and directories.
struct OrgIdentity {
  std::string name;  // 1 to 64 bytes, trimmed
  std::vector<HybridPublicKey> admin_keys;
  HybridPublicKey owner_key;
  Digest32 org_id{};
  WipedArray<32> policy_key;
  friend bool operator==(const OrgIdentity&, const OrgIdentity&) = default;
};

// The last bundle applied.
struct AppliedPolicy {
  std::uint64_t version = 0;
  std::uint64_t issued_at = 0;
  PolicyDocument document;
  Digest32 digest{};  // the protected part's digest of `document`
  VANTREL_FIELDS(version, issued_at, document, digest)
  friend bool operator==(const AppliedPolicy&, const AppliedPolicy&) = default;
};

struct OrgPolicyState {
  std::optional<AppliedPolicy> applied;
  OrgIdentity identity;
  DeviceId device_id{};
  std::uint64_t confirmed_at = 0;  // Unix seconds
  std::uint64_t newest_seen = 0;
  std::uint64_t key_epoch = 0;
  friend bool operator==(const OrgPolicyState&, const OrgPolicyState&) = default;
};

// The stored layout, fields in their byte order. The previous layout ends before `key_epoch`.
struct PolicyStateLayout {
  Digest32 org_id{};
  std::string name;
  HybridPublicKey owner_key;
  std::vector<HybridPublicKey> admin_keys;
  WipedArray<32> policy_key;
  DeviceId device_id{};
  std::optional<AppliedPolicy> applied;
  std::uint64_t confirmed_at = 0;
  std::uint64_t newest_seen = 0;
  std::uint64_t key_epoch = 0;
  VANTREL_FIELDS(org_id, name, owner_key, admin_keys, policy_key, device_id, applied, confirmed_at,
                 newest_seen, key_epoch)
};
struct PreviousPolicyStateLayout {
  Digest32 org_id{};
  std::string name;
  HybridPublicKey owner_key;
  std::vector<HybridPublicKey> admin_keys;
  WipedArray<32> policy_key;
  DeviceId device_id{};
  std::optional<AppliedPolicy> applied;
  std::uint64_t confirmed_at = 0;
  std::uint64_t newest_seen = 0;
  VANTREL_FIELDS(org_id, name, owner_key, admin_keys, policy_key, device_id, applied, confirmed_at,
                 newest_seen)
};
VANTREL_EXTERN_LEVELLED_CODEC(PolicyStateLayout);
VANTREL_EXTERN_LEVELLED_CODEC(PreviousPolicyStateLayout);

// A new member's state: nothing applied, confirmed now, nothing seen, epoch 0.
OrgPolicyState policy_state_new(OrgIdentity identity, const DeviceId& device_id,
                                std::uint64_t now) noexcept;

// The applied document, or the shared default when nothing is applied.
const PolicyDocument& current_policy_document(const OrgPolicyState& state) noexcept;

// A state read in the previous layout, with `key_epoch` 0.
OrgPolicyState upgrade_policy_state(PreviousPolicyStateLayout previous) noexcept;

// The version 0 and the state in the current layout, the document at `level`, in a buffer of
// exactly its size (the policy key is in it).
std::expected<Bytes, ProtoError> encode_policy_state(const OrgPolicyState& state,
                                                     SchemaLevel level = kCurrentSchemaLevel);

// One attempt at `level`: the current layout, else the previous one upgraded.
std::expected<OrgPolicyState, ProtoError> read_policy_state_at(ByteView in, SchemaLevel level);

// The attempts at levels 11, 10, 9 and 8 in turn; the first that succeeds gives the state, else
// the error of the first attempt. Nothing is checked beyond the bytes.
std::expected<OrgPolicyState, ProtoError> read_stored_policy_state(ByteView in);

}  // namespace vantrel::proto
