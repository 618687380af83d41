/*
 * Converts key maintenance records to and from versioned row bytes, returning codec errors to the
 * caller as they are.
 */
#include "vantrel/proto/directory/key_maintenance.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> encode_key_maintenance(const KeyMaintenance& record) {
  return encode_versioned(record);
}

std::expected<KeyMaintenance, ProtoError> decode_key_maintenance(ByteView row) {
  return decode_versioned<KeyMaintenance>(row);
}

}  // namespace vantrel::proto
