/*
 * Implements a chip key in process memory: a P-256 secret, fresh or supplied, is paired with its
 * public point and later used for ECDH.
 */
#include "vantrel/platform/software/software_key.hpp"

namespace vantrel::platform {

PlatformResult<crypto::SharedSecret32> SoftwareChipKey::agree(ByteView peer) {
  auto z = crypto::p256_ecdh(secret_.view(), peer);
  if (!z) {
    // A bad peer point is the caller's input, so it counts as malformed; other failures keep their
    // crypto cause.
    if (z.error() == crypto::CryptoError::InvalidPublicKey) {
      return platform_fail(PlatformKeyError::malformed("P-256 public key"));
    }
    return platform_fail(PlatformKeyError::crypto_error(z.error()));
  }
  return std::move(*z);
}

PlatformResult<void> SoftwareChipKey::delete_stored() {
  secret_.clear();
  return {};
}

PlatformResult<std::unique_ptr<SoftwareChipKey>> generate_software_key() {
  auto pair = crypto::p256_generate();
  if (!pair) return platform_fail(PlatformKeyError::crypto_error(pair.error()));
  return std::make_unique<SoftwareChipKey>(std::move(pair->secret), pair->public_key);
}

PlatformResult<std::unique_ptr<SoftwareChipKey>> software_key_from_secret(
    std::span<const std::uint8_t, 32> secret) {
  // The public point is derived from the secret, so the two match; failure here rejects the secret
  // itself.
  auto pub = crypto::p256_public_key(secret);
  if (!pub) return platform_fail(PlatformKeyError::malformed("P-256 secret key"));
  return std::make_unique<SoftwareChipKey>(crypto::Key32(secret), *pub);
}

}  // namespace vantrel::platform
