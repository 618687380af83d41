#pragma once
// The time rule shared by signed statements: an issue time more than 300 s after the verifier's
// clock is refused, the sum saturating instead of wrapping. Times are Unix seconds.

#include <cstdint>
#include <limits>

namespace vantrel::proto {

inline constexpr std::uint64_t kStatementClockSkew = 300;

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// True when `issued_at` lies more than 300 s after `now`.
constexpr bool issued_too_far_ahead(std::uint64_t issued_at, std::uint64_t now) noexcept {
  return issued_at > saturating_add(now, kStatementClockSkew);
}

}  // namespace vantrel::proto
