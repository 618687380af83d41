#pragma once
// Copies of the short pieces a text is built from (a JSON key, a label, a command's name) without
// a call to memcpy: up to 32 bytes take one or two fixed-size copies that may overlap inside the
// range; longer ones take memcpy.

#include <cstddef>
#include <cstring>

namespace vantrel::proto {

namespace detail {
// The first and the last `W` bytes of `n` (W <= n <= 2 W), which together cover all of them.
template <std::size_t W>
inline void copy_two_overlapping(char* to, const char* from, std::size_t n) noexcept {
  char first[W];
  char last[W];
  std::memcpy(first, from, W);
  std::memcpy(last, from + n - W, W);
  std::memcpy(to, first, W);
  std::memcpy(to + n - W, last, W);
}
}  // namespace detail

// Copies `n` bytes from `from` to `to`, as memcpy does (the two ranges do not overlap).
inline void copy_short(char* to, const char* from, std::size_t n) noexcept {
  if (n > 32) {
    std::memcpy(to, from, n);
  } else if (n >= 16) {
    detail::copy_two_overlapping<16>(to, from, n);
  } else if (n >= 8) {
    detail::copy_two_overlapping<8>(to, from, n);
  } else if (n >= 4) {
    detail::copy_two_overlapping<4>(to, from, n);
  } else if (n != 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

}  // namespace vantrel::proto
