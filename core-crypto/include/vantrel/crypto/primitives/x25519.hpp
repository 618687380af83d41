#pragma once
// X25519 (RFC 7748, libsodium) key pairs and agreement with the all-zero result test.

#include <array>
#include <cstdint>
#include <span>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/base/secret.hpp"

namespace vantrel::crypto {

using X25519Public = std::array<std::uint8_t, 32>;

struct X25519KeyPair {
  Key32 secret;
  X25519Public public_key{};
};

// The public key of `secret`. The latest 64 secrets' keys are remembered, found by a keyed hash
// of the secret (never the secret itself), since a ratchet session asks for the same one at
// every message.
X25519Public x25519_public_key(std::span<const std::uint8_t, 32> secret) noexcept;
X25519KeyPair x25519_keypair_from_secret(std::span<const std::uint8_t, 32> secret) noexcept;
// A fresh key pair from the random source (Rng on failure).
CryptoResult<X25519KeyPair> x25519_generate() noexcept;

// The shared secret; NonContributory when it is all zeros (a low-order peer key), in which case
// nothing is returned.
CryptoResult<SharedSecret32> x25519_agree(std::span<const std::uint8_t, 32> own_secret,
                                          std::span<const std::uint8_t, 32> peer_public) noexcept;

}  // namespace vantrel::crypto
