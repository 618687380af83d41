#include "vantrel/crypto/base/compare.hpp"

#include <algorithm>

namespace vantrel::crypto {

std::array<std::uint8_t, 16> lesser_id16(const std::array<std::uint8_t, 16>& a,
                                         const std::array<std::uint8_t, 16>& b) noexcept {
  // Lexicographic order of unsigned bytes is the big-endian numeric order.
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end()) ? b : a;
}

}  // namespace vantrel::crypto
