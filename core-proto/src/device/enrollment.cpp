/*
 * Converts enrollment messages to and from their versioned byte form, passing codec errors on to
 * the caller unchanged.
 */
#include "vantrel/proto/device/enrollment.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> encode_enroll_message(const EnrollMessage& m) {
  return encode_versioned(m);
}

std::expected<EnrollMessage, ProtoError> decode_enroll_message(ByteView in) {
  return decode_versioned<EnrollMessage>(in);
}

}  // namespace vantrel::proto
