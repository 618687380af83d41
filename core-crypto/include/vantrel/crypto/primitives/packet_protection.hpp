#pragma once
// QUIC packet protection primitives (RFC 9001 section 5): the two AEADs a TLS 1.3 connection can
// negotiate here, AES-128-GCM and ChaCha20-Poly1305, and their header-protection masks. Each
// context is keyed once and reused for every packet (OpenSSL EVP); only the nonce changes.
// A context is used by one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "vantrel/crypto/base/crypto_error.hpp"

namespace vantrel::crypto {

enum class PacketCipher : std::uint8_t { Aes128Gcm, ChaCha20Poly1305 };

inline constexpr std::size_t kPacketTagLen = 16;
inline constexpr std::size_t kPacketNonceLen = 12;
inline constexpr std::size_t kHeaderSampleLen = 16;

// Key length of the cipher's AEAD and of its header-protection key (the same for both ciphers
// offered here): 16 for AES-128-GCM, 32 for ChaCha20-Poly1305.
std::size_t packet_key_len(PacketCipher cipher) noexcept;

class PacketAead {
 public:
  // A context for sealing (`seal` true) or opening with `key` (packet_key_len bytes, else
  // InvalidLength).
  static CryptoResult<PacketAead> create(PacketCipher cipher, std::span<const std::uint8_t> key,
                                         bool seal) noexcept;
  PacketAead(PacketAead&&) noexcept;
  PacketAead& operator=(PacketAead&&) noexcept;
  ~PacketAead();

  // Writes plaintext.size() + 16 bytes to `out` (which may be the plaintext itself).
  CryptoResult<void> seal(std::span<std::uint8_t> out, std::span<const std::uint8_t> plaintext,
                          std::span<const std::uint8_t, kPacketNonceLen> nonce,
                          std::span<const std::uint8_t> ad) noexcept;
  // Writes ciphertext.size() - 16 bytes to `out` (which may be the ciphertext itself);
  // Decryption on a tag mismatch.
  CryptoResult<void> open(std::span<std::uint8_t> out, std::span<const std::uint8_t> ciphertext,
                          std::span<const std::uint8_t, kPacketNonceLen> nonce,
                          std::span<const std::uint8_t> ad) noexcept;
  PacketCipher cipher() const noexcept { return cipher_; }

 private:
  struct Impl;
  PacketAead(PacketCipher cipher, std::unique_ptr<Impl> impl) noexcept;
  PacketCipher cipher_;
  std::unique_ptr<Impl> impl_;
};

class HeaderProtection {
 public:
  static CryptoResult<HeaderProtection> create(PacketCipher cipher,
                                               std::span<const std::uint8_t> hp_key) noexcept;
  HeaderProtection(HeaderProtection&&) noexcept;
  HeaderProtection& operator=(HeaderProtection&&) noexcept;
  ~HeaderProtection();

  // The five-byte mask for a 16-byte ciphertext sample.
  CryptoResult<std::array<std::uint8_t, 5>> mask(
      std::span<const std::uint8_t, kHeaderSampleLen> sample) noexcept;

 private:
  struct Impl;
  HeaderProtection(PacketCipher cipher, std::unique_ptr<Impl> impl) noexcept;
  PacketCipher cipher_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::crypto
