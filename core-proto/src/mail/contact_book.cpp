/*
 * Encodes the contact book into a wiped buffer behind one format byte, and decodes it after
 * checking that byte.
 */
#include "vantrel/proto/mail/contact_book.hpp"

#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::proto {

std::expected<WipedBytes, ProtoError> encode_contact_book(const ContactBookRecord& book) {
  // Sized first, so the buffer never grows and leaves no copy behind.
  SizeSink size;
  if (!encode_value(size, book)) return std::unexpected(ProtoError::encode());
  WipedBytes out;
  // The extra byte is for the format marker, which the size pass did not count.
  out.reserve(size.size() + 1);
  out.push_back(kContactBookFormat);
  BasicBufferSink<WipedBytes> sink(out);
  if (!encode_value(sink, book)) return std::unexpected(ProtoError::encode());
  return out;
}

std::expected<ContactBookRecord, ProtoError> decode_contact_book(ByteView bytes) {
  // Must precede the read of bytes[0], which an empty view does not have.
  if (bytes.empty()) return std::unexpected(ProtoError::wire_error(WireErrorKind::UnexpectedEnd));
  if (bytes[0] != kContactBookFormat) {
    return std::unexpected(ProtoError::unsupported_version(bytes[0]));
  }
  // The format byte is not part of the record, so it is cut off before decoding.
  return decode_canonical<ContactBookRecord>(bytes.subspan(1));
}

}  // namespace vantrel::proto
