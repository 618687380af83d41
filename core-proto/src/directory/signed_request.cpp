#include "vantrel/proto/directory/signed_request.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> request_signing_bytes(std::string_view method,
                                                       std::string_view path,
                                                       std::uint64_t timestamp,
                                                       const Digest32& body_digest) {
  // Texts go through the record codec, which refuses text that is not UTF-8.
  const std::string method_text(method);
  const std::string path_text(path);
  return labelled_encoding(kRequestSigningLabel, method_text, path_text, timestamp, body_digest);
}

}  // namespace vantrel::proto
