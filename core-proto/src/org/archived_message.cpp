#include "vantrel/proto/org/archived_message.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> encode_archived_message(const ArchivedMessage& message) {
  return encode_versioned(message);
}

std::expected<Bytes, ProtoError> encode_archived_message_core(const ArchivedMessageCore& core) {
  return encode(core);
}

std::expected<Bytes, ProtoError> encode_archived_attachment(const ArchivedAttachment& attachment) {
  return encode(attachment);
}

}  // namespace vantrel::proto
