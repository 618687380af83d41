#pragma once
// libsodium is initialised once per process before its first use (it picks the fastest
// implementations for this processor and opens the system random source).

#include <cstdint>
#include <span>

namespace vantrel::crypto::detail {

void ensure_sodium() noexcept;

// libsodium declares some pointers non-null even when their length is 0; an empty view may
// carry a null pointer, so it is given a valid one.
inline const std::uint8_t* non_null(std::span<const std::uint8_t> b) noexcept {
  static constexpr std::uint8_t kEmpty = 0;
  return b.data() != nullptr ? b.data() : &kEmpty;
}

}  // namespace vantrel::crypto::detail
