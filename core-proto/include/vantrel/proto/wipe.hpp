#pragma once
// Overwriting record bytes that carry secrets (seeds inside a payload, decoded link texts) in a
// way the compiler cannot drop. core-crypto's secret types do the same for keys it owns.

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel::proto {

void wipe_bytes(void* data, std::size_t size) noexcept;
inline void wipe_bytes(std::span<std::uint8_t> bytes) noexcept { wipe_bytes(bytes.data(), bytes.size()); }

}  // namespace vantrel::proto
