#pragma once
// Op ids, stamps, signed bytes, signing and verification.
//
// The op id is the first 16 bytes of the plain BLAKE3 hash of replica (16 bytes), time (8 bytes
// big-endian) and counter (4 bytes big-endian). An op is signed over "vantrel/v1/sync-op" then
// its body (no version, no signature).

#include <functional>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/sync/clock.hpp"
#include "vantrel/sync/sync_records.hpp"

namespace vantrel::sync {

// Signs an unsigned op with this device's identity key (by calling sign_sync_op). Built by the
// owner of the sync state, which keeps the private key; the sync log never sees it.
using SyncSigner = std::function<SyncResult<SyncOp>(const UnsignedOp&)>;

Id16 sync_op_id(const DeviceId& replica, std::uint64_t time, std::uint32_t counter) noexcept;

// True when the op's id is the one its replica, time and counter give.
bool sync_op_id_matches(const UnsignedOp& op) noexcept;

UnsignedOp sync_op_new(const DeviceId& replica, std::uint64_t time, std::uint32_t counter,
                       SyncChange change);

OpStamp op_stamp(const UnsignedOp& op) noexcept;
inline OpStamp op_stamp(const SyncOp& op) noexcept { return op_stamp(op.body); }

// The label and the op body, in a wiping buffer.
SyncResult<crypto::SecretBytes> sync_op_signed_bytes(const UnsignedOp& op);
inline SyncResult<crypto::SecretBytes> sync_op_signed_bytes(const SyncOp& op) {
  return sync_op_signed_bytes(op.body);
}

// Corrupt when the body cannot be encoded, SigningFailed when the key does not sign.
SyncResult<SyncOp> sign_sync_op(const UnsignedOp& op, const crypto::IdentityKey& key);

// In this order: the key's device id must be the op's replica (DeviceMismatch), the op id must
// match the stamp (Corrupt), then the signature must verify with both halves (BadSignature).
SyncResult<void> verify_sync_op(const SyncOp& op, const proto::HybridPublicKey& key);

// A signer over a key the caller keeps alive.
SyncSigner signer_of(const crypto::IdentityKey& key);

}  // namespace vantrel::sync
