#pragma once
// Comparisons of ids and secrets.

#include <array>
#include <cstdint>

#include "vantrel/crypto/base/secret.hpp"

namespace vantrel::crypto {

// The smaller of two 16-byte ids as unsigned big-endian numbers; the first when they are equal.
std::array<std::uint8_t, 16> lesser_id16(const std::array<std::uint8_t, 16>& a,
                                         const std::array<std::uint8_t, 16>& b) noexcept;

}  // namespace vantrel::crypto
