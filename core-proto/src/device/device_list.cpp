/*
 * Builds the bytes that signatures over prekey bundles and device lists cover, encodes device
 * lists and names statement errors. Each signing function passes its own label ahead of the
 * fields, and reports a failed encoding as Internal.
 */
#include "vantrel/proto/device/device_list.hpp"

namespace vantrel::proto {

std::string_view device_statement_error_name(DeviceStatementError::Kind k) noexcept {
  using K = DeviceStatementError::Kind;
  switch (k) {
    case K::BadSignature:
      return "BadSignature";
    case K::Stale:
      return "Stale";
    case K::WrongAccount:
      return "WrongAccount";
    case K::DeviceIdMismatch:
      return "DeviceIdMismatch";
    case K::DuplicateDevice:
      return "DuplicateDevice";
    case K::InvalidKey:
      return "InvalidKey";
    case K::Internal:
      return "Internal";
  }
  return "DeviceStatementError";
}

std::expected<Bytes, DeviceStatementError> prekey_signing_bytes(const PreKeyBundle& b) {
  // Signer and verifier must build identical bytes, so changing the fields or their order here
  // makes existing signatures fail.
  auto out = labelled_encoding(kPreKeysLabel, b.fp_digest, b.device_id, b.signed_prekey,
                               b.signed_prekey_id, b.kem_prekey, b.kem_prekey_id, b.created_at);
  if (!out) return std::unexpected(DeviceStatementError::of(DeviceStatementError::Kind::Internal));
  return std::move(*out);
}

std::expected<Bytes, DeviceStatementError> device_list_signing_bytes(const DeviceList& l) {
  // The devices are signed in list order: the same devices in another order give other bytes.
  auto out = labelled_encoding(kDeviceListLabel, l.fp_digest, l.version, l.issued_at, l.devices);
  if (!out) return std::unexpected(DeviceStatementError::of(DeviceStatementError::Kind::Internal));
  return std::move(*out);
}

// Passes no label, so this is not the input for a signature; device_list_signing_bytes builds
// that.
Bytes encode_signed_device_list(const DeviceList& list) {
  // Every field is bytes, numbers or bounded lists of them: the encoder has no failing case.
  auto out = encode(list);
  return out ? std::move(*out) : Bytes{};
}

}  // namespace vantrel::proto
