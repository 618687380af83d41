#include "vantrel/crypto/primitives/x25519.hpp"

#include <sodium.h>

#include "base/sodium_init.hpp"
#include "vantrel/crypto/base/random.hpp"

namespace vantrel::crypto {

X25519Public x25519_public_key(std::span<const std::uint8_t, 32> secret) noexcept {
  detail::ensure_sodium();
  X25519Public pub{};
  crypto_scalarmult_curve25519_base(pub.data(), secret.data());
  return pub;
}

X25519KeyPair x25519_keypair_from_secret(std::span<const std::uint8_t, 32> secret) noexcept {
  X25519KeyPair kp;
  kp.secret = Key32(secret);
  kp.public_key = x25519_public_key(secret);
  return kp;
}

CryptoResult<X25519KeyPair> x25519_generate() noexcept {
  auto secret = random_key32();
  if (!secret) return std::unexpected(secret.error());
  X25519KeyPair kp;
  kp.public_key = x25519_public_key(*secret);
  kp.secret = std::move(*secret);
  return kp;
}

CryptoResult<SharedSecret32> x25519_agree(std::span<const std::uint8_t, 32> own_secret,
                                          std::span<const std::uint8_t, 32> peer_public) noexcept {
  detail::ensure_sodium();
  SharedSecret32 shared;
  // crypto_scalarmult refuses (returns -1) when the result is the all-zero value.
  if (crypto_scalarmult_curve25519(shared.data(), own_secret.data(), peer_public.data()) != 0) {
    shared.clear();
    return std::unexpected(CryptoError::NonContributory);
  }
  return shared;
}

}  // namespace vantrel::crypto
