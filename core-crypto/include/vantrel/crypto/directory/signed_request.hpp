#pragma once
// The Authorization header of a request made for a device:
//   "Vantrel device=" <32 hex digits> ", ts=" <decimal seconds> ", sig=" <4,498 characters>
// where the signature is the device's hybrid signature over request_signing_bytes, in unpadded
// URL-safe base64.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/proto/device/device.hpp"
#include "vantrel/proto/directory/signed_request.hpp"

namespace vantrel::crypto {

enum class SignRequestError : std::uint8_t {
  Encode = 0,   // the signed bytes could not be encoded (a method or path that is not UTF-8)
  Signing = 1,  // the hybrid signature could not be made
};

// The signature text is always this long: base64url of 3,373 bytes without padding.
inline constexpr std::size_t kRequestSignatureTextLen = 4498;

// `body` is exactly the bytes sent (empty without a body); `path` exactly the path appended to
// the service's base URL, query included.
std::expected<std::string, SignRequestError> sign_request_header(
    const IdentityKey& identity_key, const proto::DeviceId& device_id, std::string_view method,
    std::string_view path, std::uint64_t timestamp, ByteView body);

}  // namespace vantrel::crypto
