#include "vantrel/crypto/primitives/mldsa.hpp"
#include "vantrel/crypto/primitives/mldsa_verifying_key.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/cpu_features.hpp"
#include "primitives/avx2_exchange.hpp"
#include "primitives/constant_time.hpp"
#include "primitives/keccak_x4.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/primitives/sha3.hpp"

namespace vantrel::crypto::mldsa65 {
namespace {

// Parameters of ML-DSA-65.
constexpr int kN = 256;
constexpr int kK = 6;
constexpr int kL = 5;
constexpr std::int32_t kQ = 8380417;
constexpr int kD = 13;
constexpr int kEta = 4;
constexpr int kTau = 49;
constexpr std::int32_t kBeta = kTau * kEta;
constexpr std::int32_t kGamma1 = 1 << 19;
constexpr std::int32_t kGamma2 = (kQ - 1) / 32;
constexpr int kOmega = 55;
constexpr std::size_t kCTildeLen = 48;
constexpr std::size_t kT1PolyBytes = 320;   // 10 bits a coefficient
constexpr std::size_t kEtaPolyBytes = 128;  // 4 bits
constexpr std::size_t kT0PolyBytes = 416;   // 13 bits
constexpr std::size_t kZPolyBytes = 640;    // 20 bits
constexpr std::size_t kW1PolyBytes = 128;   // 4 bits
constexpr int kMaxAttempts = 1000;          // FIPS 204 asks for at least 814 with ML-DSA-65

static_assert(32 + kK * kT1PolyBytes == kPublicKeyLen);
static_assert(128 + (kK + kL) * kEtaPolyBytes + kK * kT0PolyBytes == kSecretKeyLen);
static_assert(kCTildeLen + kL * kZPolyBytes + kOmega + kK == kSignatureLen);

using Poly = std::array<std::int32_t, kN>;
template <int M>
using PolyVec = std::array<Poly, M>;
using Matrix = std::array<PolyVec<kL>, kK>;

constexpr std::uint32_t kQInv = 58728449;  // q^-1 mod 2^32

// a * 2^-32 mod q for |a| < 2^31 q; the result lies in (-q, q).
inline std::int32_t montgomery_reduce(std::int64_t a) noexcept {
  const auto t = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * kQInv);
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * kQ) >> 32);
}

// A representative in [-6283008, 6283008] of a, for a <= 2^31 - 2^22 - 1.
inline std::int32_t reduce32(std::int32_t a) noexcept {
  const std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

inline std::int32_t add_q_if_negative(std::int32_t a) noexcept { return a + ((a >> 31) & kQ); }

// The representative in [0, q).
inline std::int32_t freeze(std::int32_t a) noexcept { return add_q_if_negative(reduce32(a)); }

// |a mod+- q| for a in [0, q), without branching.
inline std::int32_t centred_abs(std::int32_t a) noexcept {
  a -= ((((kQ - 1) / 2) - a) >> 31) & kQ;
  const std::int32_t sign = a >> 31;
  return (a ^ sign) - sign;
}

constexpr int bitrev8(int x) {
  int r = 0;
  for (int i = 0; i < 8; ++i) r |= ((x >> i) & 1) << (7 - i);
  return r;
}

// zeta^BitRev8(i) * 2^32 mod q, centred, for the 512th root of unity zeta = 1753.
constexpr std::array<std::int32_t, kN> make_zetas() {
  std::array<std::int32_t, kN> z{};
  for (int i = 0; i < kN; ++i) {
    std::int64_t p = 1;
    for (int e = 0; e < bitrev8(i); ++e) p = p * 1753 % kQ;
    std::int64_t m = (p << 32) % kQ;
    if (m > kQ / 2) m -= kQ;
    z[i] = static_cast<std::int32_t>(m);
  }
  return z;
}
constexpr auto kZetas = make_zetas();

// FIPS 204 Algorithm 41. Input |a| < q.
void ntt_scalar(Poly& a) noexcept {
  int k = 0;
  for (int len = 128; len > 0; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int64_t zeta = kZetas[++k];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = montgomery_reduce(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

// Algorithm 42, times 2^32 (undoing the 2^-32 of a pointwise product). Input |a| < q.
void inverse_ntt_tomont_scalar(Poly& a) noexcept {
  constexpr std::int64_t f = 41978;  // 2^64 / 256 mod q
  int k = kN;
  for (int len = 1; len < kN; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int64_t zeta = -kZetas[--k];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = t - a[j + len];
        a[j + len] = montgomery_reduce(zeta * a[j + len]);
      }
    }
  }
  for (auto& c : a) c = montgomery_reduce(f * c);
}

void pointwise_scalar(Poly& c, const Poly& a, const Poly& b) noexcept {
  for (int i = 0; i < kN; ++i) c[i] = montgomery_reduce(static_cast<std::int64_t>(a[i]) * b[i]);
}

void pointwise_acc_scalar(Poly& c, const Poly& a, const Poly& b) noexcept {
  for (int i = 0; i < kN; ++i) c[i] += montgomery_reduce(static_cast<std::int64_t>(a[i]) * b[i]);
}

// The same transforms and products eight coefficients at a time with AVX2, for processors that
// have it (checked once). Every butterfly computes exactly what the scalar code computes (the
// same Montgomery reduction, no extra reductions), only in another order, so the results are
// identical.
//
// A Montgomery product by a constant b uses b' = b q^-1 mod 2^32, computed ahead: the low half
// of a b' (one vpmulld for all eight lanes) is the reduction factor t of a b, and as a b - t q is
// a multiple of 2^32, its high half is hi(a b) - hi(t q), with no borrow from the low halves.
constexpr std::int32_t twisted(std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(b) * kQInv);
}

// The even and odd 32-bit lanes are multiplied separately (vpmuldq reads the even ones); the
// results come back in the high halves and are merged.
__attribute__((target("avx2"))) inline __m256i montgomery_merge(__m256i p_even, __m256i t_even,
                                                                __m256i p_odd,
                                                                __m256i t_odd) noexcept {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i d_even = _mm256_sub_epi32(p_even, _mm256_mul_epi32(t_even, q));
  const __m256i d_odd = _mm256_sub_epi32(p_odd, _mm256_mul_epi32(t_odd, q));
  return _mm256_blend_epi32(_mm256_srli_epi64(d_even, 32), d_odd, 0xAA);
}

// a b 2^-32 lane by lane for a constant vector b with its twisted form bt.
__attribute__((target("avx2"))) inline __m256i montgomery_const(__m256i a, __m256i b,
                                                                __m256i bt) noexcept {
  const __m256i t = _mm256_mullo_epi32(a, bt);
  return montgomery_merge(_mm256_mul_epi32(a, b), t,
                          _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32)),
                          _mm256_srli_epi64(t, 32));
}

// The same for one constant in every lane (its odd lanes need no shift).
__attribute__((target("avx2"))) inline __m256i montgomery_bcast(__m256i a, __m256i b,
                                                                __m256i bt) noexcept {
  const __m256i a_odd = _mm256_srli_epi64(a, 32);
  const __m256i t = _mm256_mullo_epi32(a, bt);
  return montgomery_merge(_mm256_mul_epi32(a, b), t, _mm256_mul_epi32(a_odd, b),
                          _mm256_srli_epi64(t, 32));
}

// a b 2^-32 for two variable vectors.
__attribute__((target("avx2"))) inline __m256i montgomery_x8(__m256i a, __m256i b) noexcept {
  const __m256i qinv = _mm256_set1_epi32(static_cast<std::int32_t>(kQInv));
  const __m256i a_odd = _mm256_srli_epi64(a, 32);
  const __m256i b_odd = _mm256_srli_epi64(b, 32);
  const __m256i p_even = _mm256_mul_epi32(a, b);
  const __m256i p_odd = _mm256_mul_epi32(a_odd, b_odd);
  return montgomery_merge(p_even, _mm256_mul_epi32(p_even, qinv), p_odd,
                          _mm256_mul_epi32(p_odd, qinv));
}

// A constant of the transforms, in every lane, with its twisted form.
struct BroadcastZeta {
  __m256i z, zt;
};

__attribute__((target("avx2"))) inline BroadcastZeta broadcast_zeta(std::int32_t z) noexcept {
  return {_mm256_set1_epi32(z), _mm256_set1_epi32(twisted(z))};
}

// The lane-wise constants of the three innermost layers, for each group of 16 coefficients. The
// groups' two vectors a (coefficients 0-7) and b (8-15) are regrouped by shuffles so that every
// layer pairs two whole vectors:
//   butterflies 4 apart: [a0-a3 b0-b3] with [a4-a7 b4-b7];
//   2 apart:             [a0 a1 a4 a5 b0 b1 b4 b5] with [a2 a3 a6 a7 b2 b3 b6 b7];
//   1 apart:             [a0 a2 a4 a6 b0 b2 b4 b6] with [a1 a3 a5 a7 b1 b3 b5 b7].
// Lane i of the first vector holds the coefficient 16 g + kLaneCoeff[layer][i]; the forward
// butterfly of coefficient c in the layer with butterflies `len` apart uses zeta number
// 128 / len + c / (2 len), the inverse one minus zeta number 256 / len - 1 - c / (2 len).
struct InnerZetas {
  alignas(32) std::int32_t z[3][8];
  alignas(32) std::int32_t zt[3][8];
};

constexpr int kLaneCoeff[3][8] = {
    {0, 1, 2, 3, 8, 9, 10, 11}, {0, 1, 4, 5, 8, 9, 12, 13}, {0, 2, 4, 6, 8, 10, 12, 14}};
constexpr int kInnerLen[3] = {4, 2, 1};

constexpr std::array<InnerZetas, 16> make_inner_zetas(bool inverse) {
  std::array<InnerZetas, 16> t{};
  for (int g = 0; g < 16; ++g) {
    for (int layer = 0; layer < 3; ++layer) {
      const int len = kInnerLen[layer];
      for (int i = 0; i < 8; ++i) {
        const int block = (16 * g + kLaneCoeff[layer][i]) / (2 * len);
        const std::int32_t z = inverse ? -kZetas[256 / len - 1 - block] : kZetas[128 / len + block];
        t[g].z[layer][i] = z;
        t[g].zt[layer][i] = twisted(z);
      }
    }
  }
  return t;
}
constexpr auto kInnerZetas = make_inner_zetas(false);
constexpr auto kInnerZetasInverse = make_inner_zetas(true);

__attribute__((target("avx2"))) inline __m256i load(const std::int32_t* p) noexcept {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx2"))) inline __m256i loadu(const std::int32_t* p) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx2"))) inline void storeu(std::int32_t* p, __m256i v) noexcept {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Forward butterfly: (x, y) -> (x + z y, x - z y).
__attribute__((target("avx2"))) inline void butterfly(__m256i& x, __m256i& y,
                                                      const BroadcastZeta& z) noexcept {
  const __m256i t = montgomery_bcast(y, z.z, z.zt);
  y = _mm256_sub_epi32(x, t);
  x = _mm256_add_epi32(x, t);
}

__attribute__((target("avx2"))) inline void butterfly_lanes(__m256i& x, __m256i& y,
                                                            const std::int32_t* z,
                                                            const std::int32_t* zt) noexcept {
  const __m256i t = montgomery_const(y, load(z), load(zt));
  y = _mm256_sub_epi32(x, t);
  x = _mm256_add_epi32(x, t);
}

// Inverse butterfly: (x, y) -> (x + y, z (x - y)).
__attribute__((target("avx2"))) inline void inverse_butterfly(__m256i& x, __m256i& y,
                                                              const BroadcastZeta& z) noexcept {
  const __m256i d = _mm256_sub_epi32(x, y);
  x = _mm256_add_epi32(x, y);
  y = montgomery_bcast(d, z.z, z.zt);
}

__attribute__((target("avx2"))) inline void inverse_butterfly_lanes(
    __m256i& x, __m256i& y, const std::int32_t* z, const std::int32_t* zt) noexcept {
  const __m256i d = _mm256_sub_epi32(x, y);
  x = _mm256_add_epi32(x, y);
  y = montgomery_const(d, load(z), load(zt));
}

// Two passes over the polynomial: the three outer layers on eight vectors 32 coefficients
// apart, then the five inner ones on each block of 32 coefficients, all in registers.
__attribute__((target("avx2"))) void ntt_avx2(Poly& a) noexcept {
  for (int j = 0; j < 32; j += 8) {
    __m256i v[8];
#pragma GCC unroll 8
    for (int m = 0; m < 8; ++m) v[m] = loadu(&a[j + 32 * m]);
    const BroadcastZeta z1 = broadcast_zeta(kZetas[1]);
#pragma GCC unroll 8
    for (int m = 0; m < 4; ++m) butterfly(v[m], v[m + 4], z1);
    const BroadcastZeta z2 = broadcast_zeta(kZetas[2]), z3 = broadcast_zeta(kZetas[3]);
    butterfly(v[0], v[2], z2);
    butterfly(v[1], v[3], z2);
    butterfly(v[4], v[6], z3);
    butterfly(v[5], v[7], z3);
#pragma GCC unroll 8
    for (int m = 0; m < 4; ++m) butterfly(v[2 * m], v[2 * m + 1], broadcast_zeta(kZetas[4 + m]));
#pragma GCC unroll 8
    for (int m = 0; m < 8; ++m) storeu(&a[j + 32 * m], v[m]);
  }
  // Two blocks at a time, layer by layer, so that four independent chains are in flight.
  for (int pair = 0; pair < 8; pair += 2) {
    std::int32_t* p = &a[32 * pair];
    __m256i w[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) w[i] = loadu(p + 8 * i);
#pragma GCC unroll 2
    for (int b = 0; b < 2; ++b) {
      const int blk = pair + b;
      const BroadcastZeta z16 = broadcast_zeta(kZetas[8 + blk]);
      butterfly(w[4 * b], w[4 * b + 2], z16);
      butterfly(w[4 * b + 1], w[4 * b + 3], z16);
    }
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) {
      butterfly(w[2 * g], w[2 * g + 1], broadcast_zeta(kZetas[16 + 2 * pair + g]));
    }
    // Group g of 16 coefficients is the vector pair (w[2 g], w[2 g + 1]).
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) detail::exchange_128(w[2 * g], w[2 * g + 1]);
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) {
      const InnerZetas& z = kInnerZetas[2 * pair + g];
      butterfly_lanes(w[2 * g], w[2 * g + 1], z.z[0], z.zt[0]);
      detail::exchange_64(w[2 * g], w[2 * g + 1]);
    }
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) {
      const InnerZetas& z = kInnerZetas[2 * pair + g];
      butterfly_lanes(w[2 * g], w[2 * g + 1], z.z[1], z.zt[1]);
      detail::exchange_32(w[2 * g], w[2 * g + 1]);
    }
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) {
      const InnerZetas& z = kInnerZetas[2 * pair + g];
      butterfly_lanes(w[2 * g], w[2 * g + 1], z.z[2], z.zt[2]);
      // Back to coefficient order.
      detail::exchange_32(w[2 * g], w[2 * g + 1]);
      detail::exchange_64(w[2 * g], w[2 * g + 1]);
      detail::exchange_128(w[2 * g], w[2 * g + 1]);
    }
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) storeu(p + 8 * i, w[i]);
  }
}

// The inverse in the mirrored order, with the final scaling folded into the second pass. With
// f and g given, it transforms their pointwise product f o g, formed as the first pass loads it.
__attribute__((target("avx2"))) void inverse_ntt_tomont_avx2(Poly& a, const Poly* f = nullptr,
                                                             const Poly* g = nullptr) noexcept {
  // Two blocks at a time, layer by layer, as in the forward transform.
  for (int pair = 0; pair < 8; pair += 2) {
    std::int32_t* p = &a[32 * pair];
    __m256i w[8];
    if (f != nullptr) {
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) {
        w[i] = montgomery_x8(loadu(&(*f)[32 * pair + 8 * i]), loadu(&(*g)[32 * pair + 8 * i]));
      }
    } else {
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) w[i] = loadu(p + 8 * i);
    }
    // Group h of 16 coefficients is the vector pair (w[2 h], w[2 h + 1]).
#pragma GCC unroll 4
    for (int h = 0; h < 4; ++h) {
      const InnerZetas& z = kInnerZetasInverse[2 * pair + h];
      detail::exchange_128(w[2 * h], w[2 * h + 1]);
      detail::exchange_64(w[2 * h], w[2 * h + 1]);
      detail::exchange_32(w[2 * h], w[2 * h + 1]);
      inverse_butterfly_lanes(w[2 * h], w[2 * h + 1], z.z[2], z.zt[2]);
      detail::exchange_32(w[2 * h], w[2 * h + 1]);
    }
#pragma GCC unroll 4
    for (int h = 0; h < 4; ++h) {
      const InnerZetas& z = kInnerZetasInverse[2 * pair + h];
      inverse_butterfly_lanes(w[2 * h], w[2 * h + 1], z.z[1], z.zt[1]);
      detail::exchange_64(w[2 * h], w[2 * h + 1]);
    }
#pragma GCC unroll 4
    for (int h = 0; h < 4; ++h) {
      const InnerZetas& z = kInnerZetasInverse[2 * pair + h];
      inverse_butterfly_lanes(w[2 * h], w[2 * h + 1], z.z[0], z.zt[0]);
      detail::exchange_128(w[2 * h], w[2 * h + 1]);
    }
#pragma GCC unroll 4
    for (int h = 0; h < 4; ++h) {
      inverse_butterfly(w[2 * h], w[2 * h + 1], broadcast_zeta(-kZetas[31 - 2 * pair - h]));
    }
#pragma GCC unroll 2
    for (int b = 0; b < 2; ++b) {
      const BroadcastZeta z16 = broadcast_zeta(-kZetas[15 - pair - b]);
      inverse_butterfly(w[4 * b], w[4 * b + 2], z16);
      inverse_butterfly(w[4 * b + 1], w[4 * b + 3], z16);
    }
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) storeu(p + 8 * i, w[i]);
  }
  const BroadcastZeta scale = broadcast_zeta(41978);  // 2^64 / 256 mod q
  for (int j = 0; j < 32; j += 8) {
    __m256i v[8];
#pragma GCC unroll 8
    for (int m = 0; m < 8; ++m) v[m] = loadu(&a[j + 32 * m]);
#pragma GCC unroll 8
    for (int m = 0; m < 4; ++m) {
      inverse_butterfly(v[2 * m], v[2 * m + 1], broadcast_zeta(-kZetas[7 - m]));
    }
    const BroadcastZeta z3 = broadcast_zeta(-kZetas[3]), z2 = broadcast_zeta(-kZetas[2]);
    inverse_butterfly(v[0], v[2], z3);
    inverse_butterfly(v[1], v[3], z3);
    inverse_butterfly(v[4], v[6], z2);
    inverse_butterfly(v[5], v[7], z2);
    const BroadcastZeta z1 = broadcast_zeta(-kZetas[1]);
#pragma GCC unroll 8
    for (int m = 0; m < 4; ++m) inverse_butterfly(v[m], v[m + 4], z1);
#pragma GCC unroll 8
    for (int m = 0; m < 8; ++m) storeu(&a[j + 32 * m], montgomery_bcast(v[m], scale.z, scale.zt));
  }
}

__attribute__((target("avx2"))) void pointwise_avx2(Poly& c, const Poly& a, const Poly& b,
                                                    bool accumulate) noexcept {
  for (int j = 0; j < kN; j += 8) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&a[j]));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&b[j]));
    __m256i r = montgomery_x8(x, y);
    auto* out = reinterpret_cast<__m256i*>(&c[j]);
    if (accumulate) r = _mm256_add_epi32(r, _mm256_loadu_si256(out));
    _mm256_storeu_si256(out, r);
  }
}

const bool kHaveAvx2 = vector_arithmetic_enabled();

void ntt(Poly& a) noexcept { kHaveAvx2 ? ntt_avx2(a) : ntt_scalar(a); }
void inverse_ntt_tomont(Poly& a) noexcept {
  kHaveAvx2 ? inverse_ntt_tomont_avx2(a) : inverse_ntt_tomont_scalar(a);
}
void pointwise(Poly& c, const Poly& a, const Poly& b) noexcept {
  kHaveAvx2 ? pointwise_avx2(c, a, b, false) : pointwise_scalar(c, a, b);
}
void pointwise_acc(Poly& c, const Poly& a, const Poly& b) noexcept {
  kHaveAvx2 ? pointwise_avx2(c, a, b, true) : pointwise_acc_scalar(c, a, b);
}

// out = InvNTT(x o y), times 2^32 as above.
void inverse_ntt_of_product(Poly& out, const Poly& x, const Poly& y) noexcept {
  if (kHaveAvx2) {
    inverse_ntt_tomont_avx2(out, &x, &y);
  } else {
    pointwise_scalar(out, x, y);
    inverse_ntt_tomont_scalar(out);
  }
}

// reduce32 and freeze on eight lanes; the product t q is formed as t 2^23 - t 2^13 + t.
__attribute__((target("avx2"))) inline __m256i reduce32_x8(__m256i a) noexcept {
  const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(1 << 22)), 23);
  const __m256i tq =
      _mm256_add_epi32(_mm256_sub_epi32(_mm256_slli_epi32(t, 23), _mm256_slli_epi32(t, 13)), t);
  return _mm256_sub_epi32(a, tq);
}
__attribute__((target("avx2"))) inline __m256i add_q_if_negative_x8(__m256i a) noexcept {
  return _mm256_add_epi32(a, _mm256_and_si256(_mm256_srai_epi32(a, 31), _mm256_set1_epi32(kQ)));
}
__attribute__((target("avx2"))) inline __m256i freeze_x8(__m256i a) noexcept {
  return add_q_if_negative_x8(reduce32_x8(a));
}

// w[i] = sum_j A[i][j] o v[j] (still 2^-32 scaled, in the transform domain), congruent to what
// the scalar code gives but another representative: the five products are summed at full width
// and reduced once. (|A| < q and |v| < 9 q keep the sum below 2^31 q.) Every caller brings the
// result to [0, q) after the inverse transform, so the outputs agree.
__attribute__((target("avx2"))) void matrix_times_avx2(PolyVec<kK>& w, const Matrix& a,
                                                       const PolyVec<kL>& v) noexcept {
  const __m256i qinv = _mm256_set1_epi32(static_cast<std::int32_t>(kQInv));
  for (int i = 0; i < kK; ++i) {
    for (int n = 0; n < kN; n += 8) {
      __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
      for (int j = 0; j < kL; ++j) {
        const __m256i x = loadu(&a[i][j][n]), y = loadu(&v[j][n]);
        even = _mm256_add_epi64(even, _mm256_mul_epi32(x, y));
        odd = _mm256_add_epi64(
            odd, _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32)));
      }
      storeu(&w[i][n], montgomery_merge(even, _mm256_mul_epi32(even, qinv), odd,
                                        _mm256_mul_epi32(odd, qinv)));
    }
  }
}

void matrix_times(PolyVec<kK>& w, const Matrix& a, const PolyVec<kL>& v) noexcept {
  if (kHaveAvx2) {
    matrix_times_avx2(w, a, v);
    return;
  }
  for (int i = 0; i < kK; ++i) {
    pointwise(w[i], a[i][0], v[0]);
    for (int j = 1; j < kL; ++j) pointwise_acc(w[i], a[i][j], v[j]);
    for (auto& c : w[i]) c = reduce32(c);
  }
}

// Little-endian bit packing of `count` values (a multiple of 8) of `Bits` bits each: eight values
// fill exactly `Bits` bytes, assembled in 64-bit words (stored in memory order on this
// little-endian target). Reading back, each group is copied into a padded block where every
// value is one unaligned 64-bit load.
static_assert(std::endian::native == std::endian::little);

template <int Bits>
void pack_bits(std::uint8_t* out, const std::uint32_t* in, int count) noexcept {
  constexpr int kWords = (8 * Bits + 63) / 64;
  for (int g = 0; g < count / 8; ++g) {
    std::uint64_t w[kWords] = {};
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      const std::uint64_t v = in[8 * g + k];
      const int bit = k * Bits;
      w[bit / 64] |= v << (bit % 64);
      if (bit % 64 + Bits > 64) w[bit / 64 + 1] |= v >> (64 - bit % 64);
    }
    std::memcpy(out + g * Bits, w, Bits);
  }
}

template <int Bits>
void unpack_bits(std::uint32_t* out, const std::uint8_t* in, int count) noexcept {
  constexpr std::uint32_t kMask = (1u << Bits) - 1;
  std::uint8_t block[Bits + 8] = {};
  for (int g = 0; g < count / 8; ++g) {
    std::memcpy(block, in + g * Bits, Bits);
    for (int k = 0; k < 8; ++k) {
      const int bit = k * Bits;
      std::uint64_t w;
      std::memcpy(&w, block + bit / 8, 8);
      out[8 * g + k] = static_cast<std::uint32_t>(w >> (bit % 8)) & kMask;
    }
  }
  wipe(block, sizeof block);
}

// BitPack(w, a, b) (Algorithm 17): each coefficient stored as b - w in `Bits` bits.
template <int Bits>
void pack_offset(std::uint8_t* out, const Poly& w, std::int32_t b) noexcept {
  if constexpr (Bits == 4) {
    for (int j = 0; j < kN / 2; ++j) {
      out[j] = static_cast<std::uint8_t>((b - w[2 * j]) | ((b - w[2 * j + 1]) << 4));
    }
  } else {
    std::uint32_t tmp[kN];
    for (int i = 0; i < kN; ++i) tmp[i] = static_cast<std::uint32_t>(b - w[i]);
    pack_bits<Bits>(out, tmp, kN);
    wipe(tmp, sizeof tmp);
  }
}

// Unpacking eight `Bits`-bit values (`Bits` bytes) into one vector: the low lane takes values
// 0-3 from the 16 bytes at the group's start, the high lane values 4-7 from the 16 bytes at
// byte kHighStart; a shuffle puts each value's (up to four) bytes in its lane, a shift and a
// mask finish. The loads reach 16 - (Bits - kHighStart) bytes past the group, so the last
// groups of a buffer are left to the scalar code.
template <int Bits>
struct UnpackPlan {
  static constexpr int kHighStart = 4 * Bits / 8;
  std::int8_t spread[32];
  std::int32_t shift[8];
};

template <int Bits>
constexpr UnpackPlan<Bits> make_unpack_plan() {
  UnpackPlan<Bits> p{};
  for (int k = 0; k < 8; ++k) {
    const int bit = k * Bits - (k < 4 ? 0 : 8 * UnpackPlan<Bits>::kHighStart);
    for (int j = 0; j < 4; ++j) {
      const int byte = bit / 8 + j;
      p.spread[4 * k + j] =
          static_cast<std::int8_t>(8 * j < (bit % 8) + Bits && byte < 16 ? byte : -1);
    }
    p.shift[k] = bit % 8;
  }
  return p;
}

template <int Bits>
__attribute__((target("avx2"))) inline __m256i unpack_group_avx2(const std::uint8_t* in) noexcept {
  static constexpr UnpackPlan<Bits> kPlan = make_unpack_plan<Bits>();
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i hi =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + UnpackPlan<Bits>::kHighStart));
  __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  v = _mm256_shuffle_epi8(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kPlan.spread)));
  v = _mm256_srlv_epi32(v, loadu(kPlan.shift));
  return _mm256_and_si256(v, _mm256_set1_epi32((1 << Bits) - 1));
}

// The number of leading groups of a polynomial's packing that the vector loads may read.
template <int Bits>
constexpr int kVectorGroups = (kN * Bits / 8 - (UnpackPlan<Bits>::kHighStart + 16)) / Bits + 1;

// BitUnpack (Algorithm 19): w = b - stored value.
template <int Bits>
__attribute__((target("avx2"))) void unpack_offset_avx2(Poly& w, const std::uint8_t* in,
                                                        std::int32_t b) noexcept {
  const __m256i vb = _mm256_set1_epi32(b);
  for (int g = 0; g < kVectorGroups<Bits>; ++g) {
    storeu(&w[8 * g], _mm256_sub_epi32(vb, unpack_group_avx2<Bits>(in + g * Bits)));
  }
}

template <int Bits>
void unpack_offset(Poly& w, const std::uint8_t* in, std::int32_t b) noexcept {
  int start = 0;
  if (kHaveAvx2) {
    unpack_offset_avx2<Bits>(w, in, b);
    start = 8 * kVectorGroups<Bits>;
  }
  std::uint32_t tmp[kN];
  unpack_bits<Bits>(tmp + start, in + start / 8 * Bits, kN - start);
  for (int i = start; i < kN; ++i) w[i] = b - static_cast<std::int32_t>(tmp[i]);
  wipe(tmp, sizeof tmp);
}

// RejNTTPoly (Algorithm 30) over a stream of SHAKE128 output; returns the count filled so far.
int rej_ntt_scalar(Poly& a, int filled, const std::uint8_t* buf, std::size_t len) noexcept {
  for (std::size_t pos = 0; pos + 3 <= len && filled < kN; pos += 3) {
    const std::uint32_t t = (buf[pos] | (static_cast<std::uint32_t>(buf[pos + 1]) << 8) |
                             (static_cast<std::uint32_t>(buf[pos + 2]) << 16)) &
                            0x7FFFFF;
    if (t < static_cast<std::uint32_t>(kQ)) a[filled++] = static_cast<std::int32_t>(t);
  }
  return filled;
}

// RejBoundedPoly (Algorithm 31) for eta = 4. Whether a half-byte is kept (below 9) reveals
// nothing about the kept values, so that decision alone is declassified.
int rej_eta_scalar(Poly& a, int filled, const std::uint8_t* buf, std::size_t len) noexcept {
  for (std::size_t pos = 0; pos < len && filled < kN; ++pos) {
    const std::uint32_t t0 = buf[pos] & 15u;
    const std::uint32_t t1 = buf[pos] >> 4;
    if (ct::declassified(t0 < 9)) a[filled++] = kEta - static_cast<std::int32_t>(t0);
    if (ct::declassified(t1 < 9) && filled < kN) a[filled++] = kEta - static_cast<std::int32_t>(t1);
  }
  return filled;
}

// For each 8-bit mask, the positions of its set bits in increasing order, then zeros: the
// shuffle that packs the kept lanes of a vector to its front.
constexpr std::array<std::array<std::uint8_t, 8>, 256> make_compress_table() {
  std::array<std::array<std::uint8_t, 8>, 256> t{};
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int i = 0; i < 8; ++i) {
      if ((m >> i) & 1) t[m][n++] = static_cast<std::uint8_t>(i);
    }
  }
  return t;
}
alignas(64) constexpr auto kCompress = make_compress_table();

// The samplers eight candidates at a time: the kept ones are packed by a shuffle chosen by the
// mask of the comparison, and stored as a whole vector (so only while at least a vector's room
// is left; the scalar code finishes). The same candidates are kept in the same order.
__attribute__((target("avx2,popcnt"))) int rej_ntt_avx2(Poly& a, int filled,
                                                        const std::uint8_t* buf,
                                                        std::size_t len) noexcept {
  // Eight 3-byte candidates from 24 bytes: the low lane reads bytes 0-11 of its 16, the high
  // lane (loaded from byte 8) bytes 4-15 of its 16.
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 4,
                                          5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  const __m256i low23 = _mm256_set1_epi32(0x7FFFFF);
  const __m256i q = _mm256_set1_epi32(kQ);
  std::size_t pos = 0;
  for (; pos + 24 <= len && filled <= kN - 8; pos += 24) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + pos));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + pos + 8));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    v = _mm256_and_si256(_mm256_shuffle_epi8(v, spread), low23);
    const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, v)));
    const __m256i perm = _mm256_cvtepu8_epi32(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompress[mask].data())));
    storeu(&a[filled], _mm256_permutevar8x32_epi32(v, perm));
    filled += _mm_popcnt_u32(static_cast<unsigned>(mask));
  }
  return rej_ntt_scalar(a, filled, buf + pos, len - pos);
}

// Sixteen half-byte candidates from eight bytes, in stream order (low half first).
__attribute__((target("avx2,popcnt"))) int rej_eta_avx2(Poly& a, int filled,
                                                        const std::uint8_t* buf,
                                                        std::size_t len) noexcept {
  const __m128i low4 = _mm_set1_epi8(15);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i eight = _mm_set1_epi8(8);
  const __m256i eta = _mm256_set1_epi32(kEta);
  std::size_t pos = 0;
  for (; pos + 8 <= len && filled <= kN - 16; pos += 8) {
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(buf + pos));
    const __m128i nibbles =
        _mm_unpacklo_epi8(_mm_and_si128(b, low4), _mm_and_si128(_mm_srli_epi16(b, 4), low4));
    const auto mask =
        ct::declassified(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(nine, nibbles))));
    const unsigned m0 = mask & 0xFF, m1 = mask >> 8;
    const __m128i pick0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompress[m0].data()));
    const __m128i pick1 = _mm_add_epi8(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompress[m1].data())), eight);
    const __m256i v0 = _mm256_cvtepu8_epi32(_mm_shuffle_epi8(nibbles, pick0));
    const __m256i v1 = _mm256_cvtepu8_epi32(_mm_shuffle_epi8(nibbles, pick1));
    storeu(&a[filled], _mm256_sub_epi32(eta, v0));
    filled += _mm_popcnt_u32(m0);
    storeu(&a[filled], _mm256_sub_epi32(eta, v1));
    filled += _mm_popcnt_u32(m1);
  }
  return rej_eta_scalar(a, filled, buf + pos, len - pos);
}

int rej_ntt(Poly& a, int filled, const std::uint8_t* buf, std::size_t len) noexcept {
  return kHaveAvx2 ? rej_ntt_avx2(a, filled, buf, len) : rej_ntt_scalar(a, filled, buf, len);
}
int rej_eta(Poly& a, int filled, const std::uint8_t* buf, std::size_t len) noexcept {
  return kHaveAvx2 ? rej_eta_avx2(a, filled, buf, len) : rej_eta_scalar(a, filled, buf, len);
}

// Runs a rejection sampler for up to four polynomials at once: each lane's XOF input is given,
// `blocks` blocks are drawn first, then more one at a time for lanes still short.
template <class Sampler>
void sample_x4(Poly* const (&out)[4], int lanes, const std::span<const std::uint8_t> (&inputs)[4],
               std::size_t rate, std::size_t blocks, Sampler sampler) noexcept {
  constexpr std::size_t kMaxBlocks = 5;
  std::uint8_t buf[4][kMaxBlocks * kShake128Rate];
  std::uint8_t* const lanes_out[4] = {buf[0], buf[1], buf[2], buf[3]};
  KeccakX4 xof(rate, 0x1F);
  xof.absorb_once(inputs);
  xof.squeeze_blocks(lanes_out, blocks);
  int filled[4] = {0, 0, 0, 0};
  for (int l = 0; l < lanes; ++l) filled[l] = sampler(*out[l], 0, buf[l], blocks * rate);
  for (;;) {
    bool short_lane = false;
    for (int l = 0; l < lanes; ++l) short_lane |= filled[l] < kN;
    if (!short_lane) break;
    xof.squeeze_blocks(lanes_out, 1);
    for (int l = 0; l < lanes; ++l) {
      if (filled[l] < kN) filled[l] = sampler(*out[l], filled[l], buf[l], rate);
    }
  }
  wipe(buf, sizeof buf);
}

// ExpandA (Algorithm 32): A[r][s] = RejNTTPoly(rho || s || r).
void expand_a(Matrix& a, std::span<const std::uint8_t, 32> rho) noexcept {
  constexpr int kEntries = kK * kL;
  for (int base = 0; base < kEntries; base += 4) {
    const int lanes = std::min(4, kEntries - base);
    std::array<std::uint8_t, 34> seed[4];
    std::span<const std::uint8_t> inputs[4];
    Poly* out[4];
    for (int l = 0; l < 4; ++l) {
      const int e = base + std::min(l, lanes - 1);
      const int r = e / kL, s = e % kL;
      std::copy(rho.begin(), rho.end(), seed[l].begin());
      seed[l][32] = static_cast<std::uint8_t>(s);
      seed[l][33] = static_cast<std::uint8_t>(r);
      inputs[l] = seed[l];
      out[l] = &a[r][s];
    }
    sample_x4(out, lanes, inputs, kShake128Rate, 5, rej_ntt);
  }
}

// ExpandS (Algorithm 33): s1[r] from rho' || r, s2[r] from rho' || (r + l), two-byte indices.
void expand_s(PolyVec<kL>& s1, PolyVec<kK>& s2, std::span<const std::uint8_t, 64> rho1) noexcept {
  constexpr int kTotal = kK + kL;
  for (int base = 0; base < kTotal; base += 4) {
    const int lanes = std::min(4, kTotal - base);
    std::array<std::uint8_t, 66> seed[4];
    std::span<const std::uint8_t> inputs[4];
    Poly* out[4];
    for (int l = 0; l < 4; ++l) {
      const int r = base + std::min(l, lanes - 1);
      std::copy(rho1.begin(), rho1.end(), seed[l].begin());
      seed[l][64] = static_cast<std::uint8_t>(r);
      seed[l][65] = 0;
      inputs[l] = seed[l];
      out[l] = r < kL ? &s1[r] : &s2[r - kL];
    }
    sample_x4(out, lanes, inputs, kShake256Rate, 2, rej_eta);
    wipe(seed, sizeof seed);
  }
}

// ExpandMask (Algorithm 34) as a stream: mask polynomial number kappa is
// BitUnpack(H(rho'' || kappa, 640), gamma1 - 1, gamma1), and an attempt of signing takes numbers
// 5 a to 5 a + 4. The four-way sponge makes four consecutive ones at a time; those beyond the
// current attempt are kept for the next, so that no lane of the sponge runs idle. It holds secret
// values: it lives among the signer's wiped temporaries.
struct MaskStream {
  std::array<Poly, 4> ahead;
  int first;  // the number of ahead[0]
  int count;  // how many of `ahead` are made

  void take(Poly& y, std::span<const std::uint8_t, 64> rho2, int kappa) noexcept {
    if (kappa < first || kappa >= first + count) make(rho2, kappa);
    y = ahead[kappa - first];
  }

  void make(std::span<const std::uint8_t, 64> rho2, int kappa) noexcept {
    constexpr std::size_t kBlocks = (kZPolyBytes + kShake256Rate - 1) / kShake256Rate;  // 5
    std::array<std::uint8_t, 66> seed[4];
    std::span<const std::uint8_t> inputs[4];
    for (int l = 0; l < 4; ++l) {
      const int index = kappa + l;
      std::copy(rho2.begin(), rho2.end(), seed[l].begin());
      seed[l][64] = static_cast<std::uint8_t>(index);
      seed[l][65] = static_cast<std::uint8_t>(index >> 8);
      inputs[l] = seed[l];
    }
    std::uint8_t buf[4][kBlocks * kShake256Rate];
    KeccakX4 xof(kShake256Rate, 0x1F);
    xof.absorb_once(inputs);
    xof.squeeze_blocks(buf, kBlocks);
    for (int l = 0; l < 4; ++l) unpack_offset<20>(ahead[l], buf[l], kGamma1);
    first = kappa;
    count = 4;
    wipe(buf, sizeof buf);
    wipe(seed, sizeof seed);
  }
};

// SampleInBall (Algorithm 29) from the challenge seed, which is public.
void sample_in_ball(Poly& c, std::span<const std::uint8_t, kCTildeLen> seed) noexcept {
  Shake256 h;
  h.absorb(seed);
  std::uint8_t sign_bytes[8];
  h.squeeze(sign_bytes);
  std::uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= static_cast<std::uint64_t>(sign_bytes[i]) << (8 * i);
  c.fill(0);
  std::uint8_t block[kShake256Rate];
  std::size_t pos = sizeof block;
  for (int i = kN - kTau; i < kN; ++i) {
    std::uint8_t j;
    do {
      if (pos == sizeof block) {
        h.squeeze(block);
        pos = 0;
      }
      j = block[pos++];
    } while (j > i);
    c[i] = c[j];
    c[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
    signs >>= 1;
  }
}

// Decompose (Algorithm 36) of r in [0, q), without branching: r = r1 (2 gamma2) + r0 with
// r0 in (-gamma2, gamma2], and r1 = 0, r0 - 1 in the wrap-around case r - r0 = q - 1.
inline void decompose(std::int32_t r, std::int32_t& r1, std::int32_t& r0) noexcept {
  std::int32_t a1 = (r + 127) >> 7;
  a1 = (a1 * 1025 + (1 << 21)) >> 22;
  a1 &= 15;
  std::int32_t a0 = r - a1 * 2 * kGamma2;
  a0 -= ((((kQ - 1) / 2) - a0) >> 31) & kQ;
  r1 = a1;
  r0 = a0;
}

inline std::int32_t high_bits(std::int32_t r) noexcept {
  std::int32_t r1, r0;
  decompose(r, r1, r0);
  return r1;
}

// UseHint (Algorithm 40); verification only, on public values.
inline std::int32_t use_hint(bool hint, std::int32_t r) noexcept {
  std::int32_t r1, r0;
  decompose(r, r1, r0);
  if (!hint) return r1;
  return r0 > 0 ? (r1 + 1) & 15 : (r1 - 1) & 15;
}

// All ones when some coefficient (given in [0, q)) has |c mod+- q| >= bound.
std::uint32_t norm_at_least(const Poly& a, std::int32_t bound) noexcept {
  std::uint32_t flag = 0;
  for (const auto c : a) flag |= static_cast<std::uint32_t>((bound - 1) - centred_abs(c));
  return 0u - (flag >> 31);
}

// Decompose and the norm test on eight lanes, as the scalar code computes them.
__attribute__((target("avx2"))) inline void decompose_x8(__m256i r, __m256i& r1,
                                                         __m256i& r0) noexcept {
  __m256i a1 = _mm256_srai_epi32(_mm256_add_epi32(r, _mm256_set1_epi32(127)), 7);
  a1 = _mm256_add_epi32(_mm256_slli_epi32(a1, 10), a1);  // * 1025
  a1 = _mm256_srai_epi32(_mm256_add_epi32(a1, _mm256_set1_epi32(1 << 21)), 22);
  a1 = _mm256_and_si256(a1, _mm256_set1_epi32(15));
  __m256i a0 = _mm256_sub_epi32(r, _mm256_mullo_epi32(a1, _mm256_set1_epi32(2 * kGamma2)));
  const __m256i wrap = _mm256_srai_epi32(_mm256_sub_epi32(_mm256_set1_epi32((kQ - 1) / 2), a0), 31);
  a0 = _mm256_sub_epi32(a0, _mm256_and_si256(wrap, _mm256_set1_epi32(kQ)));
  r1 = a1;
  r0 = a0;
}

__attribute__((target("avx2"))) inline __m256i high_bits_x8(__m256i r) noexcept {
  __m256i r1, r0;
  decompose_x8(r, r1, r0);
  return r1;
}

__attribute__((target("avx2"))) inline __m256i centred_abs_x8(__m256i a) noexcept {
  const __m256i wrap = _mm256_srai_epi32(_mm256_sub_epi32(_mm256_set1_epi32((kQ - 1) / 2), a), 31);
  return _mm256_abs_epi32(_mm256_sub_epi32(a, _mm256_and_si256(wrap, _mm256_set1_epi32(kQ))));
}

// The sign bit of each lane is set where |a| >= bound (for 0 <= |a| < 2^31 - bound).
__attribute__((target("avx2"))) inline __m256i at_least_x8(__m256i abs,
                                                           std::int32_t bound) noexcept {
  return _mm256_sub_epi32(_mm256_set1_epi32(bound - 1), abs);
}

// All ones when some lane of the accumulated flags has its sign bit set.
__attribute__((target("avx2"))) inline std::uint32_t any_sign_mask(__m256i flags) noexcept {
  return ct::nonzero_mask(
      static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(flags))));
}

// The passes of a signing attempt over one polynomial, each with a scalar and a vector form.
//
// w = freeze(w), w1 = HighBits(w).
void freeze_high_bits_scalar(Poly& w, Poly& w1) noexcept {
  for (int n = 0; n < kN; ++n) {
    w[n] = freeze(w[n]);
    w1[n] = high_bits(w[n]);
  }
}

__attribute__((target("avx2"))) void freeze_high_bits_avx2(Poly& w, Poly& w1) noexcept {
  for (int n = 0; n < kN; n += 8) {
    const __m256i v = freeze_x8(loadu(&w[n]));
    storeu(&w[n], v);
    storeu(&w1[n], high_bits_x8(v));
  }
}

// r = freeze(w - cs); all ones when some |LowBits(r)| >= gamma2 - beta.
std::uint32_t low_bits_reject_scalar(Poly& r, const Poly& w, const Poly& cs) noexcept {
  std::uint32_t reject = 0;
  for (int n = 0; n < kN; ++n) {
    r[n] = freeze(w[n] - cs[n]);
    std::int32_t r1, r0;
    decompose(r[n], r1, r0);
    reject |=
        0u -
        (static_cast<std::uint32_t>((kGamma2 - kBeta - 1) - ((r0 ^ (r0 >> 31)) - (r0 >> 31))) >>
         31);
  }
  return reject;
}

__attribute__((target("avx2"))) std::uint32_t low_bits_reject_avx2(Poly& r, const Poly& w,
                                                                   const Poly& cs) noexcept {
  __m256i flags = _mm256_setzero_si256();
  for (int n = 0; n < kN; n += 8) {
    const __m256i v = freeze_x8(_mm256_sub_epi32(loadu(&w[n]), loadu(&cs[n])));
    storeu(&r[n], v);
    __m256i r1, r0;
    decompose_x8(v, r1, r0);
    flags = _mm256_or_si256(flags, at_least_x8(_mm256_abs_epi32(r0), kGamma2 - kBeta));
  }
  return any_sign_mask(flags);
}

// z = freeze(y + cs); all ones when some |z| >= gamma1 - beta.
std::uint32_t add_norm_reject_scalar(Poly& z, const Poly& y, const Poly& cs) noexcept {
  for (int n = 0; n < kN; ++n) z[n] = freeze(y[n] + cs[n]);
  return norm_at_least(z, kGamma1 - kBeta);
}

__attribute__((target("avx2"))) std::uint32_t add_norm_reject_avx2(Poly& z, const Poly& y,
                                                                   const Poly& cs) noexcept {
  __m256i flags = _mm256_setzero_si256();
  for (int n = 0; n < kN; n += 8) {
    const __m256i v = freeze_x8(_mm256_add_epi32(loadu(&y[n]), loadu(&cs[n])));
    storeu(&z[n], v);
    flags = _mm256_or_si256(flags, at_least_x8(centred_abs_x8(v), kGamma1 - kBeta));
  }
  return any_sign_mask(flags);
}

// MakeHint(-c t0, r + c t0) with r = w - c s2 and ct = c t0 (frozen in place): the hint is set
// where HighBits(r + c t0) != HighBits(r). Adds the hints to `ones`; all ones when some
// |c t0| >= gamma2.
std::uint32_t make_hint_scalar(Poly& hint, const Poly& r, Poly& ct, std::int32_t& ones) noexcept {
  for (auto& c : ct) c = freeze(c);
  const std::uint32_t reject = norm_at_least(ct, kGamma2);
  for (int n = 0; n < kN; ++n) {
    const std::int32_t before = high_bits(freeze(r[n] + ct[n]));
    const std::int32_t after = high_bits(r[n]);
    const std::int32_t h = static_cast<std::int32_t>(
        ct::nonzero_mask(static_cast<std::uint32_t>(before ^ after)) & 1u);
    hint[n] = h;
    ones += h;
  }
  return reject;
}

__attribute__((target("avx2"))) std::uint32_t make_hint_avx2(Poly& hint, const Poly& r, Poly& ct,
                                                             std::int32_t& ones) noexcept {
  __m256i flags = _mm256_setzero_si256();
  __m256i count = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi32(1);
  for (int n = 0; n < kN; n += 8) {
    const __m256i c = freeze_x8(loadu(&ct[n]));
    storeu(&ct[n], c);
    flags = _mm256_or_si256(flags, at_least_x8(centred_abs_x8(c), kGamma2));
    const __m256i rv = loadu(&r[n]);
    const __m256i before = high_bits_x8(freeze_x8(_mm256_add_epi32(rv, c)));
    const __m256i h = _mm256_andnot_si256(_mm256_cmpeq_epi32(before, high_bits_x8(rv)), one);
    storeu(&hint[n], h);
    count = _mm256_add_epi32(count, h);
  }
  alignas(32) std::int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), count);
  for (const auto l : lanes) ones += l;
  return any_sign_mask(flags);
}

// Power2Round of t + s2 (Algorithm 35) on eight lanes: t1 = (v + 2^12 - 1) >> 13, t0 = v - t1 2^13.
__attribute__((target("avx2"))) void power2round_avx2(const Poly& t, const Poly& s2,
                                                      std::uint32_t* t1, Poly& t0) noexcept {
  const __m256i round = _mm256_set1_epi32((1 << (kD - 1)) - 1);
  for (int n = 0; n < kN; n += 8) {
    const __m256i v = freeze_x8(_mm256_add_epi32(loadu(&t[n]), loadu(&s2[n])));
    const __m256i hi = _mm256_srai_epi32(_mm256_add_epi32(v, round), kD);
    storeu(&t0[n], _mm256_sub_epi32(v, _mm256_slli_epi32(hi, kD)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(t1 + n), hi);
  }
}

// One row of verification: w = UseHint(h, InvNTT(w - NTT(t1 2^13) o c_hat)), the hint applied as
// UseHint (Algorithm 40) does, on public values.
__attribute__((target("avx2"))) void use_hint_row_avx2(Poly& w, const Poly& h, const Poly& c_hat,
                                                       const std::uint8_t* packed_t1) noexcept {
  Poly ct1;
  for (int g = 0; g < kVectorGroups<10>; ++g) {
    storeu(&ct1[8 * g], _mm256_slli_epi32(unpack_group_avx2<10>(packed_t1 + 10 * g), kD));
  }
  std::uint32_t tail[kN - 8 * kVectorGroups<10>];
  unpack_bits<10>(tail, packed_t1 + 10 * kVectorGroups<10>, kN - 8 * kVectorGroups<10>);
  for (int n = 8 * kVectorGroups<10>; n < kN; ++n) {
    ct1[n] = static_cast<std::int32_t>(tail[n - 8 * kVectorGroups<10>] << kD);
  }
  ntt_avx2(ct1);
  for (int n = 0; n < kN; n += 8) {
    const __m256i p = montgomery_x8(loadu(&ct1[n]), loadu(&c_hat[n]));
    storeu(&w[n], reduce32_x8(_mm256_sub_epi32(loadu(&w[n]), p)));
  }
  inverse_ntt_tomont_avx2(w);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi32(1);
  for (int n = 0; n < kN; n += 8) {
    __m256i r1, r0;
    decompose_x8(freeze_x8(loadu(&w[n])), r1, r0);
    // +1 where r0 > 0, else -1; applied where the hint is set.
    const __m256i step =
        _mm256_sub_epi32(_mm256_and_si256(_mm256_cmpgt_epi32(r0, zero), _mm256_set1_epi32(2)), one);
    const __m256i hinted = _mm256_sub_epi32(zero, loadu(&h[n]));
    storeu(&w[n], _mm256_and_si256(_mm256_add_epi32(r1, _mm256_and_si256(step, hinted)),
                                   _mm256_set1_epi32(15)));
  }
}

void encode_w1(std::uint8_t* out, const PolyVec<kK>& w1) noexcept {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kN / 2; ++j) {
      out[i * kW1PolyBytes + j] = static_cast<std::uint8_t>(w1[i][2 * j] | (w1[i][2 * j + 1] << 4));
    }
  }
}

// The challenge seed: H(mu || w1Encode(w1), 48).
void challenge_seed(std::span<const std::uint8_t, kMuLen> mu, const PolyVec<kK>& w1,
                    std::span<std::uint8_t, kCTildeLen> out) noexcept {
  std::uint8_t packed[kK * kW1PolyBytes];
  encode_w1(packed, w1);
  Shake256 h;
  h.absorb(mu);
  h.absorb(packed);
  h.squeeze(out);
  wipe(packed, sizeof packed);
}

void compute_mu(std::span<const std::uint8_t, 64> tr, std::span<const std::uint8_t> message,
                std::span<const std::uint8_t> context,
                std::span<std::uint8_t, kMuLen> mu) noexcept {
  const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(context.size())};
  Shake256 h;
  h.absorb(tr);
  h.absorb(prefix);
  h.absorb(context);
  h.absorb(message);
  h.squeeze(mu);
}

// tr = H(pk, 64): the key's hash, kept in the secret key and hashed into each message's mu.
void public_key_hash(PublicKey pk, std::span<std::uint8_t, 64> tr) noexcept {
  Shake256 h;
  h.absorb(pk);
  h.squeeze(tr);
}

// HintBitUnpack (Algorithm 21); false for a malformed hint.
bool unpack_hint(PolyVec<kK>& h, const std::uint8_t* y) noexcept {
  for (auto& p : h) p.fill(0);
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    const int end = y[kOmega + i];
    if (end < index || end > kOmega) return false;
    const int first = index;
    while (index < end) {
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i][y[index]] = 1;
      ++index;
    }
  }
  for (int i = index; i < kOmega; ++i) {
    if (y[i] != 0) return false;
  }
  return true;
}

}  // namespace

void keygen_internal(std::span<const std::uint8_t, kSeedLen> xi,
                     std::span<std::uint8_t, kPublicKeyLen> pk,
                     std::span<std::uint8_t, kSecretKeyLen> sk) noexcept {
  struct Secrets {
    std::uint8_t seeds[128];  // rho, rho', K
    PolyVec<kL> s1;
    PolyVec<kL> s1_hat;
    PolyVec<kK> s2;
    PolyVec<kK> t;
    PolyVec<kK> t0;
  } s;
  ScopedWipe wipe_s(s);
  const std::uint8_t dims[2] = {kK, kL};
  Shake256 h;
  h.absorb(xi);
  h.absorb(dims);
  h.squeeze(s.seeds);
  const auto rho = std::span<const std::uint8_t, 32>(s.seeds, 32);
  const auto rho1 = std::span<const std::uint8_t, 64>(s.seeds + 32, 64);
  const auto key = std::span<const std::uint8_t, 32>(s.seeds + 96, 32);
  // rho is published in the public key.
  ct::declassify(rho.data(), rho.size());

  Matrix a;
  expand_a(a, rho);
  expand_s(s.s1, s.s2, rho1);
  s.s1_hat = s.s1;
  for (auto& p : s.s1_hat) ntt(p);
  matrix_times(s.t, a, s.s1_hat);

  // t = A s1 + s2; (t1, t0) = Power2Round(t); pk = rho || t1.
  std::copy(rho.begin(), rho.end(), pk.begin());
  for (int i = 0; i < kK; ++i) {
    inverse_ntt_tomont(s.t[i]);
    std::uint32_t t1[kN];
    if (kHaveAvx2) {
      power2round_avx2(s.t[i], s.s2[i], t1, s.t0[i]);
    } else {
      for (int n = 0; n < kN; ++n) {
        const std::int32_t v = freeze(s.t[i][n] + s.s2[i][n]);
        const std::int32_t hi = (v + (1 << (kD - 1)) - 1) >> kD;
        s.t0[i][n] = v - (hi << kD);
        t1[n] = static_cast<std::uint32_t>(hi);
      }
    }
    pack_bits<10>(pk.data() + 32 + i * kT1PolyBytes, t1, kN);
  }

  // sk = rho || K || tr || s1 || s2 || t0
  std::uint8_t* out = sk.data();
  std::copy(rho.begin(), rho.end(), out);
  std::copy(key.begin(), key.end(), out + 32);
  public_key_hash(pk, std::span<std::uint8_t, 64>(out + 64, 64));
  out += 128;
  for (const auto& p : s.s1) {
    pack_offset<4>(out, p, kEta);
    out += kEtaPolyBytes;
  }
  for (const auto& p : s.s2) {
    pack_offset<4>(out, p, kEta);
    out += kEtaPolyBytes;
  }
  for (const auto& p : s.t0) {
    pack_offset<kD>(out, p, 1 << (kD - 1));
    out += kT0PolyBytes;
  }
}

// The signing key as Sign_internal uses it: the matrix and the secret vectors in the transform
// domain, K and tr.
struct ExpandedSigningKey::Parts {
  Matrix a;
  PolyVec<kL> s1_hat;
  PolyVec<kK> s2_hat;
  PolyVec<kK> t0_hat;
  std::uint8_t key[32];
  std::uint8_t tr[64];
};

namespace {

void expand_secret_key(SecretKey sk, ExpandedSigningKey::Parts& e) noexcept {
  std::copy_n(sk.data() + 32, 32, e.key);
  std::copy_n(sk.data() + 64, 64, e.tr);
  const std::uint8_t* in = sk.data() + 128;
  for (auto& q : e.s1_hat) {
    unpack_offset<4>(q, in, kEta);
    in += kEtaPolyBytes;
  }
  for (auto& q : e.s2_hat) {
    unpack_offset<4>(q, in, kEta);
    in += kEtaPolyBytes;
  }
  for (auto& q : e.t0_hat) {
    unpack_offset<kD>(q, in, 1 << (kD - 1));
    in += kT0PolyBytes;
  }
  for (auto& q : e.s1_hat) ntt(q);
  for (auto& q : e.s2_hat) ntt(q);
  for (auto& q : e.t0_hat) ntt(q);
  // rho is public: it is the first part of the public key as well.
  const auto rho = sk.subspan<0, 32>();
  ct::declassify(rho.data(), rho.size());
  expand_a(e.a, rho);
}

// Sign_internal (Algorithm 7) with an expanded key.
bool sign_expanded(const ExpandedSigningKey::Parts& e, std::span<const std::uint8_t, kMuLen> mu,
                   std::span<const std::uint8_t, kRandomnessLen> rnd,
                   std::span<std::uint8_t, kSignatureLen> signature) noexcept {
  struct Secrets {
    std::uint8_t rho2[64];
    PolyVec<kL> y;
    PolyVec<kL> z;
    PolyVec<kK> w;
    PolyVec<kK> w1;
    PolyVec<kK> r;   // w - c s2, in [0, q)
    PolyVec<kK> cs;  // c s2, then c t0
    Poly cs1;        // c s1
    PolyVec<kK> hint;
    Poly c_hat;
    MaskStream mask;
  } s;
  ScopedWipe wipe_s(s);
  s.mask.first = s.mask.count = 0;
  const Matrix& a = e.a;
  {
    Shake256 h;
    h.absorb(std::span<const std::uint8_t>(e.key, 32));
    h.absorb(rnd);
    h.absorb(mu);
    h.squeeze(s.rho2);
  }

  const bool vector = kHaveAvx2;
  std::array<std::uint8_t, kCTildeLen> c_tilde;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    for (int r = 0; r < kL; ++r) {
      s.mask.take(s.y[r], std::span<const std::uint8_t, 64>(s.rho2), attempt * kL + r);
    }
    s.z = s.y;
    for (auto& q : s.z) ntt(q);
    matrix_times(s.w, a, s.z);
    for (int i = 0; i < kK; ++i) {
      inverse_ntt_tomont(s.w[i]);
      vector ? freeze_high_bits_avx2(s.w[i], s.w1[i]) : freeze_high_bits_scalar(s.w[i], s.w1[i]);
    }
    challenge_seed(mu, s.w1, c_tilde);
    // The challenge seed of an accepted attempt is part of the signature; that of a rejected
    // one is a hash output independent of the key's secret values.
    ct::declassify(c_tilde.data(), c_tilde.size());
    sample_in_ball(s.c_hat, c_tilde);
    ntt(s.c_hat);

    // The bound on r0 = LowBits(w - c s2) rejects most attempts, so it is checked first; then
    // that on z = y + c s1, then the hint. Each check's outcome is revealed as it is made.
    std::uint32_t reject = 0;
    for (int i = 0; i < kK; ++i) {
      inverse_ntt_of_product(s.cs[i], s.c_hat, e.s2_hat[i]);
      reject |= vector ? low_bits_reject_avx2(s.r[i], s.w[i], s.cs[i])
                       : low_bits_reject_scalar(s.r[i], s.w[i], s.cs[i]);
    }
    if (ct::declassified(reject) != 0) continue;
    for (int i = 0; i < kL; ++i) {
      inverse_ntt_of_product(s.cs1, s.c_hat, e.s1_hat[i]);
      reject |= vector ? add_norm_reject_avx2(s.z[i], s.y[i], s.cs1)
                       : add_norm_reject_scalar(s.z[i], s.y[i], s.cs1);
    }
    if (ct::declassified(reject) != 0) continue;

    // h = MakeHint(-c t0, w - c s2 + c t0).
    std::int32_t ones = 0;
    for (int i = 0; i < kK; ++i) {
      inverse_ntt_of_product(s.cs[i], s.c_hat, e.t0_hat[i]);
      reject |= vector ? make_hint_avx2(s.hint[i], s.r[i], s.cs[i], ones)
                       : make_hint_scalar(s.hint[i], s.r[i], s.cs[i], ones);
    }
    reject |= static_cast<std::uint32_t>(kOmega - ones) >> 31;
    if (ct::declassified(reject) != 0) continue;

    // Accepted: z and h are now public, as parts of the signature.
    ct::declassify(&s.z, sizeof s.z);
    ct::declassify(&s.hint, sizeof s.hint);
    std::uint8_t* out = signature.data();
    std::copy(c_tilde.begin(), c_tilde.end(), out);
    out += kCTildeLen;
    for (auto& q : s.z) {
      for (auto& v : q) v -= ((((kQ - 1) / 2) - v) >> 31) & kQ;  // centred
      pack_offset<20>(out, q, kGamma1);
      out += kZPolyBytes;
    }
    // HintBitPack (Algorithm 20) without a branch a coefficient: every position is written at
    // the next free place and kept by advancing past it where the hint is set. There are at
    // most omega hints, so the last place is spare.
    std::uint8_t positions[kOmega + 1];
    int index = 0;
    for (int i = 0; i < kK; ++i) {
      for (int n = 0; n < kN; ++n) {
        positions[index] = static_cast<std::uint8_t>(n);
        index += s.hint[i][n];
      }
      out[kOmega + i] = static_cast<std::uint8_t>(index);
    }
    std::copy(positions, positions + index, out);
    std::fill(out + index, out + kOmega, 0);
    return true;
  }
  std::fill(signature.begin(), signature.end(), 0);
  return false;
}

}  // namespace

ExpandedSigningKey::ExpandedSigningKey() noexcept = default;

ExpandedSigningKey::ExpandedSigningKey(SecretKey sk) : parts_(std::make_unique<Parts>()) {
  expand_secret_key(sk, *parts_);
}

ExpandedSigningKey::ExpandedSigningKey(const ExpandedSigningKey& other)
    : parts_(other.parts_ ? std::make_unique<Parts>(*other.parts_) : nullptr) {}

ExpandedSigningKey& ExpandedSigningKey::operator=(const ExpandedSigningKey& other) {
  if (this != &other) *this = ExpandedSigningKey(other);
  return *this;
}

ExpandedSigningKey::ExpandedSigningKey(ExpandedSigningKey&&) noexcept = default;

ExpandedSigningKey& ExpandedSigningKey::operator=(ExpandedSigningKey&& other) noexcept {
  if (this != &other) {
    if (parts_) wipe(parts_.get(), sizeof(Parts));
    parts_ = std::move(other.parts_);
  }
  return *this;
}

ExpandedSigningKey::~ExpandedSigningKey() {
  if (parts_) wipe(parts_.get(), sizeof(Parts));
}

bool ExpandedSigningKey::sign(std::span<const std::uint8_t> message,
                              std::span<const std::uint8_t> context,
                              std::span<const std::uint8_t, kRandomnessLen> rnd,
                              std::span<std::uint8_t, kSignatureLen> signature) const noexcept {
  if (!parts_ || context.size() > kMaxContextLen) return false;
  std::array<std::uint8_t, kMuLen> mu;
  compute_mu(std::span<const std::uint8_t, 64>(parts_->tr), message, context, mu);
  return sign_expanded(*parts_, mu, rnd, signature);
}

bool sign(SecretKey sk, std::span<const std::uint8_t> message,
          std::span<const std::uint8_t> context, std::span<const std::uint8_t, kRandomnessLen> rnd,
          std::span<std::uint8_t, kSignatureLen> signature) noexcept {
  return ExpandedSigningKey(sk).sign(message, context, rnd, signature);
}

bool sign_mu(SecretKey sk, std::span<const std::uint8_t, kMuLen> mu,
             std::span<const std::uint8_t, kRandomnessLen> rnd,
             std::span<std::uint8_t, kSignatureLen> signature) noexcept {
  const ExpandedSigningKey key(sk);
  return sign_expanded(*key.parts_, mu, rnd, signature);
}

bool message_representative(PublicKey pk, std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> context,
                            std::span<std::uint8_t, kMuLen> mu) noexcept {
  if (context.size() > kMaxContextLen) return false;
  std::array<std::uint8_t, 64> tr;
  public_key_hash(pk, tr);
  compute_mu(tr, message, context, mu);
  return true;
}

bool verify(PublicKey pk, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> context,
            std::span<const std::uint8_t> signature) noexcept {
  std::array<std::uint8_t, kMuLen> mu;
  if (!message_representative(pk, message, context, mu)) return false;
  return verify_mu(pk, mu, signature);
}

namespace {

// Verify_internal with A already expanded from the key's rho.
bool verify_mu_expanded(PublicKey pk, const Matrix& a, std::span<const std::uint8_t, kMuLen> mu,
                        std::span<const std::uint8_t> signature) noexcept {
  if (signature.size() != kSignatureLen) return false;
  const auto c_tilde = signature.first<kCTildeLen>();
  PolyVec<kL> z;
  for (int i = 0; i < kL; ++i) {
    unpack_offset<20>(z[i], signature.data() + kCTildeLen + i * kZPolyBytes, kGamma1);
    // |z| < gamma1 - beta, tested for the whole polynomial at once (z is public).
    std::int32_t outside = 0;
    for (const auto v : z[i]) outside |= (kGamma1 - kBeta - 1) - (v < 0 ? -v : v);
    if (outside < 0) return false;
  }
  PolyVec<kK> h;
  if (!unpack_hint(h, signature.data() + kCTildeLen + kL * kZPolyBytes)) return false;

  Poly c_hat;
  sample_in_ball(c_hat, c_tilde);
  ntt(c_hat);
  for (auto& q : z) ntt(q);
  PolyVec<kK> w;
  matrix_times(w, a, z);
  for (int i = 0; i < kK; ++i) {
    const std::uint8_t* packed_t1 = pk.data() + 32 + i * kT1PolyBytes;
    if (kHaveAvx2) {
      use_hint_row_avx2(w[i], h[i], c_hat, packed_t1);
      continue;
    }
    std::uint32_t t1[kN];
    unpack_bits<10>(t1, packed_t1, kN);
    Poly ct1;
    for (int n = 0; n < kN; ++n) ct1[n] = static_cast<std::int32_t>(t1[n] << kD);
    ntt(ct1);
    pointwise(ct1, ct1, c_hat);
    for (int n = 0; n < kN; ++n) w[i][n] = reduce32(w[i][n] - ct1[n]);
    inverse_ntt_tomont(w[i]);
    for (int n = 0; n < kN; ++n) w[i][n] = use_hint(h[i][n] != 0, freeze(w[i][n]));
  }
  std::array<std::uint8_t, kCTildeLen> expected;
  challenge_seed(mu, w, expected);
  return std::equal(expected.begin(), expected.end(), c_tilde.begin());
}

}  // namespace

bool verify_mu(PublicKey pk, std::span<const std::uint8_t, kMuLen> mu,
               std::span<const std::uint8_t> signature) noexcept {
  if (signature.size() != kSignatureLen) return false;
  Matrix a;
  expand_a(a, pk.first<32>());
  return verify_mu_expanded(pk, a, mu, signature);
}

struct ExpandedVerifyingKey::Parts {
  Matrix a;
  std::array<std::uint8_t, 64> tr;
  std::array<std::uint8_t, kPublicKeyLen> pk;
};

ExpandedVerifyingKey::ExpandedVerifyingKey(PublicKey pk) : parts_(std::make_unique<Parts>()) {
  std::copy(pk.begin(), pk.end(), parts_->pk.begin());
  expand_a(parts_->a, pk.first<32>());
  public_key_hash(pk, parts_->tr);
}

ExpandedVerifyingKey::~ExpandedVerifyingKey() = default;

bool ExpandedVerifyingKey::expands(PublicKey pk) const noexcept {
  return std::equal(pk.begin(), pk.end(), parts_->pk.begin());
}

bool ExpandedVerifyingKey::verify(std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t> context,
                                  std::span<const std::uint8_t> signature) const noexcept {
  if (context.size() > kMaxContextLen || signature.size() != kSignatureLen) return false;
  std::array<std::uint8_t, kMuLen> mu;
  compute_mu(std::span<const std::uint8_t, 64>(parts_->tr), message, context, mu);
  return verify_mu_expanded(PublicKey(parts_->pk), parts_->a, mu, signature);
}

}  // namespace vantrel::crypto::mldsa65
