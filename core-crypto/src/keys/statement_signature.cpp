/*
 * Checks and makes hybrid signatures over statement bytes; both functions are noexcept and report
 * failure through their return value.
 */
#include "vantrel/crypto/keys/statement_signature.hpp"

#include "vantrel/crypto/keys/hybrid_keys.hpp"

namespace vantrel::crypto {

std::expected<void, StatementSignatureError> verify_statement_signature(
    ByteView public_key, ByteView message, ByteView signature) noexcept {
  auto key = hybrid_public_key_from_bytes(public_key);
  if (!key) return std::unexpected(StatementSignatureError::BadKey);
  auto sig = hybrid_signature_from_bytes(signature);
  if (!sig) return std::unexpected(StatementSignatureError::BadSignature);
  // Gives the same error as a signature that does not decode, so callers cannot tell the two
  // apart.
  if (!verify_hybrid_signature(*key, message, *sig)) {
    return std::unexpected(StatementSignatureError::BadSignature);
  }
  return {};
}

std::optional<HybridSignature> sign_statement_bytes(
    const IdentityKey& key, const std::expected<proto::Bytes, proto::ProtoError>& bytes) noexcept {
  // The ProtoError is dropped: an unbuilt statement and a failed signing both return nullopt.
  if (!bytes) return std::nullopt;
  auto signature = sign_hybrid(key, *bytes);
  if (!signature) return std::nullopt;
  return *signature;
}

}  // namespace vantrel::crypto
