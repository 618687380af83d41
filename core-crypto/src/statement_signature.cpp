/*
 * Parses the key first, then the signature, and checks the message only once both have parsed, so
 * a call with both malformed reports BadKey. BadSignature covers two cases: signature bytes that
 * do not parse, and a parsed signature that fails verification.
 */
#include "vantrel/crypto/statement_signature.hpp"

#include "vantrel/crypto/hybrid_keys.hpp"

namespace vantrel::crypto {

std::expected<void, StatementSignatureError> verify_statement_signature(ByteView public_key,
                                                                        ByteView message,
                                                                        ByteView signature) noexcept {
  auto key = hybrid_public_key_from_bytes(public_key);
  if (!key) return std::unexpected(StatementSignatureError::BadKey);
  auto sig = hybrid_signature_from_bytes(signature);
  if (!sig) return std::unexpected(StatementSignatureError::BadSignature);
  if (!verify_hybrid_signature(*key, message, *sig)) {
    return std::unexpected(StatementSignatureError::BadSignature);
  }
  return {};
}

}  // namespace vantrel::crypto
