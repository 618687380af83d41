#pragma once
// A P-256 agreement key held in memory: the ephemeral keys of chip wraps, and the keys of
// stores that keep their secrets in their own records. Not hardware-backed, no attestation;
// deleting it wipes the secret.

#include <memory>

#include "vantrel/platform/secure_chip.hpp"

namespace vantrel::platform {

class SoftwareChipKey final : public ChipKey {
 public:
  SoftwareChipKey(crypto::Key32 secret, const P256Point& public_key) noexcept
      : secret_(std::move(secret)), public_key_(public_key) {}

  const P256Point& public_key() const noexcept override { return public_key_; }
  // Malformed("P-256 public key") unless the peer is a valid uncompressed point.
  PlatformResult<crypto::SharedSecret32> agree(ByteView peer) override;
  bool is_hardware_backed() const noexcept override { return false; }
  PlatformResult<std::optional<std::vector<std::uint8_t>>> attestation() const override {
    return std::nullopt;
  }
  const crypto::Key32& secret() const noexcept { return secret_; }

 private:
  PlatformResult<void> delete_stored() override;

  crypto::Key32 secret_;
  P256Point public_key_;
};

// A fresh key; Crypto (Rng) when the random source fails.
PlatformResult<std::unique_ptr<SoftwareChipKey>> generate_software_key();
// The key of a 32-byte big-endian scalar; Malformed("P-256 secret key") unless 0 < d < n.
PlatformResult<std::unique_ptr<SoftwareChipKey>> software_key_from_secret(
    std::span<const std::uint8_t, 32> secret);

}  // namespace vantrel::platform
