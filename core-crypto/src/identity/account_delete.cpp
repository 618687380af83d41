/*
 * Signs and verifies the statement that an account is deleted, and hashes its encoded form. Both
 * directions first tie the identity key to the address through the fingerprint, then sign or check
 * the bytes built by proto::account_delete_signing_bytes.
 */
#include "vantrel/crypto/identity/account_delete.hpp"

#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/keys/statement_signature.hpp"

namespace vantrel::crypto {

using proto::AccountDeleteError;

std::expected<proto::AccountDeleteStatement, AccountDeleteError> sign_account_delete(
    const IdentityKey& identity, const proto::UserAddress& address,
    std::uint64_t device_list_version, std::uint64_t issued_at) {
  const HybridPublicKey& public_key = identity.public_key();
  // A key that does not belong to the address is turned away here, as verify_account_delete would
  // reject its statement anyway.
  if (!verify_user_fingerprint(address, public_key.view())) {
    return std::unexpected(AccountDeleteError::NotAuthentic);
  }
  auto text =
      proto::BoundedString<proto::kUserAddressMaxLen>::from(proto::fmt_user_address(address));
  if (!text) return std::unexpected(AccountDeleteError::Invalid);
  proto::AccountDeleteStatement s;
  s.address = std::move(*text);
  s.fp_digest = user_fp_digest(public_key, address.handle);
  s.device_list_version = device_list_version;
  s.issued_at = issued_at;
  // Signing comes last because the signed bytes are built from the fields filled in above.
  auto signature = sign_statement_bytes(identity, proto::account_delete_signing_bytes(s));
  if (!signature) return std::unexpected(AccountDeleteError::Invalid);
  s.signature = *signature;
  return s;
}

// Returns the parsed address on success. Neither issued_at nor device_list_version is judged here;
// that is left to the caller.
std::expected<proto::UserAddress, AccountDeleteError> verify_account_delete(
    const proto::AccountDeleteStatement& s, ByteView identity_key) {
  const auto not_authentic = std::unexpected(AccountDeleteError::NotAuthentic);
  auto address = proto::parse_user_address(s.address.view());
  if (!address) return std::unexpected(AccountDeleteError::Invalid);
  // Writing the parsed address again must give the same text, so just one spelling passes.
  if (proto::fmt_user_address(*address) != s.address.view()) return not_authentic;
  if (identity_key.size() != proto::kHybridPublicKeyLen) return not_authentic;
  // The view takes a raw pointer with a fixed length, so the size check must come first.
  const IdentityKeyBytes key(identity_key.data(), proto::kHybridPublicKeyLen);
  if (!verify_user_fingerprint(*address, key)) return not_authentic;
  // The fingerprint covers only 8 bytes of the digest; this compares all 32.
  if (!constant_time_eq(user_fp_digest(key, address->handle), s.fp_digest)) return not_authentic;
  auto bytes = proto::account_delete_signing_bytes(s);
  if (!bytes || !verify_statement_signature(identity_key, *bytes, s.signature.view()))
    return not_authentic;
  return std::move(*address);
}

std::optional<Digest32> account_delete_hash(const proto::AccountDeleteStatement& s) {
  auto bytes = proto::encode_account_delete(s);
  if (!bytes) return std::nullopt;
  return blake3_hash(*bytes);
}

}  // namespace vantrel::crypto
