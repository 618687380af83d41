/*
 * Converts handover requests and grants to versioned bytes and back, applying kHandoverMaxLen in
 * both directions. Failures while writing become Internal and failures while reading become
 * VerificationFailed, whatever the codec reported.
 */
#include "vantrel/proto/org/handover.hpp"

namespace vantrel::proto {

std::expected<Bytes, ErrorKind> handover_request_to_bytes(const HandoverRequest& request) {
  auto out = encode_versioned(request);
  // The size is read only after encoding succeeded. A result of exactly kHandoverMaxLen bytes
  // passes, and a longer one is dropped.
  if (!out || out->size() > kHandoverMaxLen) return std::unexpected(ErrorKind::Internal);
  return std::move(*out);
}

std::expected<HandoverRequest, ErrorKind> handover_request_from_bytes(ByteView bytes) {
  auto request = decode_versioned_max<HandoverRequest>(bytes, kHandoverMaxLen);
  if (!request) return std::unexpected(ErrorKind::VerificationFailed);
  return std::move(*request);
}

std::expected<Bytes, ErrorKind> handover_grant_to_bytes(const HandoverGrant& grant) {
  auto out = encode_versioned(grant);
  if (!out || out->size() > kHandoverMaxLen) return std::unexpected(ErrorKind::Internal);
  return std::move(*out);
}

std::expected<HandoverGrant, ErrorKind> handover_grant_from_bytes(ByteView bytes) {
  auto grant = decode_versioned_max<HandoverGrant>(bytes, kHandoverMaxLen);
  if (!grant) return std::unexpected(ErrorKind::VerificationFailed);
  return std::move(*grant);
}

}  // namespace vantrel::proto
