#pragma once
// SHA-256, SHA-512 and HMAC-SHA256 (OpenSSL's EVP digests, which use the SHA extensions and
// vector units of the processor; one digest context per thread is reused, so small inputs cost
// no allocation). None of these fail.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::crypto {

using Digest64 = std::array<std::uint8_t, 64>;

Digest32 sha256(ByteView data) noexcept;
Digest64 sha512(ByteView data) noexcept;

// HMAC-SHA256 with a key of any length. The HMAC state is wiped before returning.
Digest32 hmac_sha256(ByteView key, ByteView message) noexcept;
Digest32 hmac_sha256_parts(ByteView key, std::span<const ByteView> parts) noexcept;
inline Digest32 hmac_sha256_parts(ByteView key, ByteParts parts) noexcept {
  return hmac_sha256_parts(key, std::span<const ByteView>(parts.begin(), parts.size()));
}

}  // namespace vantrel::crypto
