/*
 * Wraps libsodium's Ed25519 key derivation, detached signing and detached verification, each
 * calling ensure_sodium before it touches the library.
 */
#include "vantrel/crypto/primitives/ed25519.hpp"

#include <sodium.h>

#include "base/sodium_init.hpp"

namespace vantrel::crypto {

Ed25519KeyPair ed25519_keypair_from_seed(std::span<const std::uint8_t, 32> seed) noexcept {
  detail::ensure_sodium();
  Ed25519KeyPair kp;
  // libsodium's 64-byte secret is the seed followed by the public key, which is why signing takes
  // no separate public key.
  crypto_sign_ed25519_seed_keypair(kp.public_key.data(), kp.secret.data(), seed.data());
  return kp;
}

Ed25519Signature ed25519_sign(const SecretArray<64>& secret,
                              std::span<const std::uint8_t> message) noexcept {
  detail::ensure_sodium();
  Ed25519Signature sig{};
  crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), secret.data());
  return sig;
}

CryptoResult<void> ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                                  std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t, 64> signature) noexcept {
  detail::ensure_sodium();
  // Any nonzero result, be it a malformed key or a mismatch, becomes the same BadSignature.
  if (crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                          public_key.data()) != 0) {
    return std::unexpected(CryptoError::BadSignature);
  }
  return {};
}

}  // namespace vantrel::crypto
