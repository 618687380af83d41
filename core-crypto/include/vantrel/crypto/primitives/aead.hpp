#pragma once
// XChaCha20-Poly1305 (IETF construction, libsodium): 32-byte key, 24-byte nonce, 16-byte tag
// appended to the ciphertext. The nonce is always the caller's (random_nonce24 or derived).

#include <array>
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

// XChaCha20-Poly1305 over a message handed over piece by piece, giving exactly the bytes of the
// one-call form: each piece is encrypted (or decrypted) and authenticated while it is in cache,
// instead of one pass for the cipher and another for the authenticator over the whole message.
// It runs on OpenSSL's ChaCha20-Poly1305 under the HChaCha20 subkey (the IETF construction), which
// has AVX-512 code paths. One object serves message after message (`begin` starts each), so a
// stream of chunks allocates its context once. Pieces may have any length and may be processed
// in place (`in` and `out` the same bytes). Opening decrypts before the tag is checked: the caller
// keeps the plaintext to itself until `finish_open` succeeds and wipes it otherwise. The context
// (which holds the subkey) is cleared when dropped.
class AeadPieces {
 public:
  enum class Mode : std::uint8_t { Seal, Open };
  AeadPieces() noexcept;
  ~AeadPieces();
  AeadPieces(const AeadPieces&) = delete;
  AeadPieces& operator=(const AeadPieces&) = delete;

  // Encryption (Seal) or Decryption (Open) when the library cannot serve it (no memory).
  CryptoResult<void> begin(Mode mode, KeyView key, NonceView nonce, ByteView ad) noexcept;
  // `out` is exactly as long as `in` (else InvalidLength).
  CryptoResult<void> update(ByteView in, std::span<std::uint8_t> out) noexcept;
  // The tag of everything sealed since `begin`.
  CryptoResult<void> finish_seal(std::span<std::uint8_t, kAeadTagSize> tag) noexcept;
  // Decryption when `tag` is not the tag of everything opened since `begin`.
  CryptoResult<void> finish_open(std::span<const std::uint8_t, kAeadTagSize> tag) noexcept;

 private:
  struct Context;
  Context* ctx_ = nullptr;
  Mode mode_ = Mode::Seal;
  std::uint64_t length_ = 0;
  bool started_ = false;
};

}  // namespace vantrel::crypto
