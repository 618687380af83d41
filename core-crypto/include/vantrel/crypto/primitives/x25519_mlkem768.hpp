#pragma once
// The hybrid key exchange X25519MLKEM768 (TLS group 0x11EC): ML-KEM-768 combined with X25519.
// The client's share is its encapsulation key (1,184 bytes) then its X25519 public key (32);
// the server's share is the ML-KEM ciphertext (1,088) then its X25519 public key; the shared
// secret is ML-KEM's 32 bytes then X25519's 32.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/primitives/mlkem.hpp"

namespace vantrel::crypto {

inline constexpr std::uint16_t kX25519MlKem768Group = 0x11EC;
inline constexpr std::size_t kHybridClientShareLen = mlkem768::kEncapsulationKeyLen + 32;
inline constexpr std::size_t kHybridServerShareLen = mlkem768::kCiphertextLen + 32;
inline constexpr std::size_t kHybridSecretLen = 64;

using HybridSharedSecret = SecretArray<kHybridSecretLen>;

// The client's private half: the ML-KEM decapsulation key and the X25519 secret, wiped on drop.
struct HybridClientKey {
  SecretArray<mlkem768::kDecapsulationKeyLen> decapsulation_key;
  SecretArray<32> x25519_secret;
  std::vector<std::uint8_t> share;  // what the ClientHello carries
};

// A fresh client key from the random source (Rng on failure).
CryptoResult<HybridClientKey> hybrid_client_key() noexcept;

struct HybridServerResult {
  std::vector<std::uint8_t> share;  // what the ServerHello carries
  HybridSharedSecret secret;
};

// The server's side for a client share: InvalidLength for a share of the wrong size,
// InvalidPublicKey for an encapsulation key that fails its check, NonContributory for a
// low-order X25519 key, Rng when the random source fails.
CryptoResult<HybridServerResult> hybrid_server_encapsulate(
    std::span<const std::uint8_t> client_share) noexcept;

// The client's side for the server's share: InvalidLength or NonContributory as above.
CryptoResult<HybridSharedSecret> hybrid_client_decapsulate(
    const HybridClientKey& key, std::span<const std::uint8_t> server_share) noexcept;

}  // namespace vantrel::crypto
