#pragma once
// The records of an organisation key rotation: the proposed rotation with the new key and the new
// organisation secret sealed for every admin, and the organisation record's rotation state with
// the applied rotation while it is being published.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/org/chip_envelope.hpp"
#include "vantrel/proto/org/offsite_policy.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kOrgAdminsMax = 16;
inline constexpr std::size_t kRekeyRecordMax = 196864;  // 0x30100

// The new organisation secret sealed to one admin's chip key, bound to the organisation id.
struct AdminSeal {
  AddressText user_id;
  ChipEnvelope seal;
  VANTREL_FIELDS(user_id, seal)
  friend bool operator==(const AdminSeal&, const AdminSeal&) = default;
};

struct KeyRotation {
  Digest32 org_id{};
  std::uint64_t epoch = 0;  // the rotation state's epoch plus one
  HybridPublicKey new_key;
  BoundedList<HybridPublicKey, kOrgAdminsMax> admin_keys;  // the admins' keys when proposed
  Digest32 commit_a{};
  Digest32 commit_b{};
  BoundedList<AdminSeal, kOrgAdminsMax> admin_seals;
  VANTREL_FIELDS(org_id, epoch, new_key, admin_keys, commit_a, commit_b, admin_seals)
  friend bool operator==(const KeyRotation&, const KeyRotation&) = default;
};

// An approving admin's key and its rekey approval signature.
struct RotationSignature {
  HybridPublicKey admin_key;
  HybridSignature signature;
  VANTREL_FIELDS(admin_key, signature)
  friend bool operator==(const RotationSignature&, const RotationSignature&) = default;
};

struct RotationProgress {
  KeyRotation rotation;
  BoundedList<RotationSignature, kOrgAdminsMax> signatures;
  BoundedBytes<kRekeyRecordMax> rekey_record;  // empty when the rotation is first applied
  Digest32 rekey_digest{};                     // zero when the rotation is first applied
  VANTREL_FIELDS(rotation, signatures, rekey_record, rekey_digest)
  friend bool operator==(const RotationProgress&, const RotationProgress&) = default;
};

// The organisation record's last field. The empty state is the three bytes 00 00 00.
struct RotationState {
  std::uint64_t epoch = 0;      // 0 before any rotation
  std::uint64_t due_since = 0;  // 0 while no rotation is due
  std::optional<RotationProgress> progress;
  VANTREL_FIELDS(epoch, due_since, progress)
  friend bool operator==(const RotationState&, const RotationState&) = default;
};

inline constexpr std::size_t kEmptyRotationStateLen = 3;

// The epoch a rotation proposed now would carry: the current one plus one, saturating.
std::uint64_t next_rotation_epoch(const RotationState& s) noexcept;

}  // namespace vantrel::proto
