#pragma once
// Helpers for code that must not branch or index on secret values.
//
// `declassify` marks bytes that are derived from secrets but are safe to reveal (a rejection
// decision that is independent of the values kept, a value that becomes public output). It does
// nothing at run time; under valgrind's memcheck, which the constant-time test uses to trace
// secret data as "undefined", it marks the bytes defined, so that the checker reports only
// branches and indices on values that must stay secret.

#include <cstddef>
#include <cstdint>

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define VANTREL_HAVE_MEMCHECK 1
#endif
#endif

namespace vantrel::crypto::ct {

inline void declassify(const void* data, std::size_t size) noexcept {
#ifdef VANTREL_HAVE_MEMCHECK
  (void)VALGRIND_MAKE_MEM_DEFINED(data, size);
#else
  (void)data;
  (void)size;
#endif
}

template <class T>
inline T declassified(T value) noexcept {
  declassify(&value, sizeof value);
  return value;
}

// Hides a value from the optimiser so that mask arithmetic is not turned back into a branch.
template <class T>
inline T barrier(T value) noexcept {
  __asm__("" : "+r"(value));
  return value;
}

// All ones when `a != 0`, else zero.
inline std::uint32_t nonzero_mask(std::uint32_t a) noexcept {
  return barrier(static_cast<std::uint32_t>(-static_cast<std::int32_t>((a | (0u - a)) >> 31)));
}

// All ones when the two byte strings of `n` bytes differ, else zero; no early exit.
inline std::uint32_t differ_mask(const std::uint8_t* a, const std::uint8_t* b,
                                 std::size_t n) noexcept {
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc |= static_cast<std::uint32_t>(a[i] ^ b[i]);
  return nonzero_mask(acc);
}

// Overwrites dst with src where `mask` is all ones; leaves it where it is zero.
inline void select_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                        std::uint32_t mask) noexcept {
  const auto m = static_cast<std::uint8_t>(barrier(mask));
  for (std::size_t i = 0; i < n; ++i) dst[i] ^= static_cast<std::uint8_t>(m & (dst[i] ^ src[i]));
}

}  // namespace vantrel::crypto::ct
