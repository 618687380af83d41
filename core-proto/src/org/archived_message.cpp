/*
 * Turns an archived message into versioned bytes, passing codec errors through.
 */
#include "vantrel/proto/org/archived_message.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> encode_archived_message(const ArchivedMessage& message) {
  return encode_versioned(message);
}

}  // namespace vantrel::proto
