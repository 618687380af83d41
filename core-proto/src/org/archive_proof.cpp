/*
 * Turns an archive proof into versioned bytes and back; the row encoder replaces the codec's error
 * with a MalformedRecord.
 */
#include "vantrel/proto/org/archive_proof.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> encode_archive_proof(const ArchiveProof& proof) {
  return encode_versioned(proof);
}

std::expected<ArchiveProof, ProtoError> decode_archive_proof(ByteView row) {
  return decode_versioned<ArchiveProof>(row);
}

std::expected<Bytes, MalformedRecord> encode_archive_proof_row(const ArchiveProof& proof,
                                                               std::string_view label) {
  auto out = encode_archive_proof(proof);
  // The label is copied into the error, which can therefore outlive the caller's view.
  if (!out) return std::unexpected(MalformedRecord{std::string(label)});
  return std::move(*out);
}

}  // namespace vantrel::proto
