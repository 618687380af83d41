#pragma once
// A device entry handed over together with a text and a signed text, as a contact frame may
// carry it: the format version, the device entry, a text of at most 47 bytes, and the signed
// text followed by its hybrid signature.

#include <expected>
#include <string>

#include "vantrel/proto/device/device_list.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::proto {

struct SignedText {
  std::string text;
  HybridSignature signature;
  VANTREL_FIELDS(text, signature)
  friend bool operator==(const SignedText&, const SignedText&) = default;
};

struct SignedDeviceRecord {
  DeviceListEntry entry;
  BoundedString<kUserAddressMaxLen> text;
  SignedText signed_text;
  VANTREL_FIELDS(entry, text, signed_text)
  friend bool operator==(const SignedDeviceRecord&, const SignedDeviceRecord&) = default;
};

// The canonical check of a read record: `input` must be exactly the record written again (the
// version byte 0, the entry, the text, the signed text), with nothing after it.
WireResult expect_signed_device_record(const SignedDeviceRecord& record, ByteView input);

std::expected<Bytes, ProtoError> encode_signed_device_record(const SignedDeviceRecord& record);
std::expected<SignedDeviceRecord, ProtoError> decode_signed_device_record(ByteView bytes);

}  // namespace vantrel::proto
