/*
 * Builds the signing bytes and link texts for archive records. Node cards, notices, copies and
 * acks each pass their own label to the shared signing_bytes helper, and codec failures there and
 * in the link texts become ArchiveError::Invalid. Two further functions work closer to the wire,
 * one writing the head of a chunk frame and the other the associated data of a copy.
 */
#include "vantrel/proto/org/archive.hpp"

#include <array>
#include <type_traits>
#include <variant>

#include "vantrel/proto/encoding/statement.hpp"
#include "vantrel/proto/text/link_text.hpp"

namespace vantrel::proto {

namespace {

template <class T>
std::expected<Bytes, ArchiveError> signing_bytes(std::string_view label, const T& record) {
  auto b = statement_signing_bytes(label, record);
  if (!b) return std::unexpected(ArchiveError::Invalid);
  return std::move(*b);
}

}  // namespace

std::string_view archive_error_name(ArchiveError e) noexcept {
  static constexpr std::array<std::string_view, 4> kNames = {"Invalid", "BadSignature", "Mismatch",
                                                             "FromFuture"};
  const auto i = static_cast<std::size_t>(e);
  // A value beyond the table gives an empty name instead of a read past the end.
  return i < kNames.size() ? kNames[i] : std::string_view{};
}

std::expected<Bytes, ArchiveError> archive_node_card_signing_bytes(const ArchiveNodeCard& c) {
  return signing_bytes(kArchiveNodeLabel, c);
}

std::expected<std::string, ArchiveError> encode_archive_node_text(const ArchiveNodeCard& card) {
  auto text = encode_link_text(kArchiveNodeTextPrefix, kArchiveNodeTextMaxLen, card);
  if (!text) return std::unexpected(ArchiveError::Invalid);
  // The dereferenced text is an lvalue, so without the move the string would be copied into the
  // result.
  return std::move(*text);
}

std::expected<ArchiveNodeCard, ArchiveError> read_archive_node_text(std::string_view text) {
  auto card =
      parse_link_text<ArchiveNodeCard>(kArchiveNodeTextPrefix, kArchiveNodeTextMaxLen, text);
  if (!card) return std::unexpected(ArchiveError::Invalid);
  return std::move(*card);
}

std::expected<Bytes, ArchiveError> archive_notice_signing_bytes(const ArchiveNotice& n) {
  return signing_bytes(kArchiveNoticeLabel, n);
}

std::expected<Bytes, ArchiveError> archive_copy_signing_bytes(const ArchiveCopy& c) {
  return signing_bytes(kArchiveCopyLabel, c);
}

std::expected<Bytes, ArchiveError> archive_ack_signing_bytes(const ArchiveAck& a) {
  return signing_bytes(kArchiveAckLabel, a);
}

std::expected<Bytes, ProtoError> archive_chunk_frame_head(std::size_t n) {
  constexpr std::uint32_t kChunkIndex = 1;
  // Ties the number written below to the variant. If Chunk moves to another position, the build
  // stops instead of the head naming a different kind.
  static_assert(std::is_same_v<std::variant_alternative_t<kChunkIndex, ArchiveFrame::Kind>,
                               ArchiveFrame::Chunk>);
  Bytes out;
  // The order is that of a versioned ArchiveFrame: version byte, variant index, then the chunk, so
  // the head starts with 00 01. The chunk gets its length n but a null data pointer, as no data is
  // available here.
  BufferSink sink(out);
  // The version byte of a versioned payload, as encode_versioned writes it.
  if (!put_byte(sink, 0x00) || !put_varint(sink, kChunkIndex) ||
      !put_archive_chunk(sink, n, nullptr)) {
    return std::unexpected(ProtoError::encode());
  }
  return out;
}

// Changing these fields or their order changes the associated data, and copies sealed with the
// earlier form would no longer open.
Bytes archive_copy_associated_data(const ArchiveCopy& c) {
  // Fixed arrays and varints cannot fail to encode.
  auto ad = labelled_encoding("", c.org_id, c.node_key_digest, c.device_id, c.seq, c.copy_id,
                              c.queued_at);
  return ad ? std::move(*ad) : Bytes{};
}

}  // namespace vantrel::proto
