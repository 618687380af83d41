/*
 * Converts a contact text record to and from versioned bytes and link text. Writing and parsing
 * the link share one prefix and one length limit, so the two must change together.
 */
#include "vantrel/proto/identity/contact_text.hpp"

#include "vantrel/proto/text/link_text.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> encode_contact_text(const ContactText& record) {
  return encode_versioned(record);
}

std::expected<ContactText, ProtoError> decode_contact_text(ByteView bytes) {
  return decode_versioned<ContactText>(bytes);
}

std::optional<std::string> contact_link_text(const ContactText& record) {
  auto text = encode_link_text(kContactTextPrefix, kContactTextMaxLen, record);
  // The reason for the failure is not passed on.
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<ContactText> parse_contact_link(std::string_view text) {
  return parse_link_text<ContactText>(kContactTextPrefix, kContactTextMaxLen, text);
}

}  // namespace vantrel::proto
