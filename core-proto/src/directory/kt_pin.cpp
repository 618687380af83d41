/*
 * Stores KtPin records as canonical row bytes; a pin that fails its own validation is refused
 * before encoding.
 */
#include "vantrel/proto/directory/kt_pin.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> encode_kt_pin(const KtPin& pin) {
  if (!pin.validate_wire()) return std::unexpected(ProtoError::encode());
  return encode(pin);
}

std::expected<KtPin, ProtoError> decode_kt_pin(ByteView row) {
  return decode_canonical<KtPin>(row);
}

}  // namespace vantrel::proto
