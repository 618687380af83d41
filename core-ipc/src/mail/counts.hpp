#pragma once
// Counts written as u32 saturate at its maximum.

#include <cstddef>
#include <cstdint>
#include <limits>

namespace vantrel::ipc {

constexpr std::uint32_t saturate_u32(std::size_t n) noexcept {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

}  // namespace vantrel::ipc
