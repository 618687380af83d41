/*
 * Encodes and decodes presence messages in both directions, client to server and server to client.
 * Each direction has its own type, so the caller must know which one the bytes hold.
 */
#include "vantrel/proto/presence/presence_messages.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> encode_client_message(const PresenceClientMessage& m) {
  return encode_versioned(m);
}

std::expected<Bytes, ProtoError> encode_server_message(const PresenceServerMessage& m) {
  return encode_versioned(m);
}

std::expected<PresenceServerMessage, ProtoError> decode_server_message(ByteView in) {
  return decode_versioned<PresenceServerMessage>(in);
}

std::expected<PresenceClientMessage, ProtoError> decode_client_message(ByteView in) {
  return decode_versioned<PresenceClientMessage>(in);
}

}  // namespace vantrel::proto
