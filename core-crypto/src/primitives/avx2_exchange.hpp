#pragma once
// Exchanges between two AVX2 vectors x and y, used by the lattice transforms to bring the
// coefficients a butterfly pairs into the same lanes. Each exchange swaps the odd-numbered units
// of x with the even-numbered units of y, for units of 128, 64 or 32 bits; each is its own
// inverse. With x = x0 x1 ... and y = y0 y1 ... in units of that size:
//   x becomes x0 y0 x2 y2 ...  and  y becomes x1 y1 x3 y3 ...

#include <immintrin.h>

namespace vantrel::crypto::detail {

__attribute__((target("avx2"))) inline void exchange_128(__m256i& x, __m256i& y) noexcept {
  const __m256i t = _mm256_permute2x128_si256(x, y, 0x20);
  y = _mm256_permute2x128_si256(x, y, 0x31);
  x = t;
}

__attribute__((target("avx2"))) inline void exchange_64(__m256i& x, __m256i& y) noexcept {
  const __m256i t = _mm256_unpacklo_epi64(x, y);
  y = _mm256_unpackhi_epi64(x, y);
  x = t;
}

__attribute__((target("avx2"))) inline void exchange_32(__m256i& x, __m256i& y) noexcept {
  const __m256i t = _mm256_blend_epi32(x, _mm256_slli_epi64(y, 32), 0xAA);
  y = _mm256_blend_epi32(_mm256_srli_epi64(x, 32), y, 0xAA);
  x = t;
}

}  // namespace vantrel::crypto::detail
