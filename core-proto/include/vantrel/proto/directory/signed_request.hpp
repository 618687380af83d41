#pragma once
// The bytes a device signs for one service request: the label "vantrel/v1/request", then the
// method, the path (query included), the Unix second and the BLAKE3 digest of the body, in the
// compact encoding without a format version. The signature and the header text are made in
// core-crypto (vantrel/crypto/directory/signed_request.hpp).

#include <cstdint>
#include <expected>
#include <string_view>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

inline constexpr std::string_view kRequestSigningLabel = "vantrel/v1/request";
inline constexpr std::string_view kAuthorizationHeader = "Authorization";

// `body_digest` is the BLAKE3 hash of the exact body bytes sent (of the empty input without a
// body). Fails only when a field cannot be encoded.
std::expected<Bytes, ProtoError> request_signing_bytes(std::string_view method,
                                                       std::string_view path,
                                                       std::uint64_t timestamp,
                                                       const Digest32& body_digest);

}  // namespace vantrel::proto
