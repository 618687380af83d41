/*
 * Converts control messages to and from the versioned wire form, passing codec errors on
 * unchanged.
 */
#include "vantrel/proto/delivery/control_message.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> encode_control_message(const ControlMessage& m) {
  return encode_versioned(m);
}

std::expected<ControlMessage, ProtoError> decode_control_message(ByteView in) {
  return decode_versioned<ControlMessage>(in);
}

}  // namespace vantrel::proto
