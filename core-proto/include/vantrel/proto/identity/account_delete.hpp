#pragma once
// The statement an account's owner signs with its identity key when the account is deleted.
// Signing, verifying and the statement hash live in core-crypto
// (vantrel/crypto/identity/account_delete.hpp).

#include <cstdint>
#include <expected>
#include <optional>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::proto {

inline constexpr std::string_view kAccountDeleteLabel = "vantrel/v1/account-delete";

struct AccountDeleteStatement {
  BoundedString<kUserAddressMaxLen> address;  // canonical form
  Digest32 fp_digest{};                       // the user digest of the identity key and handle
  std::uint64_t device_list_version = 0;      // of the account's current signed device list
  std::uint64_t issued_at = 0;
  HybridSignature signature;  // by the account's identity key
  VANTREL_FIELDS(address, fp_digest, device_list_version, issued_at, signature)
  friend bool operator==(const AccountDeleteStatement&, const AccountDeleteStatement&) = default;
};

// The numbering of AdminRequestError.
enum class AccountDeleteError : std::uint8_t {
  Invalid = 0,       // the address does not read or is too long, or signing failed
  NotAuthentic = 1,  // not canonical; fingerprint or digest not the key's; bad key or signature
};

// "vantrel/v1/account-delete", address (text), fp_digest, device_list_version, issued_at.
std::expected<Bytes, ProtoError> account_delete_signing_bytes(const AccountDeleteStatement& s);

std::expected<Bytes, ProtoError> encode_account_delete(const AccountDeleteStatement& s);
std::optional<AccountDeleteStatement> decode_account_delete(ByteView bytes);

}  // namespace vantrel::proto
