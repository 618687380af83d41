/*
 * Derives op ids, builds unsigned ops, and signs and verifies them. The id is a hash of device,
 * time and counter, so it can be recomputed from the body, while the hybrid signature covers the
 * labelled encoding of the body. Signing and verifying both take their input from
 * sync_op_signed_bytes, so they work on the same bytes.
 */
#include "vantrel/sync/sync_op.hpp"

#include <array>

#include "exact_encoding.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::sync {

Id16 sync_op_id(const DeviceId& replica, std::uint64_t time, std::uint32_t counter) noexcept {
  std::array<std::uint8_t, 28> in{};
  std::copy(replica.begin(), replica.end(), in.begin());
  // Both numbers go in most significant byte first: time 1 sets in[23] and counter 1 sets in[27].
  // A different layout would change the ids of ops already stored or sent.
  for (int i = 0; i < 8; ++i) in[16 + i] = static_cast<std::uint8_t>(time >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) in[24 + i] = static_cast<std::uint8_t>(counter >> (24 - 8 * i));
  const auto digest = crypto::blake3_hash(in);
  Id16 id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

bool sync_op_id_matches(const UnsignedOp& op) noexcept {
  return sync_op_id(op.replica, op.time, op.counter) == op.op_id;
}

UnsignedOp sync_op_new(const DeviceId& replica, std::uint64_t time, std::uint32_t counter,
                       SyncChange change) {
  UnsignedOp op;
  op.op_id = sync_op_id(replica, time, counter);
  op.replica = replica;
  op.time = time;
  op.counter = counter;
  op.change = std::move(change);
  return op;
}

OpStamp op_stamp(const UnsignedOp& op) noexcept { return {op.time, op.counter, op.replica}; }

SyncResult<crypto::SecretBytes> sync_op_signed_bytes(const UnsignedOp& op) {
  return detail::encode_exact(kSyncOpLabel, false, op);
}

SyncResult<SyncOp> sign_sync_op(const UnsignedOp& op, const crypto::IdentityKey& key) {
  auto bytes = sync_op_signed_bytes(op);
  if (!bytes) return std::unexpected(bytes.error());
  auto sig = crypto::sign_hybrid(key, *bytes);
  if (!sig) return std::unexpected(SyncError::signing_failed());
  return SyncOp{op, *sig};
}

SyncResult<void> verify_sync_op(const SyncOp& op, const proto::HybridPublicKey& key) {
  // Ties the key to the device named in the op. Without this, an op signed with one device's key
  // could pass under another device's name.
  if (crypto::device_id_of_key(key) != op.replica()) {
    return std::unexpected(SyncError::device_mismatch());
  }
  if (!sync_op_id_matches(op.body)) return std::unexpected(SyncError::corrupt());
  auto sig = crypto::hybrid_signature_from_bytes(op.signature.view());
  if (!sig) return std::unexpected(SyncError::bad_signature());
  auto bytes = sync_op_signed_bytes(op.body);
  if (!bytes) return std::unexpected(bytes.error());
  if (!crypto::verify_hybrid_signature(key, *bytes, *sig)) {
    return std::unexpected(SyncError::bad_signature());
  }
  return {};
}

// The signer holds the key by reference, so the key must outlive it and every copy of it.
SyncSigner signer_of(const crypto::IdentityKey& key) {
  return [&key](const UnsignedOp& op) { return sign_sync_op(op, key); };
}

}  // namespace vantrel::sync
