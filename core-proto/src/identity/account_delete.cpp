/*
 * Builds the bytes to sign for an account deletion, under kAccountDeleteLabel, and converts the
 * statement to and from its versioned encoding.
 */
#include "vantrel/proto/identity/account_delete.hpp"

#include "vantrel/proto/encoding/statement.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> account_delete_signing_bytes(const AccountDeleteStatement& s) {
  return statement_signing_bytes(kAccountDeleteLabel, s);
}

std::expected<Bytes, ProtoError> encode_account_delete(const AccountDeleteStatement& s) {
  return encode_versioned(s);
}

std::optional<AccountDeleteStatement> decode_account_delete(ByteView bytes) {
  auto s = decode_versioned<AccountDeleteStatement>(bytes);
  // The ProtoError is dropped, so callers learn only that decoding failed.
  if (!s) return std::nullopt;
  return std::move(*s);
}

}  // namespace vantrel::proto
