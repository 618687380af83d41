#pragma once
// A fixed identity key for tests and benchmarks: both seeds filled with one byte, so each byte
// names one key.

#include <array>
#include <cstdint>

#include "vantrel/crypto/keys/hybrid_keys.hpp"

namespace vantrel::testing {

inline crypto::IdentityKey fixed_identity(std::uint8_t fill) {
  std::array<std::uint8_t, crypto::kIdentitySeedsLen> seeds;
  seeds.fill(fill);
  return crypto::identity_key_from_seeds(seeds);
}

}  // namespace vantrel::testing
