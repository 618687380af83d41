/*
 * Turns an account identity row into a stored secret payload and back: one format byte, then the
 * row's canonical encoding. An absent payload gives NotInitialized and an unreadable one
 * StorageFailed, so callers can tell a missing identity from a damaged record.
 */
#include "vantrel/crypto/account/account_identity.hpp"

namespace vantrel::crypto {

std::expected<SecretBytes, proto::ErrorKind> encode_account_identity(
    const AccountIdentityRow& row) {
  auto bytes = encode_format_record(kAccountIdentityFormat, row);
  if (!bytes) return std::unexpected(proto::ErrorKind::Internal);
  return std::move(*bytes);
}

std::expected<AccountIdentityRow, proto::ErrorKind> decode_account_identity(
    proto::ByteView payload) {
  // The empty test comes first because payload[0] needs a byte to read; that byte is dropped
  // before decoding.
  if (payload.empty() || payload[0] != kAccountIdentityFormat) {
    return std::unexpected(proto::ErrorKind::StorageFailed);
  }
  // A refused read drops the partly read record, whose secrets wipe themselves.
  auto row = proto::decode_canonical<AccountIdentityRow>(payload.subspan(1));
  if (!row) return std::unexpected(proto::ErrorKind::StorageFailed);
  return std::move(*row);
}

std::expected<AccountIdentityRow, proto::ErrorKind> read_account_identity(
    std::optional<proto::ByteView> payload) {
  if (!payload) return std::unexpected(proto::ErrorKind::NotInitialized);
  return decode_account_identity(*payload);
}

}  // namespace vantrel::crypto
