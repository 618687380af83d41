/*
 * Converts contact exchange records to and from versioned rows, using the secret variant of the
 * encoder for writing.
 */
#include "vantrel/proto/identity/contact_exchange.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> encode_contact_exchange(const ContactExchange& record) {
  return encode_versioned_secret(record);
}

std::expected<ContactExchange, ProtoError> decode_contact_exchange(ByteView row) {
  return decode_versioned<ContactExchange>(row);
}

}  // namespace vantrel::proto
