#include "vantrel/proto/org/handover.hpp"

namespace vantrel::proto {

std::expected<Bytes, ErrorKind> handover_request_to_bytes(const HandoverRequest& request) {
  auto out = encode_versioned(request);
  if (!out || out->size() > kHandoverMaxLen) return std::unexpected(ErrorKind::Internal);
  return std::move(*out);
}

std::expected<HandoverRequest, ErrorKind> handover_request_from_bytes(ByteView bytes) {
  auto request = decode_versioned_max<HandoverRequest>(bytes, kHandoverMaxLen);
  if (!request) return std::unexpected(ErrorKind::VerificationFailed);
  return std::move(*request);
}

}  // namespace vantrel::proto
