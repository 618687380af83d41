#pragma once
// The fixed minisign key of fuzz-update-readers: its seeds are signed with it, and the target
// reads signatures under it, so a signature reached past a valid key is the input's own.
#include <array>
#include <cstdint>

#include "vantrel/testing/minisign_key.hpp"

namespace vantrel::fuzz {

inline const testing::MinisignKey& update_key() {
  static const testing::MinisignKey key = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x5a);
    return testing::MinisignKey(seed, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  }();
  return key;
}

}  // namespace vantrel::fuzz
