#pragma once
// A fixed identity key for tests: both seeds filled with one byte, so each byte names one key.

#include <array>
#include <cstdint>

#include "vantrel/crypto/hybrid_keys.hpp"

namespace vantrel::crypto {

inline IdentityKey fixed_identity(std::uint8_t fill) {
  std::array<std::uint8_t, kIdentitySeedsLen> seeds;
  seeds.fill(fill);
  return identity_key_from_seeds(seeds);
}

}  // namespace vantrel::crypto
