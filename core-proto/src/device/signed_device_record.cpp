/*
 * Encodes signed device records and decodes them strictly. Decoding reads the input into a record,
 * then walks the same input again to check that it holds exactly the bytes expected for that
 * record.
 */
#include "vantrel/proto/device/signed_device_record.hpp"

namespace vantrel::proto {

WireResult expect_signed_device_record(const SignedDeviceRecord& record, ByteView input) {
  ExpectReader check(input);
  // The version 0 in its one-byte form; the longer form 0x80 0x00 is refused here.
  if (!check.put_byte(0x00)) return wire_fail(WireErrorKind::Mismatch);
  // These checks must follow the order in which the fields are encoded.
  if (auto r = expect_value(check, record.entry); !r) return r;
  if (auto r = expect_str(check, record.text.view()); !r) return r;
  if (auto r = expect_str(check, record.signed_text.text); !r) return r;
  if (auto r = expect_value(check, record.signed_text.signature); !r) return r;
  if (!check.at_end()) return wire_fail(WireErrorKind::Mismatch);
  return {};
}

std::expected<Bytes, ProtoError> encode_signed_device_record(const SignedDeviceRecord& record) {
  return encode_versioned(record);
}

std::expected<SignedDeviceRecord, ProtoError> decode_signed_device_record(ByteView bytes) {
  Reader r(bytes);
  auto version = r.varint<std::uint32_t>();
  if (!version) return std::unexpected(ProtoError::wire_error(version.error()));
  // Tested before the fields are read, so a record of another version is reported as such and not
  // as a wire error.
  if (*version != 0) return std::unexpected(ProtoError::unsupported_version(*version));
  SignedDeviceRecord record;
  if (auto x = decode_value(r, record); !x) {
    return std::unexpected(ProtoError::wire_error(x.error()));
  }
  // Comes before the second walk, so extra bytes get their own error instead of not_canonical.
  if (!r.at_end()) return std::unexpected(ProtoError::trailing_bytes());
  if (!expect_signed_device_record(record, bytes)) {
    return std::unexpected(ProtoError::not_canonical());
  }
  return record;
}

}  // namespace vantrel::proto
