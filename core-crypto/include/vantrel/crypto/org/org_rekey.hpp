#pragma once
// Organisation key rotation (proto/org/org_rekey.hpp): the commitments to the new keys, the
// administrators' approvals and their count, signing, sealing and opening the rotation record,
// the per-device slot that carries the new shared key, and its application on a member device.
//
// A member device moves to the new identity and epoch only when every check has passed; on any
// failure the caller's identity and epoch are left as they were. The new shared key and every
// derived secret live in wiping containers.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/org/policy_state.hpp"
#include "vantrel/crypto/org/sealed_records.hpp"
#include "vantrel/crypto/primitives/aead.hpp"
#include "vantrel/proto/org/org_rekey.hpp"
#include "vantrel/proto/org/policy_state.hpp"

namespace vantrel::crypto {

// A signed record may be issued at most this far ahead of the device's clock.
inline constexpr std::uint64_t kOrgClockSkewMax = 300;

// BLAKE3 key derivation "vantrel/v1/org-rekey-commit" over the org id, the epoch as 8 bytes
// big-endian, the index byte (0 the shared key, 1 the second key) and the key.
proto::Digest32 rekey_commit_digest(const proto::OrgId& org_id, std::uint64_t epoch,
                                    std::uint8_t index, KeyView key) noexcept;
inline proto::Digest32 shared_key_commit(const proto::OrgId& org_id, std::uint64_t epoch,
                                         KeyView shared_key) noexcept {
  return rekey_commit_digest(org_id, epoch, 0, shared_key);
}
inline proto::Digest32 second_key_commit(const proto::OrgId& org_id, std::uint64_t epoch,
                                         KeyView second_key) noexcept {
  return rekey_commit_digest(org_id, epoch, 1, second_key);
}

// BLAKE3 of the encoded proposal; EncodeFailed.
std::expected<proto::Digest32, PolicyError> proposal_digest(const proto::RekeyProposal& p);

// The first 16 bytes of BLAKE3 key derivation "vantrel/v1/org-rekey-slot" over the current
// shared key, the org id and the recipient's device id. Only a holder of the shared key can
// name a device's slot.
proto::RekeySlotId rekey_slot_id(KeyView shared_key, const proto::OrgId& org_id,
                                 const proto::DeviceId& device_id) noexcept;

// Epoch 0 or no admin keys is Invalid "rekey"; then the identity check of the proposal's keys
// (BadKey, Invalid "admin keys", TooLarge).
std::expected<void, PolicyError> check_rekey_proposal(const proto::RekeyProposal& p);
// The proposal check; anchor version 0 or a blank org name is Invalid "rekey"; two approvals by
// one key is Invalid "rekey approvals".
std::expected<void, PolicyError> check_rekey_record(const proto::RekeyRecord& r);

// An administrator's approval of the proposal: BadKey when its public form is not a key,
// EncodeFailed when encoding or signing fails.
std::expected<proto::RekeyApproval, PolicyError> sign_rekey_approval(const IdentityKey& admin_key,
                                                                     const proto::RekeyProposal& p);
// BadKey (the key does not parse), BadSignature (the signature does not parse or verify).
std::expected<void, PolicyError> verify_rekey_approval(const proto::RekeyApproval& a,
                                                       const proto::RekeyProposal& p);
// The number of distinct keys among `admin_keys` with at least one approval that verifies.
// Approvals by other keys, repeated keys and approvals that fail are not counted.
std::size_t count_rekey_approvals(const proto::RekeyProposal& p,
                                  std::span<const proto::RekeyApproval> approvals,
                                  std::span<const proto::HybridPublicKey> admin_keys);

// Signs with the organisation identity key: BadKey, Foreign (its BLAKE3 is not the proposal's
// org id), the record check, EncodeFailed.
std::expected<proto::SignedRekey, PolicyError> sign_rekey(const IdentityKey& identity_key,
                                                          proto::RekeyRecord record);
// The signer's BLAKE3 and the proposal's org id must be `expected_org` (Foreign), the key parse
// (BadKey), the signature verify (BadSignature); then the record check.
std::expected<void, PolicyError> verify_signed_rekey(const proto::SignedRekey& r,
                                                     const proto::OrgId& expected_org);
// Sealed under the outgoing shared key as the rotation kind, version = the epoch. EncodeFailed,
// TooLarge (a ciphertext over 196,608 bytes).
std::expected<proto::SealedOrgRecord, PolicyError> seal_rekey(KeyView shared_key,
                                                              const proto::SignedRekey& r);
// Foreign (before any decryption), OpenFailed, Malformed, HeaderMismatch (the proposal names
// another org id or epoch than the header), then verify_signed_rekey.
std::expected<proto::SignedRekey, PolicyError> open_rekey(KeyView shared_key,
                                                          const proto::OrgId& expected_org,
                                                          const proto::SealedOrgRecord& sealed);
// The sealed rotation record as the policy service hands it out; every failure is Malformed.
std::expected<proto::SealedOrgRecord, PolicyError> decode_sealed_rekey(proto::ByteView bytes);

// What the administrator side needs of one member device.
struct RekeyRecipient {
  proto::DeviceId device_id{};
  proto::X25519PublicKey x25519_key;  // the device's identity X25519 key
  std::uint32_t kem_key_id = 0;
  proto::KemPublicKey kem_key;  // one of the device's ML-KEM-768 pre-keys
};

// The associated data of a slot: {org id, epoch, device id, pre-key id, proposal digest}.
std::expected<proto::Bytes, PolicyError> rekey_slot_context(const proto::RekeyProposal& p,
                                                            const proto::DeviceId& device_id,
                                                            std::uint32_t key_id);
// Seals the new shared key to one device. EncodeFailed (encoding or randomness), TooLarge.
std::expected<proto::MemberRekeySlot, PolicyError> seal_rekey_slot(const proto::RekeyProposal& p,
                                                                   const RekeyRecipient& recipient,
                                                                   KeyView new_shared_key);
// Opens the own slot: OpenFailed (no kept pre-key of that id, or the box does not open),
// Malformed (not a KEM ciphertext, or not 32 bytes inside), HeaderMismatch (the key does not
// match the proposal's shared-key commitment).
std::expected<Key32, PolicyError> open_rekey_slot(const DeviceKeySet& own,
                                                  const proto::RekeyProposal& p,
                                                  const proto::MemberRekeySlot& slot);

struct AppliedRekey {
  proto::OrgIdentity identity;
  std::uint64_t epoch = 0;
};

// A member device's application of a rotation, the held identity and epoch given and never
// changed: Foreign (another org), Stale (an epoch not above the held one, before decryption),
// the failures of open_rekey, IssuedInFuture (more than 300 s ahead of `now`),
// NotEnoughApprovals (fewer than min(2, admins) of the held admin keys, 1 with none), the
// failures of open_rekey_slot and of the identity check of the new keys.
std::expected<AppliedRekey, PolicyError> apply_rekey(
    const proto::OrgIdentity& identity, std::uint64_t current_epoch, const DeviceKeySet& own,
    const proto::SealedOrgRecord& sealed, const proto::MemberRekeySlot& slot, std::uint64_t now);

// The same over the stored state and the fetched bytes: Foreign when `own` is not the enrolled
// device, Malformed when either byte string does not read; on success the identity and the key
// epoch are replaced together and the new epoch is answered, else `state` is unchanged.
std::expected<std::uint64_t, PolicyError> apply_rekey_to_state(proto::OrgPolicyState& state,
                                                               proto::ByteView rotation,
                                                               proto::ByteView slot,
                                                               const DeviceKeySet& own,
                                                               std::uint64_t now);

}  // namespace vantrel::crypto
