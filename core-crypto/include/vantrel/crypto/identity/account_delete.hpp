#pragma once
// Signing and verifying the account deletion statement, and the hash that removal receipts and
// answers carry. The record is vantrel/proto/identity/account_delete.hpp.

#include <cstdint>
#include <expected>
#include <optional>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/proto/identity/account_delete.hpp"

namespace vantrel::crypto {

// NotAuthentic when the address's fingerprint is not the key's; Invalid when its canonical text
// is 48 bytes or more or signing fails.
std::expected<proto::AccountDeleteStatement, proto::AccountDeleteError> sign_account_delete(
    const IdentityKey& identity, const proto::UserAddress& address,
    std::uint64_t device_list_version, std::uint64_t issued_at);

// Against the account's identity key bytes: an address that reads (Invalid), is canonical, has
// the key's fingerprint, and whose fp_digest is the key's (compared in constant time), and a
// signature that verifies; every later failure is NotAuthentic. Neither the time nor the
// device-list version is judged here. Returns the address read.
std::expected<proto::UserAddress, proto::AccountDeleteError> verify_account_delete(
    const proto::AccountDeleteStatement& statement, ByteView identity_key);

// BLAKE3 of the complete versioned encoding; none when the statement does not encode.
std::optional<Digest32> account_delete_hash(const proto::AccountDeleteStatement& statement);

}  // namespace vantrel::crypto
