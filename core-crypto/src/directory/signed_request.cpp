/*
 * Builds the text of a signed request header. The body is hashed with BLAKE3, that hash is joined
 * with method, path and timestamp into the signing bytes, and the hybrid signature over them is
 * written as base64url after the device id and timestamp.
 */
#include "vantrel/crypto/directory/signed_request.hpp"

#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::crypto {

// Stops the build if the signature size and the header's text length drift apart.
static_assert(proto::base64url_len(kHybridSignatureLen) == kRequestSignatureTextLen);

std::expected<std::string, SignRequestError> sign_request_header(
    const IdentityKey& identity_key, const proto::DeviceId& device_id, std::string_view method,
    std::string_view path, std::uint64_t timestamp, ByteView body) {
  auto signed_bytes = proto::request_signing_bytes(method, path, timestamp, blake3_hash(body));
  if (!signed_bytes) return std::unexpected(SignRequestError::Encode);
  auto signature = sign_hybrid(identity_key, *signed_bytes);
  if (!signature) return std::unexpected(SignRequestError::Signing);

  std::string out;
  out.reserve(64 + kRequestSignatureTextLen);
  out += "Vantrel device=";
  out += proto::id16_to_hex(device_id);
  out += ", ts=";
  out += std::to_string(timestamp);
  out += ", sig=";
  proto::base64url_encode_into(out, signature->view());
  return out;
}

}  // namespace vantrel::crypto
