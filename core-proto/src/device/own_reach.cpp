/*
 * Converts OwnReach records to and from versioned row bytes, handing codec errors straight to the
 * caller.
 */
#include "vantrel/proto/device/own_reach.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> encode_own_reach(const OwnReach& reach) {
  return encode_versioned(reach);
}

std::expected<OwnReach, ProtoError> decode_own_reach(ByteView row) {
  return decode_versioned<OwnReach>(row);
}

}  // namespace vantrel::proto
