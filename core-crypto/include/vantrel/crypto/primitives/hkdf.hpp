#pragma once
// HKDF (RFC 5869) over SHA-256 (on this library's HMAC-SHA256) and SHA-512 (OpenSSL's
// EVP_KDF). An absent salt is the RFC default (HashLen zero bytes), which gives the same
// pseudo-random key as an empty salt.
// Expand is limited to 255 blocks: 8160 bytes for SHA-256, 16320 for SHA-512; a longer request
// is KdfOutputTooLong and writes nothing. A request of length 0 succeeds and writes nothing.
// Pseudo-random keys and concatenated inputs are wiped before returning, on every path.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::crypto {

inline constexpr std::size_t kHkdfSha256MaxOutput = 255 * 32;
inline constexpr std::size_t kHkdfSha512MaxOutput = 255 * 64;

using Salt = std::optional<ByteView>;

CryptoResult<Key32> hkdf_sha256_32(Salt salt, ByteView ikm, ByteView info) noexcept;
CryptoResult<void> hkdf_sha256_into(Salt salt, ByteView ikm, ByteView info,
                                    std::span<std::uint8_t> out) noexcept;
// `info` given as parts, processed as their concatenation.
CryptoResult<void> hkdf_sha256_parts_into(Salt salt, ByteView ikm, std::span<const ByteView> info,
                                          std::span<std::uint8_t> out);
inline CryptoResult<void> hkdf_sha256_parts_into(Salt salt, ByteView ikm, ByteParts info,
                                                 std::span<std::uint8_t> out) {
  return hkdf_sha256_parts_into(salt, ikm, std::span<const ByteView>(info.begin(), info.size()),
                                out);
}

// The two halves of RFC 5869. `prk` may be of any length (RFC 5869 asks at least HashLen).
SecretArray<32> hkdf_sha256_extract(Salt salt, ByteView ikm) noexcept;
CryptoResult<void> hkdf_sha256_expand(ByteView prk, ByteView info,
                                      std::span<std::uint8_t> out) noexcept;
SecretArray<64> hkdf_sha512_extract(Salt salt, ByteView ikm) noexcept;
CryptoResult<void> hkdf_sha512_expand(ByteView prk, ByteView info,
                                      std::span<std::uint8_t> out) noexcept;

}  // namespace vantrel::crypto
