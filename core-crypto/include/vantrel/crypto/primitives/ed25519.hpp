#pragma once
// Plain Ed25519 (RFC 8032, libsodium): key pairs from a 32-byte seed, signing, and libsodium's
// verification. The protocol's own acceptance rules for identity signatures are built on these.

#include <array>
#include <cstdint>
#include <span>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/base/secret.hpp"

namespace vantrel::crypto {

using Ed25519Public = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

struct Ed25519KeyPair {
  SecretArray<64> secret;  // libsodium's form: the seed followed by the public key
  Ed25519Public public_key{};
};

Ed25519KeyPair ed25519_keypair_from_seed(std::span<const std::uint8_t, 32> seed) noexcept;
// Detached signature over `message` with the 64-byte secret key.
Ed25519Signature ed25519_sign(const SecretArray<64>& secret,
                              std::span<const std::uint8_t> message) noexcept;
// libsodium's verification (canonical S, canonical and not small-order R and A); BadSignature
// when it fails.
CryptoResult<void> ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                                  std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t, 64> signature) noexcept;

}  // namespace vantrel::crypto
