#pragma once
// The records of an organisation key rotation as members receive it: the proposal the
// administrators approve, their approvals, the rotation record signed by the organisation
// identity key (sealed under the outgoing shared key as the rotation kind of sealed_records.hpp),
// and the per-device slot that carries the new shared key to one member device, with the
// associated data that binds the slot to its proposal and device.
//
// The administrators' own copy of a rotation (`OrgRekey` with its `RekeySlot`s in org_admin.hpp)
// is another record; the member slot here is `MemberRekeySlot`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "vantrel/proto/device/device.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/boxed.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/org/org_admin.hpp"

namespace vantrel::proto {

inline constexpr std::string_view kRekeyApprovalSigningLabel = "vantrel/v1/org-rekey-approval";
inline constexpr std::string_view kRekeySigningLabel = "vantrel/v1/org-rekey";
inline constexpr std::string_view kRekeySlotIdLabel = "vantrel/v1/org-rekey-slot";
inline constexpr std::string_view kRekeyCommitLabel = "vantrel/v1/org-rekey-commit";

inline constexpr std::size_t kRekeyAdminKeysMax = 16;
inline constexpr std::size_t kRekeyApprovalsMax = 16;
inline constexpr std::size_t kRekeyOrgNameMax = 64;
inline constexpr std::size_t kRekeySlotCiphertextMax = 64;  // the 32-byte key and its tag, padded
inline constexpr std::size_t kRekeySlotIdLen = 16;

using RekeySlotId = std::array<std::uint8_t, kRekeySlotIdLen>;

// What the administrators approve (no version prefix of its own).
struct RekeyProposal {
  OrgId org_id{};
  std::uint64_t epoch = 0;  // the new key epoch; never 0 in a valid proposal
  Boxed<HybridPublicKey> signing_key;
  BoundedList<HybridPublicKey, kRekeyAdminKeysMax> admin_keys;
  Digest32 shared_key_commit{};  // commitment of index 0 to the new shared key
  Digest32 second_key_commit{};  // commitment of index 1 to the administrators' second key
  VANTREL_FIELDS(org_id, epoch, signing_key, admin_keys, shared_key_commit, second_key_commit)
  friend bool operator==(const RekeyProposal&, const RekeyProposal&) = default;
};

// One administrator's signature over the proposal's approval bytes.
struct RekeyApproval {
  Boxed<HybridPublicKey> admin_key;
  Boxed<HybridSignature> signature;
  VANTREL_FIELDS(admin_key, signature)
  friend bool operator==(const RekeyApproval&, const RekeyApproval&) = default;
};

// The body the organisation identity key signs.
struct RekeyRecord {
  RekeyProposal proposal;
  std::uint64_t issued_at = 0;
  BoundedString<kRekeyOrgNameMax> org_name;
  std::uint64_t anchor_version = 0;
  BoundedList<RekeyApproval, kRekeyApprovalsMax> approvals;
  VANTREL_FIELDS(proposal, issued_at, org_name, anchor_version, approvals)
  friend bool operator==(const RekeyRecord&, const RekeyRecord&) = default;
};

// The plaintext of a rotation seal (versioned).
struct SignedRekey {
  Boxed<HybridPublicKey> signer_key;
  RekeyRecord body;
  Boxed<HybridSignature> signature;
  VANTREL_FIELDS(signer_key, body, signature)
  friend bool operator==(const SignedRekey&, const SignedRekey&) = default;
};

// The new shared key sealed to one member device (versioned): a hybrid sealed box to the
// device's X25519 key and one of its ML-KEM-768 pre-keys.
struct MemberRekeySlot {
  std::uint32_t key_id = 0;  // the recipient's ML-KEM pre-key id
  X25519PublicKey ephemeral_key;
  KemCiphertext kem_ciphertext;
  std::array<std::uint8_t, 24> nonce{};
  BoundedBytes<kRekeySlotCiphertextMax> ciphertext;
  VANTREL_FIELDS(key_id, ephemeral_key, kem_ciphertext, nonce, ciphertext)
  friend bool operator==(const MemberRekeySlot&, const MemberRekeySlot&) = default;
};

// The associated data of a slot's sealed box (written without a version).
struct RekeySlotContext {
  OrgId org_id{};
  std::uint64_t epoch = 0;
  DeviceId device_id{};
  std::uint32_t key_id = 0;
  Digest32 proposal_digest{};  // BLAKE3 of the encoded proposal
  VANTREL_FIELDS(org_id, epoch, device_id, key_id, proposal_digest)
  friend bool operator==(const RekeySlotContext&, const RekeySlotContext&) = default;
};

// The proposal's encoding (no version): what its digest and the approvals cover.
std::expected<Bytes, ProtoError> encode_rekey_proposal(const RekeyProposal& p);
// "vantrel/v1/org-rekey-approval", then the proposal.
std::expected<Bytes, ProtoError> rekey_approval_signing_bytes(const RekeyProposal& p);
// "vantrel/v1/org-rekey", then the record (no version).
std::expected<Bytes, ProtoError> rekey_signing_bytes(const RekeyRecord& r);

// The versioned forms with the canonical read; the bounds above are read errors.
std::expected<Bytes, ProtoError> encode_signed_rekey(const SignedRekey& r);
std::expected<SignedRekey, ProtoError> decode_signed_rekey(ByteView in);
std::expected<Bytes, ProtoError> encode_rekey_slot(const MemberRekeySlot& s);
std::expected<MemberRekeySlot, ProtoError> decode_rekey_slot(ByteView in);

std::expected<Bytes, ProtoError> encode_rekey_slot_context(const RekeySlotContext& c);

}  // namespace vantrel::proto
