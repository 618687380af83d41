/*
 * Signs and verifies receipts and delete requests with hybrid device keys. The public functions
 * get a statement's signing bytes from proto and pass them to one shared signer and one shared
 * verifier, so both kinds of statement fail in the same way. Nothing is kept between calls.
 */
#include "vantrel/crypto/delivery/receipt.hpp"

namespace vantrel::crypto {

namespace {

// The bytes may arrive as an encoding error; that becomes SigningFailed, so callers never see the
// proto error.
CryptoResult<HybridSignature> sign_bytes(
    const IdentityKey& key, const std::expected<proto::Bytes, proto::ProtoError>& bytes) noexcept {
  if (!bytes) return std::unexpected(CryptoError::SigningFailed);
  return sign_hybrid(key, *bytes);
}

CryptoResult<void> verify_bytes(const proto::Id16& named, const proto::Id16& expected,
                                const proto::HybridPublicKey& key,
                                const std::expected<proto::Bytes, proto::ProtoError>& bytes,
                                const HybridSignature& signature) noexcept {
  // A statement that names another device and one that cannot be encoded both give BadSignature,
  // before any key is parsed. The key is not matched against the id here, so the caller must pass
  // the key that belongs to the expected device.
  if (named != expected || !bytes) return std::unexpected(CryptoError::BadSignature);
  auto parsed = hybrid_public_key_from_bytes(key.view());
  if (!parsed) return std::unexpected(parsed.error());
  return verify_hybrid_signature(*parsed, *bytes, signature);
}

}  // namespace

CryptoResult<proto::Receipt> sign_receipt(const IdentityKey& device_key,
                                          const proto::Id16& message_id,
                                          const proto::Id16& device_id, proto::ReceiptKind kind,
                                          std::uint64_t issued_at) noexcept {
  // The four values signed are the four stored in the Receipt below, so a receipt whose kind or
  // time is changed later no longer matches its signature.
  auto sig =
      sign_bytes(device_key, proto::receipt_signing_bytes(message_id, device_id, kind, issued_at));
  if (!sig) return std::unexpected(sig.error());
  return proto::Receipt{message_id, device_id, kind, issued_at, *sig};
}

CryptoResult<proto::DeleteRequest> sign_delete_request(const IdentityKey& device_key,
                                                       const proto::Id16& message_id,
                                                       const proto::Id16& device_id,
                                                       std::uint64_t issued_at) noexcept {
  auto sig =
      sign_bytes(device_key, proto::delete_request_signing_bytes(message_id, device_id, issued_at));
  if (!sig) return std::unexpected(sig.error());
  return proto::DeleteRequest{message_id, device_id, issued_at, *sig};
}

CryptoResult<void> verify_receipt(const proto::Receipt& receipt, const proto::Id16& expected_device,
                                  const proto::HybridPublicKey& device_key) noexcept {
  return verify_bytes(receipt.device_id, expected_device, device_key,
                      proto::receipt_signing_bytes(receipt), receipt.signature);
}

CryptoResult<void> verify_delete_request(const proto::DeleteRequest& request,
                                         const proto::Id16& expected_device,
                                         const proto::HybridPublicKey& device_key) noexcept {
  return verify_bytes(request.device_id, expected_device, device_key,
                      proto::delete_request_signing_bytes(request), request.signature);
}

}  // namespace vantrel::crypto
