#pragma once
// XChaCha20-Poly1305 (IETF construction, libsodium): 32-byte key, 24-byte nonce, 16-byte tag
// appended to the ciphertext. The nonce is always the caller's (random_nonce24 or derived).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::crypto {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 24;
inline constexpr std::size_t kAeadTagSize = 16;

using KeyView = std::span<const std::uint8_t, 32>;
using NonceView = std::span<const std::uint8_t, 24>;

// Ciphertext of plaintext length + 16; Encryption only past the cipher's length limit.
CryptoResult<std::vector<std::uint8_t>> aead_seal(KeyView key, NonceView nonce, ByteView ad,
                                                  ByteView plaintext);
// Writes plaintext length + 16 bytes into `out`, which must be exactly that long
// (else InvalidLength). `out` may not overlap `plaintext` except exactly (in place).
CryptoResult<void> aead_seal_into(KeyView key, NonceView nonce, ByteView ad, ByteView plaintext,
                                  std::span<std::uint8_t> out) noexcept;

// The plaintext, in a buffer that wipes itself. A ciphertext shorter than 16 bytes is refused
// before any work; a tag mismatch is Decryption. No partial plaintext is ever returned.
CryptoResult<SecretBytes> aead_open(KeyView key, NonceView nonce, ByteView ad, ByteView ciphertext);
// Writes ciphertext length - 16 bytes into `out` (exactly that long, else InvalidLength). On
// failure `out` is all zeros.
CryptoResult<void> aead_open_into(KeyView key, NonceView nonce, ByteView ad, ByteView ciphertext,
                                  std::span<std::uint8_t> out) noexcept;

}  // namespace vantrel::crypto
