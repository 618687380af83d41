#pragma once
// Signing and verification of receipts and delete requests with a device's identity key. The
// records and their signing bytes are vantrel/proto/delivery/receipt.hpp.

#include <cstdint>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/proto/delivery/receipt.hpp"

namespace vantrel::crypto {

CryptoResult<proto::Receipt> sign_receipt(const IdentityKey& device_key,
                                          const proto::Id16& message_id,
                                          const proto::Id16& device_id, proto::ReceiptKind kind,
                                          std::uint64_t issued_at) noexcept;
CryptoResult<proto::DeleteRequest> sign_delete_request(const IdentityKey& device_key,
                                                       const proto::Id16& message_id,
                                                       const proto::Id16& device_id,
                                                       std::uint64_t issued_at) noexcept;

// Accepted only when the record names `expected_device` (the device at the other end of the
// connection) and both halves of its signature verify under that device's identity key. A
// record of another device is BadSignature; a key that does not parse is its parse error.
CryptoResult<void> verify_receipt(const proto::Receipt& receipt, const proto::Id16& expected_device,
                                  const proto::HybridPublicKey& device_key) noexcept;
CryptoResult<void> verify_delete_request(const proto::DeleteRequest& request,
                                         const proto::Id16& expected_device,
                                         const proto::HybridPublicKey& device_key) noexcept;

}  // namespace vantrel::crypto
