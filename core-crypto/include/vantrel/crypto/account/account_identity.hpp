#pragma once
// The account's identity row: what opening the account rebuilds the unlocked account from (the
// handle, the user id text, the directory URL, the identity seeds, the device secrets in their
// stored form, the own-device record, the device id, the creation time and whether the account is
// registered). Kept in table "identity" at the row of sixteen 0x01 bytes, behind the format byte 1.
// The seeds and secrets wipe themselves, and the encoding is a wiping buffer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/base/secret_codec.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/device/device.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::crypto {

inline constexpr std::string_view kAccountIdentityTable = "identity";
inline constexpr std::uint8_t kAccountIdentityRowByte = 0x01;
inline constexpr std::uint8_t kAccountIdentityFormat = 1;
inline constexpr std::size_t kDirectoryUrlMaxLen = 512;

struct AccountIdentityRow {
  proto::BoundedString<proto::kUserAddressMaxLen> handle;
  proto::BoundedString<proto::kUserAddressMaxLen> user_id;
  proto::BoundedString<kDirectoryUrlMaxLen> directory_url;
  SecretArray<64> identity_seeds;  // the two 32-byte seeds of the identity key
  SecretBytes device_secrets;      // as encode_device_secrets writes them
  proto::Bytes own_device;         // the own-device record, versioned, read by its owner
  proto::DeviceId device_id{};
  std::uint64_t created_at = 0;  // Unix seconds
  bool registered = false;       // registered with the directory
  VANTREL_FIELDS(handle, user_id, directory_url, identity_seeds, device_secrets, own_device,
                 device_id, created_at, registered)
  friend bool operator==(const AccountIdentityRow&, const AccountIdentityRow&) = default;
};

// The format byte, then the record. internal when a field cannot be written.
std::expected<SecretBytes, proto::ErrorKind> encode_account_identity(const AccountIdentityRow& row);
// storage_failed for an empty payload, a first byte other than 1, a record that does not read,
// bytes after it or a form that does not write back the same. Whatever was read is wiped.
std::expected<AccountIdentityRow, proto::ErrorKind> decode_account_identity(
    proto::ByteView payload);
// The same, with an absent row answered as not_initialized.
std::expected<AccountIdentityRow, proto::ErrorKind> read_account_identity(
    std::optional<proto::ByteView> payload);

}  // namespace vantrel::crypto
