#include "vantrel/crypto/primitives/mlkem.hpp"

#include <immintrin.h>

#include <cstring>

#include "base/cpu_features.hpp"
#include "primitives/avx2_exchange.hpp"
#include "primitives/constant_time.hpp"
#include "primitives/keccak_x4.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/primitives/sha3.hpp"

namespace vantrel::crypto::mlkem768 {
namespace {

// Parameters of ML-KEM-768.
constexpr int kK = 3;
constexpr int kN = 256;
constexpr std::int16_t kQ = 3329;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::size_t kPolyBytes = 384;             // ByteEncode_12 of one polynomial
constexpr std::size_t kVecBytes = kK * kPolyBytes;  // 1152
constexpr std::size_t kCbdBytes = 64 * 2;           // PRF output for eta = 2
constexpr std::size_t kUBytes = kK * kN * kDu / 8;  // 960
constexpr std::size_t kVBytes = kN * kDv / 8;       // 128
static_assert(kVecBytes + 32 == kEncapsulationKeyLen);
static_assert(2 * kVecBytes + 96 == kDecapsulationKeyLen);
static_assert(kUBytes + kVBytes == kCiphertextLen);

// Coefficients are signed 16-bit values congruent to the true value mod q; the bounds noted at
// each step keep them inside int16.
using Poly = std::array<std::int16_t, kN>;
using PolyVec = std::array<Poly, kK>;

// q^-1 mod 2^16, as a signed value.
constexpr std::int16_t kQInv = -3327;

// a * 2^-16 mod q for |a| < q 2^15; the result lies in (-q, q).
inline std::int16_t montgomery_reduce(std::int32_t a) noexcept {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

inline std::int16_t fqmul(std::int16_t a, std::int16_t b) noexcept {
  return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

// The representative of a in [-(q-1)/2, (q-1)/2].
inline std::int16_t barrett_reduce(std::int16_t a) noexcept {
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const std::int16_t t = static_cast<std::int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<std::int16_t>(a - t * kQ);
}

// The representative in [0, q) of a value in (-q, q).
inline std::int16_t add_q_if_negative(std::int16_t a) noexcept {
  return static_cast<std::int16_t>(a + ((a >> 15) & kQ));
}

inline std::int16_t to_canonical(std::int16_t a) noexcept {
  return add_q_if_negative(barrett_reduce(a));
}

constexpr int bitrev7(int x) {
  int r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
  return r;
}

// zeta^BitRev7(i) * 2^16 mod q, centred, for the 17th root of unity zeta = 17.
constexpr std::array<std::int16_t, 128> make_zetas() {
  std::array<std::int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) {
    std::int64_t p = 1;
    for (int e = 0; e < bitrev7(i); ++e) p = p * 17 % kQ;
    std::int64_t m = p * 65536 % kQ;
    if (m > kQ / 2) m -= kQ;
    z[i] = static_cast<std::int16_t>(m);
  }
  return z;
}
constexpr auto kZetas = make_zetas();

// Number-theoretic transform (FIPS 203 Algorithm 9). Input |a| < q; output reduced.
void ntt_scalar(Poly& r) noexcept {
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = fqmul(zeta, r[j + len]);
        r[j + len] = static_cast<std::int16_t>(r[j] - t);
        r[j] = static_cast<std::int16_t>(r[j] + t);
      }
    }
  }
  for (auto& c : r) c = barrett_reduce(c);
}

// Inverse transform (Algorithm 10), times 2^16: it undoes the 2^-16 of the products.
void inverse_ntt_tomont_scalar(Poly& r) noexcept {
  constexpr std::int16_t f = 1441;  // 2^32 / 128 mod q
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = r[j];
        r[j] = barrett_reduce(static_cast<std::int16_t>(t + r[j + len]));
        r[j + len] = fqmul(zeta, static_cast<std::int16_t>(r[j + len] - t));
      }
    }
  }
  for (auto& c : r) c = fqmul(c, f);
}

// The same transforms sixteen coefficients at a time with AVX2 (checked once at start-up):
// layers with butterflies at least 16 apart on whole vectors, the last three on pairs of
// sixteen-coefficient blocks rearranged between layers. The same values modulo q as above.
__attribute__((target("avx2"))) inline __m256i barrett_x16(__m256i a) noexcept {
  constexpr std::int16_t v = ((1 << 26) + kQ / 2) / kQ;
  const __m256i t = _mm256_srai_epi16(
      _mm256_add_epi16(_mm256_mulhi_epi16(a, _mm256_set1_epi16(v)), _mm256_set1_epi16(512)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
}

// A constant factor with its product by q^-1 mod 2^16 made in advance, which saves one
// multiplication of each Montgomery product: fqmul of every lane of a by the factor.
struct Twiddle {
  __m256i z;
  __m256i zq;
};

__attribute__((target("avx2"))) inline __m256i fqmul_x16(__m256i a, Twiddle w) noexcept {
  const __m256i t = _mm256_mullo_epi16(a, w.zq);
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, w.z), _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

constexpr std::int16_t times_qinv(std::int16_t z) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(z * kQInv));
}

__attribute__((target("avx2"))) inline Twiddle twiddle(int k) noexcept {
  return {_mm256_set1_epi16(kZetas[k]), _mm256_set1_epi16(times_qinv(kZetas[k]))};
}

// The layers of distance 8, 4 and 2 work on two sixteen-coefficient blocks A and B at a time,
// rearranged so that one vector holds the first coefficient of every butterfly and another the
// second (see below). The factors of pair p (blocks 2p and 2p + 1) for those layers, one per
// lane in that arrangement, forward and inverse, each with its q^-1 product.
struct PairTwiddles {
  std::int16_t fwd8[8][16], fwd8q[8][16], fwd4[8][16], fwd4q[8][16], fwd2[8][16], fwd2q[8][16];
  std::int16_t inv8[8][16], inv8q[8][16], inv4[8][16], inv4q[8][16], inv2[8][16], inv2q[8][16];
};
constexpr PairTwiddles make_pair_twiddles() {
  PairTwiddles t{};
  for (int p = 0; p < 8; ++p) {
    for (int lane = 0; lane < 16; ++lane) {
      t.fwd8[p][lane] = kZetas[16 + 2 * p + lane / 8];
      t.fwd4[p][lane] = kZetas[32 + 4 * p + lane / 4];
      t.fwd2[p][lane] = kZetas[64 + 8 * p + lane / 2];
      t.inv8[p][lane] = kZetas[31 - 2 * p - lane / 8];
      t.inv4[p][lane] = kZetas[63 - 4 * p - lane / 4];
      t.inv2[p][lane] = kZetas[127 - 8 * p - lane / 2];
      t.fwd8q[p][lane] = times_qinv(t.fwd8[p][lane]);
      t.fwd4q[p][lane] = times_qinv(t.fwd4[p][lane]);
      t.fwd2q[p][lane] = times_qinv(t.fwd2[p][lane]);
      t.inv8q[p][lane] = times_qinv(t.inv8[p][lane]);
      t.inv4q[p][lane] = times_qinv(t.inv4[p][lane]);
      t.inv2q[p][lane] = times_qinv(t.inv2[p][lane]);
    }
  }
  return t;
}
alignas(32) constexpr PairTwiddles kPairTwiddles = make_pair_twiddles();

__attribute__((target("avx2"))) inline Twiddle pair_twiddle(const std::int16_t (&z)[8][16],
                                                            const std::int16_t (&zq)[8][16],
                                                            int p) noexcept {
  return {_mm256_load_si256(reinterpret_cast<const __m256i*>(z[p])),
          _mm256_load_si256(reinterpret_cast<const __m256i*>(zq[p]))};
}

// A block pair A = a0..a15, B = b0..b15 after the exchanges applied one after the other
// (halves written | ), which bring together the coefficients 8, 4 and 2 apart:
//   exchange_128:  x = a0-7 | b0-7,                 y = a8-15 | b8-15
//   exchange_64:   x = a0-3 a8-11 | b...,           y = a4-7 a12-15 | b...
//   exchange_32:   x = a0,1 a4,5 a8,9 a12,13 | b.., y = a2,3 a6,7 a10,11 a14,15 | b..

// One butterfly of the forward transform on whole vectors: (x, y) -> (x + zeta y, x - zeta y).
__attribute__((target("avx2"))) inline void butterfly_x16(__m256i& x, __m256i& y,
                                                          Twiddle zeta) noexcept {
  const __m256i t = fqmul_x16(y, zeta);
  y = _mm256_sub_epi16(x, t);
  x = _mm256_add_epi16(x, t);
}

// The last three forward layers on the block pair p, then the reduction.
__attribute__((target("avx2"))) inline void ntt_pair_x32(__m256i& a, __m256i& b, int p) noexcept {
  detail::exchange_128(a, b);
  butterfly_x16(a, b, pair_twiddle(kPairTwiddles.fwd8, kPairTwiddles.fwd8q, p));
  detail::exchange_64(a, b);
  butterfly_x16(a, b, pair_twiddle(kPairTwiddles.fwd4, kPairTwiddles.fwd4q, p));
  detail::exchange_32(a, b);
  butterfly_x16(a, b, pair_twiddle(kPairTwiddles.fwd2, kPairTwiddles.fwd2q, p));
  a = barrett_x16(a);
  b = barrett_x16(b);
  detail::exchange_32(a, b);
  detail::exchange_64(a, b);
  detail::exchange_128(a, b);
}

// Two passes over memory: layers 128 and 64 on four vectors 64 apart, then layers 32 and 16 and
// the three in-block layers on each quarter. |a| < q grows to below 8q before the reduction.
__attribute__((target("avx2"))) void ntt_avx2(Poly& r) noexcept {
  auto* p = reinterpret_cast<__m256i*>(r.data());
  const Twiddle z1 = twiddle(1), z2 = twiddle(2), z3 = twiddle(3);
  for (int j = 0; j < 4; ++j) {
    __m256i a = _mm256_loadu_si256(p + j), b = _mm256_loadu_si256(p + 4 + j);
    __m256i c = _mm256_loadu_si256(p + 8 + j), d = _mm256_loadu_si256(p + 12 + j);
    butterfly_x16(a, c, z1);
    butterfly_x16(b, d, z1);
    butterfly_x16(a, b, z2);
    butterfly_x16(c, d, z3);
    _mm256_storeu_si256(p + j, a);
    _mm256_storeu_si256(p + 4 + j, b);
    _mm256_storeu_si256(p + 8 + j, c);
    _mm256_storeu_si256(p + 12 + j, d);
  }
  for (int q4 = 0; q4 < 4; ++q4) {
    __m256i* v = p + 4 * q4;
    __m256i a = _mm256_loadu_si256(v), b = _mm256_loadu_si256(v + 1);
    __m256i c = _mm256_loadu_si256(v + 2), d = _mm256_loadu_si256(v + 3);
    const Twiddle z = twiddle(4 + q4);
    butterfly_x16(a, c, z);
    butterfly_x16(b, d, z);
    butterfly_x16(a, b, twiddle(8 + 2 * q4));
    butterfly_x16(c, d, twiddle(9 + 2 * q4));
    ntt_pair_x32(a, b, 2 * q4);
    ntt_pair_x32(c, d, 2 * q4 + 1);
    _mm256_storeu_si256(v, a);
    _mm256_storeu_si256(v + 1, b);
    _mm256_storeu_si256(v + 2, c);
    _mm256_storeu_si256(v + 3, d);
  }
}

// One butterfly of the inverse transform: (x, y) -> (x + y, zeta (y - x)), the sum unreduced.
__attribute__((target("avx2"))) inline void inv_butterfly_x16(__m256i& x, __m256i& y,
                                                              Twiddle zeta) noexcept {
  const __m256i sum = _mm256_add_epi16(x, y);
  y = fqmul_x16(_mm256_sub_epi16(y, x), zeta);
  x = sum;
}

// The first three inverse layers on the block pair p, sums unreduced.
__attribute__((target("avx2"))) inline void inv_ntt_pair_x32(__m256i& a, __m256i& b,
                                                             int p) noexcept {
  detail::exchange_128(a, b);
  detail::exchange_64(a, b);
  detail::exchange_32(a, b);
  inv_butterfly_x16(a, b, pair_twiddle(kPairTwiddles.inv2, kPairTwiddles.inv2q, p));
  detail::exchange_32(a, b);
  inv_butterfly_x16(a, b, pair_twiddle(kPairTwiddles.inv4, kPairTwiddles.inv4q, p));
  detail::exchange_64(a, b);
  inv_butterfly_x16(a, b, pair_twiddle(kPairTwiddles.inv8, kPairTwiddles.inv8q, p));
  detail::exchange_128(a, b);
}

// The representative in [0, q) of any value.
__attribute__((target("avx2"))) inline __m256i canonical_x16(__m256i a) noexcept {
  a = barrett_x16(a);
  return _mm256_add_epi16(a, _mm256_and_si256(_mm256_srai_epi16(a, 15), _mm256_set1_epi16(kQ)));
}

// The inverse transform in two passes (mirror of the forward one), for input |a| <= q/2 as the
// inner product leaves it. Sums double at each layer and are reduced once, at layer 16 (where
// they are below 8q); they stay below 8q again up to the last layer. With `Add`, the result
// plus e, reduced to [0, q), is stored instead of the plain result.
template <bool Add>
__attribute__((target("avx2"))) void inverse_ntt_avx2(Poly& r, const Poly* e) noexcept {
  auto* p = reinterpret_cast<__m256i*>(r.data());
  for (int q4 = 0; q4 < 4; ++q4) {
    __m256i* v = p + 4 * q4;
    __m256i a = _mm256_loadu_si256(v), b = _mm256_loadu_si256(v + 1);
    __m256i c = _mm256_loadu_si256(v + 2), d = _mm256_loadu_si256(v + 3);
    inv_ntt_pair_x32(a, b, 2 * q4);
    inv_ntt_pair_x32(c, d, 2 * q4 + 1);
    inv_butterfly_x16(a, b, twiddle(15 - 2 * q4));
    inv_butterfly_x16(c, d, twiddle(14 - 2 * q4));
    a = barrett_x16(a);
    c = barrett_x16(c);
    const Twiddle z = twiddle(7 - q4);
    inv_butterfly_x16(a, c, z);
    inv_butterfly_x16(b, d, z);
    _mm256_storeu_si256(v, a);
    _mm256_storeu_si256(v + 1, b);
    _mm256_storeu_si256(v + 2, c);
    _mm256_storeu_si256(v + 3, d);
  }
  const Twiddle z1 = twiddle(1), z2 = twiddle(2), z3 = twiddle(3);
  const Twiddle f = {_mm256_set1_epi16(1441), _mm256_set1_epi16(times_qinv(1441))};
  for (int j = 0; j < 4; ++j) {
    __m256i x[4] = {_mm256_loadu_si256(p + j), _mm256_loadu_si256(p + 4 + j),
                    _mm256_loadu_si256(p + 8 + j), _mm256_loadu_si256(p + 12 + j)};
    inv_butterfly_x16(x[0], x[1], z3);
    inv_butterfly_x16(x[2], x[3], z2);
    inv_butterfly_x16(x[0], x[2], z1);
    inv_butterfly_x16(x[1], x[3], z1);
    for (int i = 0; i < 4; ++i) {
      __m256i y = fqmul_x16(x[i], f);
      if constexpr (Add) {
        const auto* ev = reinterpret_cast<const __m256i*>(e->data()) + 4 * i + j;
        y = canonical_x16(_mm256_add_epi16(y, _mm256_loadu_si256(ev)));
      }
      _mm256_storeu_si256(p + 4 * i + j, y);
    }
  }
}

const bool kVectorArithmetic = vector_arithmetic_enabled();

void ntt(Poly& r) noexcept { kVectorArithmetic ? ntt_avx2(r) : ntt_scalar(r); }

// r = InverseNTT(r) times 2^16, for |r| <= q/2.
void inverse_ntt_tomont(Poly& r) noexcept {
  kVectorArithmetic ? inverse_ntt_avx2<false>(r, nullptr) : inverse_ntt_tomont_scalar(r);
}

// r = InverseNTT(r) times 2^16, plus e, in [0, q): the last step of each encryption output.
void inverse_ntt_add(Poly& r, const Poly& e) noexcept {
  if (kVectorArithmetic) {
    inverse_ntt_avx2<true>(r, &e);
    return;
  }
  inverse_ntt_tomont_scalar(r);
  for (int n = 0; n < kN; ++n) r[n] = to_canonical(static_cast<std::int16_t>(r[n] + e[n]));
}

// r += a o b in the transform domain (Algorithms 11 and 12), scaled by 2^-16.
void basemul_acc(Poly& r, const Poly& a, const Poly& b) noexcept {
  for (int i = 0; i < kN / 4; ++i) {
    const std::int16_t zeta = kZetas[64 + i];
    for (int half = 0; half < 2; ++half) {
      const int o = 4 * i + 2 * half;
      const std::int16_t z = half == 0 ? zeta : static_cast<std::int16_t>(-zeta);
      const std::int16_t c0 =
          static_cast<std::int16_t>(fqmul(fqmul(a[o + 1], b[o + 1]), z) + fqmul(a[o], b[o]));
      const std::int16_t c1 =
          static_cast<std::int16_t>(fqmul(a[o], b[o + 1]) + fqmul(a[o + 1], b[o]));
      r[o] = static_cast<std::int16_t>(r[o] + c0);
      r[o + 1] = static_cast<std::int16_t>(r[o + 1] + c1);
    }
  }
}

// Sum over j of a[j] o b[j], reduced.
void inner_product_scalar(Poly& r, const PolyVec& a, const PolyVec& b) noexcept {
  r.fill(0);
  for (int j = 0; j < kK; ++j) basemul_acc(r, a[j], b[j]);
  for (auto& c : r) c = barrett_reduce(c);
}

// The factor of each coefficient pair's product (zeta for the first pair of four coefficients,
// -zeta for the second) at the pair's odd position, and its product by q^-1.
struct PairZetas {
  std::int16_t z[kN], zq[kN];
};
constexpr PairZetas make_pair_zetas() {
  PairZetas t{};
  for (int i = 0; i < kN / 4; ++i) {
    t.z[4 * i + 1] = kZetas[64 + i];
    t.z[4 * i + 3] = static_cast<std::int16_t>(-kZetas[64 + i]);
    t.zq[4 * i + 1] = times_qinv(t.z[4 * i + 1]);
    t.zq[4 * i + 3] = times_qinv(t.z[4 * i + 3]);
  }
  return t;
}
alignas(32) constexpr PairZetas kPairZetas = make_pair_zetas();

// Swaps the two coefficients of every pair.
__attribute__((target("avx2"))) inline __m256i swap_pairs(__m256i v) noexcept {
  return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(v, 0xB1), 0xB1);
}

// The products of each pair as 32-bit dot products, summed over the vector unreduced and
// reduced once: with b1' = b1 zeta 2^-16, c0 = a0 b0 + a1 b1' and c1 = a0 b1 + a1 b0. For
// |a| < 2^12 (a decoded key, possibly unreduced) and |b| <= q/2 (a transform output) each sum
// stays below 3 * 2^12 * (q/2 + q) < q 2^15, inside the range of the Montgomery reduction,
// whose 2^-16 matches the scalar products'.
__attribute__((target("avx2"))) void inner_product_avx2(Poly& r, const PolyVec& a,
                                                        const PolyVec& b) noexcept {
  const __m256i q = _mm256_set1_epi16(kQ);
  const __m256i qinv = _mm256_set1_epi16(kQInv);
  for (int n = 0; n < kN; n += 16) {
    const Twiddle zeta = {_mm256_load_si256(reinterpret_cast<const __m256i*>(&kPairZetas.z[n])),
                          _mm256_load_si256(reinterpret_cast<const __m256i*>(&kPairZetas.zq[n]))};
    __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
    for (int j = 0; j < kK; ++j) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&a[j][n]));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&b[j][n]));
      const __m256i yz = _mm256_blend_epi16(y, fqmul_x16(y, zeta), 0xAA);  // b0, b1'
      even = _mm256_add_epi32(even, _mm256_madd_epi16(x, yz));
      odd = _mm256_add_epi32(odd, _mm256_madd_epi16(x, swap_pairs(y)));
    }
    // Montgomery reduction of the 32-bit sums, c0 and c1 interleaved again.
    const __m256i lo = _mm256_blend_epi16(even, _mm256_slli_epi32(odd, 16), 0xAA);
    const __m256i hi = _mm256_blend_epi16(_mm256_srli_epi32(even, 16), odd, 0xAA);
    const __m256i t = _mm256_mullo_epi16(lo, qinv);
    const __m256i c = _mm256_sub_epi16(hi, _mm256_mulhi_epi16(t, q));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(&r[n]), barrett_x16(c));
  }
}

void inner_product(Poly& r, const PolyVec& a, const PolyVec& b) noexcept {
  kVectorArithmetic ? inner_product_avx2(r, a, b) : inner_product_scalar(r, a, b);
}

// ByteEncode_12 of a polynomial with coefficients in [0, q), or of any coefficients reduced to
// [0, q) first when `Reduce` is set.
template <bool Reduce>
void encode12_scalar(std::uint8_t* out, const Poly& a) noexcept {
  for (int i = 0; i < kN / 2; ++i) {
    std::int16_t c0 = a[2 * i], c1 = a[2 * i + 1];
    if constexpr (Reduce) {
      c0 = to_canonical(c0);
      c1 = to_canonical(c1);
    }
    const auto a0 = static_cast<std::uint16_t>(c0);
    const auto a1 = static_cast<std::uint16_t>(c1);
    out[3 * i] = static_cast<std::uint8_t>(a0);
    out[3 * i + 1] = static_cast<std::uint8_t>((a0 >> 8) | (a1 << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(a1 >> 4);
  }
}

// ByteDecode_12: twelve-bit values, not reduced (a key that fails the modulus check decodes to
// values up to 4095).
void decode12_scalar(Poly& a, const std::uint8_t* in) noexcept {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint16_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
    a[2 * i] = static_cast<std::int16_t>((b0 | (b1 << 8)) & 0xFFF);
    a[2 * i + 1] = static_cast<std::int16_t>((b1 >> 4) | (b2 << 4));
  }
}

// Sixteen twelve-bit values from the 24 bytes at p. The load reads 32 bytes; its lanes are
// rearranged so that each 128-bit half holds the twelve bytes of its eight values, then every
// value's two bytes are gathered and the odd ones shifted down a nibble. The `tail` form reads
// the 32 bytes ending at p + 24 instead, for the end of a buffer.
template <bool Tail>
__attribute__((target("avx2"))) inline __m256i decode12_x16(const std::uint8_t* p) noexcept {
  const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Tail ? p - 8 : p));
  const __m256i v =
      Tail ? _mm256_permute4x64_epi64(raw, 0xE9) : _mm256_permute4x64_epi64(raw, 0x94);
  const __m256i gather = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                          4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
  const __m256i w = _mm256_shuffle_epi8(v, gather);
  return _mm256_blend_epi16(_mm256_and_si256(w, _mm256_set1_epi16(0xFFF)), _mm256_srli_epi16(w, 4),
                            0xAA);
}

__attribute__((target("avx2"))) void decode12_avx2(Poly& a, const std::uint8_t* in) noexcept {
  auto* out = reinterpret_cast<__m256i*>(a.data());
  for (int b = 0; b < kN / 16 - 1; ++b)
    _mm256_storeu_si256(out + b, decode12_x16<false>(in + 24 * b));
  _mm256_storeu_si256(out + kN / 16 - 1, decode12_x16<true>(in + 24 * (kN / 16 - 1)));
}

// Sixteen values below 2^12 into 24 bytes: pairs joined into 24-bit words, their three bytes
// gathered within each half, and the two halves' twelve bytes made adjacent.
__attribute__((target("avx2"))) inline void encode12_x16(std::uint8_t* out, __m256i v) noexcept {
  const __m256i words = _mm256_madd_epi16(v, _mm256_set1_epi32(1 | (1 << 28)));
  const __m256i bytes = _mm256_shuffle_epi8(
      words, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                              0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
  const __m256i packed =
      _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(packed, 1));
}

template <bool Reduce>
__attribute__((target("avx2"))) void encode12_avx2(std::uint8_t* out, const Poly& a) noexcept {
  const auto* in = reinterpret_cast<const __m256i*>(a.data());
  for (int b = 0; b < kN / 16; ++b) {
    __m256i v = _mm256_loadu_si256(in + b);
    if constexpr (Reduce) v = canonical_x16(v);
    encode12_x16(out + 24 * b, v);
  }
}

void decode12(Poly& a, const std::uint8_t* in) noexcept {
  kVectorArithmetic ? decode12_avx2(a, in) : decode12_scalar(a, in);
}
template <bool Reduce>
void encode12(std::uint8_t* out, const Poly& a) noexcept {
  kVectorArithmetic ? encode12_avx2<Reduce>(out, a) : encode12_scalar<Reduce>(out, a);
}

// Compress_d(x) = round(2^d x / q) mod 2^d for x in [0, q), by multiplication instead of a
// division instruction (whose timing may depend on its operands).
template <int D>
inline std::uint16_t compress(std::int16_t x) noexcept {
  constexpr std::uint64_t kMagic = 330282857;  // ceil(2^40 / q); exact for numerators < 2^23
  const std::uint64_t n = (static_cast<std::uint64_t>(static_cast<std::uint16_t>(x)) << D) + kQ / 2;
  return static_cast<std::uint16_t>(((n * kMagic) >> 40) & ((1u << D) - 1));
}

// Decompress_d(y) = round(q y / 2^d).
template <int D>
inline std::int16_t decompress(std::uint16_t y) noexcept {
  return static_cast<std::int16_t>((static_cast<std::uint32_t>(y) * kQ + (1u << (D - 1))) >> D);
}

// The vector forms of Compress_d for x in [0, q). Each multiplier, addend and shift gives the
// formula above exactly for every one of the q inputs (checked over all of them):
//   d = 10: (161271 x + 262080) >> 19 in 32-bit lanes,
//   d = 4:  ((630 x >> 16) + 1) >> 1,   d = 1: ((315 x >> 16) + 4) >> 3   in 16-bit lanes.
__attribute__((target("avx2"))) inline __m256i compress10_x8(__m256i x32) noexcept {
  const __m256i t = _mm256_add_epi32(_mm256_mullo_epi32(x32, _mm256_set1_epi32(161271)),
                                     _mm256_set1_epi32(262080));
  return _mm256_and_si256(_mm256_srli_epi32(t, 19), _mm256_set1_epi32(0x3FF));
}
__attribute__((target("avx2"))) inline __m256i compress4_x16(__m256i x) noexcept {
  const __m256i t =
      _mm256_add_epi16(_mm256_mulhi_epu16(x, _mm256_set1_epi16(630)), _mm256_set1_epi16(1));
  return _mm256_and_si256(_mm256_srli_epi16(t, 1), _mm256_set1_epi16(0xF));
}
__attribute__((target("avx2"))) inline __m256i compress1_x16(__m256i x) noexcept {
  const __m256i t =
      _mm256_add_epi16(_mm256_mulhi_epu16(x, _mm256_set1_epi16(315)), _mm256_set1_epi16(4));
  return _mm256_and_si256(_mm256_srli_epi16(t, 3), _mm256_set1_epi16(1));
}

// ByteEncode_10(Compress_10(a)) of one polynomial in [0, q): 320 bytes, four values to five.
void compress_u_scalar(std::uint8_t* out, const Poly& a) noexcept {
  for (int i = 0; i < kN / 4; ++i) {
    const std::uint16_t t0 = compress<kDu>(a[4 * i]), t1 = compress<kDu>(a[4 * i + 1]);
    const std::uint16_t t2 = compress<kDu>(a[4 * i + 2]), t3 = compress<kDu>(a[4 * i + 3]);
    out[5 * i] = static_cast<std::uint8_t>(t0);
    out[5 * i + 1] = static_cast<std::uint8_t>((t0 >> 8) | (t1 << 2));
    out[5 * i + 2] = static_cast<std::uint8_t>((t1 >> 6) | (t2 << 4));
    out[5 * i + 3] = static_cast<std::uint8_t>((t2 >> 4) | (t3 << 6));
    out[5 * i + 4] = static_cast<std::uint8_t>(t3 >> 2);
  }
}

// Sixteen coefficients to twenty bytes: pairs joined into 20-bit words, pairs of those into
// 40-bit words, whose five bytes are gathered within each half and the halves made adjacent.
__attribute__((target("avx2"))) void compress_u_avx2(std::uint8_t* out, const Poly& a) noexcept {
  const auto* in = reinterpret_cast<const __m128i*>(a.data());
  for (int b = 0; b < kN / 16; ++b) {
    const __m256i lo = compress10_x8(_mm256_cvtepu16_epi32(_mm_loadu_si128(in + 2 * b)));
    const __m256i hi = compress10_x8(_mm256_cvtepu16_epi32(_mm_loadu_si128(in + 2 * b + 1)));
    const __m256i y = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
    const __m256i d = _mm256_madd_epi16(y, _mm256_set1_epi32(1 | (1024 << 16)));
    const __m256i e = _mm256_or_si256(
        _mm256_and_si256(d, _mm256_set1_epi64x(0xFFFFF)),
        _mm256_srli_epi64(_mm256_and_si256(d, _mm256_set1_epi64x(~0xFFFFFFFFll)), 12));
    const __m256i bytes = _mm256_shuffle_epi8(
        e, _mm256_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1,  //
                            0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1));
    const __m128i first = _mm256_castsi256_si128(bytes);
    const __m128i second = _mm256_extracti128_si256(bytes, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 20 * b),
                     _mm_or_si128(first, _mm_slli_si128(second, 10)));
    const std::int32_t rest = _mm_cvtsi128_si32(_mm_srli_si128(second, 6));
    std::memcpy(out + 20 * b + 16, &rest, 4);
  }
}

// ByteEncode_4(Compress_4(a)) of one polynomial in [0, q): 128 bytes.
void compress_v_scalar(std::uint8_t* out, const Poly& a) noexcept {
  for (int i = 0; i < kN / 2; ++i) {
    out[i] =
        static_cast<std::uint8_t>(compress<kDv>(a[2 * i]) | (compress<kDv>(a[2 * i + 1]) << 4));
  }
}

__attribute__((target("avx2"))) void compress_v_avx2(std::uint8_t* out, const Poly& a) noexcept {
  const auto* in = reinterpret_cast<const __m256i*>(a.data());
  for (int b = 0; b < kN / 32; ++b) {
    const __m256i y0 = compress4_x16(_mm256_loadu_si256(in + 2 * b));
    const __m256i y1 = compress4_x16(_mm256_loadu_si256(in + 2 * b + 1));
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(y0, y1), 0xD8);
    const __m256i nibbles = _mm256_maddubs_epi16(bytes, _mm256_set1_epi16(0x1001));
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out + 16 * b),
        _mm_packus_epi16(_mm256_castsi256_si128(nibbles), _mm256_extracti128_si256(nibbles, 1)));
  }
}

void compress_u(std::uint8_t* out, const Poly& a) noexcept {
  kVectorArithmetic ? compress_u_avx2(out, a) : compress_u_scalar(out, a);
}
void compress_v(std::uint8_t* out, const Poly& a) noexcept {
  kVectorArithmetic ? compress_v_avx2(out, a) : compress_v_scalar(out, a);
}

// Decompress_10(ByteDecode_10(in)) of 320 bytes.
void decompress_u_scalar(Poly& a, const std::uint8_t* in) noexcept {
  for (int i = 0; i < kN / 4; ++i) {
    const std::uint16_t b0 = in[5 * i], b1 = in[5 * i + 1], b2 = in[5 * i + 2];
    const std::uint16_t b3 = in[5 * i + 3], b4 = in[5 * i + 4];
    a[4 * i] = decompress<kDu>((b0 | (b1 << 8)) & 0x3FF);
    a[4 * i + 1] = decompress<kDu>(((b1 >> 2) | (b2 << 6)) & 0x3FF);
    a[4 * i + 2] = decompress<kDu>(((b2 >> 4) | (b3 << 4)) & 0x3FF);
    a[4 * i + 3] = decompress<kDu>((b3 >> 6) | (b4 << 2));
  }
}

// Sixteen values from twenty bytes (read as 32, which the ciphertext always has after its first
// part): each value's two bytes gathered, shifted by a multiplication so that its ten bits end
// at the top, then decompressed by a rounding multiply: round(q y / 2^10) = (32 y q + 2^14) >> 15.
__attribute__((target("avx2"))) void decompress_u_avx2(Poly& a, const std::uint8_t* in) noexcept {
  auto* out = reinterpret_cast<__m256i*>(a.data());
  const __m256i gather = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9,  //
                                          2, 3, 3, 4, 4, 5, 5, 6, 7, 8, 8, 9, 9, 10, 10, 11);
  const __m256i lift = _mm256_setr_epi16(64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1);
  for (int b = 0; b < kN / 16; ++b) {
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 20 * b));
    const __m256i w = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(raw, 0x94), gather);
    const __m256i y32 = _mm256_and_si256(_mm256_srli_epi16(_mm256_mullo_epi16(w, lift), 1),
                                         _mm256_set1_epi16(0x7FE0));
    _mm256_storeu_si256(out + b, _mm256_mulhrs_epi16(y32, _mm256_set1_epi16(kQ)));
  }
}

// Decompress_4(ByteDecode_4(in)) of 128 bytes.
void decompress_v_scalar(Poly& a, const std::uint8_t* in) noexcept {
  for (int i = 0; i < kN / 2; ++i) {
    a[2 * i] = decompress<kDv>(in[i] & 0xF);
    a[2 * i + 1] = decompress<kDv>(in[i] >> 4);
  }
}

// round(q y / 16) = (2048 y q + 2^14) >> 15.
__attribute__((target("avx2"))) void decompress_v_avx2(Poly& a, const std::uint8_t* in) noexcept {
  auto* out = reinterpret_cast<__m256i*>(a.data());
  const __m128i low = _mm_set1_epi8(0xF);
  for (int b = 0; b < kN / 16; ++b) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 8 * b));
    const __m128i nibbles =
        _mm_unpacklo_epi8(_mm_and_si128(bytes, low), _mm_and_si128(_mm_srli_epi16(bytes, 4), low));
    const __m256i y = _mm256_slli_epi16(_mm256_cvtepu8_epi16(nibbles), 11);
    _mm256_storeu_si256(out + b, _mm256_mulhrs_epi16(y, _mm256_set1_epi16(kQ)));
  }
}

void decompress_u(Poly& a, const std::uint8_t* in) noexcept {
  kVectorArithmetic ? decompress_u_avx2(a, in) : decompress_u_scalar(a, in);
}
void decompress_v(Poly& a, const std::uint8_t* in) noexcept {
  kVectorArithmetic ? decompress_v_avx2(a, in) : decompress_v_scalar(a, in);
}

// e += Decompress_1(ByteDecode_1(m)): (q + 1) / 2 where the message bit is set.
void add_message_scalar(Poly& e, std::span<const std::uint8_t, 32> m) noexcept {
  for (int n = 0; n < kN; ++n) {
    const int bit = (m[n / 8] >> (n % 8)) & 1;
    e[n] = static_cast<std::int16_t>(e[n] + (-bit & ((kQ + 1) / 2)));
  }
}

// Sixteen bits spread over sixteen lanes, each lane testing its own bit.
__attribute__((target("avx2"))) void add_message_avx2(
    Poly& e, std::span<const std::uint8_t, 32> m) noexcept {
  auto* p = reinterpret_cast<__m256i*>(e.data());
  const __m256i bits = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096,
                                         8192, 16384, static_cast<std::int16_t>(0x8000));
  for (int b = 0; b < kN / 16; ++b) {
    const auto word = static_cast<std::int16_t>(m[2 * b] | (m[2 * b + 1] << 8));
    const __m256i set = _mm256_cmpeq_epi16(_mm256_and_si256(_mm256_set1_epi16(word), bits), bits);
    const __m256i mu = _mm256_and_si256(set, _mm256_set1_epi16((kQ + 1) / 2));
    _mm256_storeu_si256(p + b, _mm256_add_epi16(_mm256_loadu_si256(p + b), mu));
  }
}

void add_message(Poly& e, std::span<const std::uint8_t, 32> m) noexcept {
  kVectorArithmetic ? add_message_avx2(e, m) : add_message_scalar(e, m);
}

// m = ByteEncode_1(Compress_1(v - w)).
void message_scalar(std::span<std::uint8_t, 32> m, const Poly& v, const Poly& w) noexcept {
  for (int i = 0; i < kN / 8; ++i) {
    std::uint8_t byte = 0;
    for (int j = 0; j < 8; ++j) {
      const int n = 8 * i + j;
      byte = static_cast<std::uint8_t>(
          byte | (compress<1>(to_canonical(static_cast<std::int16_t>(v[n] - w[n]))) << j));
    }
    m[i] = byte;
  }
}

// Thirty-two bits at a time: the lanes' bits moved to byte sign bits and gathered.
__attribute__((target("avx2"))) void message_avx2(std::span<std::uint8_t, 32> m, const Poly& v,
                                                  const Poly& w) noexcept {
  const auto* pv = reinterpret_cast<const __m256i*>(v.data());
  const auto* pw = reinterpret_cast<const __m256i*>(w.data());
  for (int b = 0; b < kN / 32; ++b) {
    __m256i bit[2];
    for (int h = 0; h < 2; ++h) {
      const __m256i x = canonical_x16(
          _mm256_sub_epi16(_mm256_loadu_si256(pv + 2 * b + h), _mm256_loadu_si256(pw + 2 * b + h)));
      bit[h] = _mm256_sub_epi16(_mm256_setzero_si256(), compress1_x16(x));
    }
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(bit[0], bit[1]), 0xD8);
    const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
    std::memcpy(m.data() + 4 * b, &mask, 4);
  }
}

void message(std::span<std::uint8_t, 32> m, const Poly& v, const Poly& w) noexcept {
  kVectorArithmetic ? message_avx2(m, v, w) : message_scalar(m, v, w);
}

// SampleNTT (Algorithm 7) over a stream of SHAKE128 output; returns the count filled so far.
int rej_uniform_scalar(Poly& a, int filled, const std::uint8_t* buf, std::size_t len) noexcept {
  for (std::size_t pos = 0; pos + 3 <= len && filled < kN; pos += 3) {
    const std::uint16_t d1 = static_cast<std::uint16_t>((buf[pos] | (buf[pos + 1] << 8)) & 0xFFF);
    const std::uint16_t d2 = static_cast<std::uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    if (d1 < kQ) a[filled++] = static_cast<std::int16_t>(d1);
    if (d2 < kQ && filled < kN) a[filled++] = static_cast<std::int16_t>(d2);
  }
  return filled;
}

// For each 8-bit mask of accepted values, the byte shuffle that moves those 16-bit values to
// the front in order, and their count.
struct CompactTable {
  std::uint8_t shuffle[256][16];
  std::uint8_t count[256];
};
constexpr CompactTable make_compact_table() {
  CompactTable t{};
  for (int mask = 0; mask < 256; ++mask) {
    int n = 0;
    for (int i = 0; i < 8; ++i) {
      if ((mask >> i) & 1) {
        t.shuffle[mask][2 * n] = static_cast<std::uint8_t>(2 * i);
        t.shuffle[mask][2 * n + 1] = static_cast<std::uint8_t>(2 * i + 1);
        ++n;
      }
    }
    for (int j = 2 * n; j < 16; ++j) t.shuffle[mask][j] = 0x80;
    t.count[mask] = static_cast<std::uint8_t>(n);
  }
  return t;
}
constexpr CompactTable kCompact = make_compact_table();

// The same sixteen candidates at a time: the matrix is public, so the accepted values may pick
// the shuffle. Each half stores eight lanes at the fill position; within sixteen places of the
// end the accepted values go through a small buffer and only those that fit are kept. The last
// 24 bytes of a buffer are read through the form that loads backwards.
__attribute__((target("avx2"))) int rej_uniform_avx2(Poly& a, int filled, const std::uint8_t* buf,
                                                     std::size_t len) noexcept {
  std::size_t pos = 0;
  const __m256i bound = _mm256_set1_epi16(kQ);
  for (; pos + 24 <= len && filled < kN; pos += 24) {
    const bool forward = pos + 32 <= len;
    if (!forward && pos < 8) break;  // a buffer too short for either load
    const __m256i v = forward ? decode12_x16<false>(buf + pos) : decode12_x16<true>(buf + pos);
    const __m256i ok = _mm256_cmpgt_epi16(bound, v);
    const auto mask = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_packs_epi16(ok, _mm256_setzero_si256())));
    const std::uint32_t m0 = mask & 0xFF, m1 = (mask >> 16) & 0xFF;
    const __m128i lo =
        _mm_shuffle_epi8(_mm256_castsi256_si128(v),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompact.shuffle[m0])));
    const __m128i hi =
        _mm_shuffle_epi8(_mm256_extracti128_si256(v, 1),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompact.shuffle[m1])));
    if (filled <= kN - 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&a[filled]), lo);
      filled += kCompact.count[m0];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&a[filled]), hi);
      filled += kCompact.count[m1];
    } else {
      std::int16_t accepted[16];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(accepted), lo);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(accepted + kCompact.count[m0]), hi);
      const int n = std::min(kCompact.count[m0] + kCompact.count[m1], kN - filled);
      std::copy_n(accepted, n, &a[filled]);
      filled += n;
    }
  }
  return rej_uniform_scalar(a, filled, buf + pos, len - pos);
}

int rej_uniform(Poly& a, int filled, const std::uint8_t* buf, std::size_t len) noexcept {
  return kVectorArithmetic ? rej_uniform_avx2(a, filled, buf, len)
                           : rej_uniform_scalar(a, filled, buf, len);
}

// The matrix A (in the transform domain) from the public seed rho: entry (i, j) is
// SampleNTT(rho || j || i), or SampleNTT(rho || i || j) for the transpose. Four entries at a
// time through the four-way sponge; the last one alone.
void expand_matrix(std::array<PolyVec, kK>& a, std::span<const std::uint8_t, 32> rho,
                   bool transposed) noexcept {
  constexpr int kEntries = kK * kK;
  constexpr std::size_t kBlocks = 3;  // 504 bytes give 256 samples with high probability
  std::array<std::uint8_t, 34> seed[4];
  for (int base = 0; base < kEntries; base += 4) {
    const int lanes = std::min(4, kEntries - base);
    std::uint8_t buf[4][kBlocks * kShake128Rate];
    int filled[4] = {0, 0, 0, 0};
    std::span<const std::uint8_t> inputs[4];
    for (int l = 0; l < 4; ++l) {
      const int e = base + std::min(l, lanes - 1);
      const int i = e / kK, j = e % kK;
      std::copy(rho.begin(), rho.end(), seed[l].begin());
      seed[l][32] = static_cast<std::uint8_t>(transposed ? i : j);
      seed[l][33] = static_cast<std::uint8_t>(transposed ? j : i);
      inputs[l] = seed[l];
    }
    KeccakX4 xof(kShake128Rate, 0x1F);
    xof.absorb_once(inputs);
    xof.squeeze_blocks(buf, kBlocks);
    for (int l = 0; l < lanes; ++l) {
      const int e = base + l;
      Poly& p = a[e / kK][e % kK];
      filled[l] = rej_uniform(p, 0, buf[l], sizeof buf[l]);
    }
    // Rarely a lane needs more output. Each squeeze advances all four streams together, so
    // every lane still short takes its own block of the same squeeze.
    for (;;) {
      bool short_lane = false;
      for (int l = 0; l < lanes; ++l) short_lane = short_lane || filled[l] < kN;
      if (!short_lane) break;
      std::uint8_t more[4][kShake128Rate];
      xof.squeeze_blocks(more, 1);
      for (int l = 0; l < lanes; ++l) {
        if (filled[l] == kN) continue;
        const int e = base + l;
        filled[l] = rej_uniform(a[e / kK][e % kK], filled[l], more[l], sizeof more[l]);
      }
    }
  }
}

// SamplePolyCBD_2 (Algorithm 8) of 128 bytes.
void cbd2_scalar(Poly& r, const std::uint8_t* buf) noexcept {
  for (int i = 0; i < kN / 8; ++i) {
    std::uint32_t t;
    std::memcpy(&t, buf + 4 * i, 4);
    std::uint32_t d = t & 0x55555555u;
    d += (t >> 1) & 0x55555555u;
    for (int j = 0; j < 8; ++j) {
      const auto a = static_cast<std::int16_t>((d >> (4 * j)) & 3);
      const auto b = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
      r[8 * i + j] = static_cast<std::int16_t>(a - b);
    }
  }
}

// Each coefficient comes from one nibble of the input, x0 + x1 - x2 - x3 of its bits: a table
// lookup inside a register (no memory index), low nibbles giving the even coefficients.
__attribute__((target("avx2"))) void cbd2_avx2(Poly& r, const std::uint8_t* buf) noexcept {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, -1, 0, 0, 1, -1, 0, 0, 1, -2, -1, -1, 0,  //
                                         0, 1, 1, 2, -1, 0, 0, 1, -1, 0, 0, 1, -2, -1, -1, 0);
  const __m256i low = _mm256_set1_epi8(0xF);
  auto* out = reinterpret_cast<__m256i*>(r.data());
  for (int b = 0; b < 4; ++b) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + 32 * b));
    const __m256i even = _mm256_shuffle_epi8(table, _mm256_and_si256(v, low));
    const __m256i odd = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(v, 4), low));
    const __m256i first = _mm256_unpacklo_epi8(even, odd);   // bytes 0-7 and 16-23
    const __m256i second = _mm256_unpackhi_epi8(even, odd);  // bytes 8-15 and 24-31
    _mm256_storeu_si256(out + 4 * b, _mm256_cvtepi8_epi16(_mm256_castsi256_si128(first)));
    _mm256_storeu_si256(out + 4 * b + 1, _mm256_cvtepi8_epi16(_mm256_castsi256_si128(second)));
    _mm256_storeu_si256(out + 4 * b + 2, _mm256_cvtepi8_epi16(_mm256_extracti128_si256(first, 1)));
    _mm256_storeu_si256(out + 4 * b + 3, _mm256_cvtepi8_epi16(_mm256_extracti128_si256(second, 1)));
  }
}

// Noise polynomials: *out[l] = CBD_2(PRF(seed, first_nonce + l)) for each lane whose pointer is
// set, computed together through the four-way sponge.
void sample_noise(const std::array<Poly*, 4>& out, std::span<const std::uint8_t, 32> seed,
                  std::uint8_t first_nonce) noexcept {
  std::array<std::uint8_t, 33> in[4];
  std::span<const std::uint8_t> inputs[4];
  for (int l = 0; l < 4; ++l) {
    std::copy(seed.begin(), seed.end(), in[l].begin());
    in[l][32] = static_cast<std::uint8_t>(first_nonce + l);
    inputs[l] = in[l];
  }
  std::uint8_t buf[4][kShake256Rate];
  static_assert(kCbdBytes <= kShake256Rate);
  KeccakX4 prf(kShake256Rate, 0x1F);
  prf.absorb_once(inputs);
  prf.squeeze_blocks(buf, 1);
  for (int l = 0; l < 4; ++l) {
    if (out[l] == nullptr) continue;
    kVectorArithmetic ? cbd2_avx2(*out[l], buf[l]) : cbd2_scalar(*out[l], buf[l]);
  }
  wipe(in, sizeof in);
  wipe(buf, sizeof buf);
}

// G(parts) = SHA3-512 of the concatenation, split into two 32-byte halves.
void hash_g(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
            std::span<std::uint8_t, 64> out) noexcept {
  Sha3_512 g;
  g.absorb(a);
  g.absorb(b);
  g.squeeze(out);
}

// K-PKE.Encrypt(ek, m, r) (Algorithm 14). Each output polynomial is compressed into c as soon as
// it is made, so the secrets held are y, the two error terms and one work polynomial.
void pke_encrypt(EncapsulationKey ek, std::span<const std::uint8_t, 32> m,
                 std::span<const std::uint8_t, 32> r, std::span<std::uint8_t, kCiphertextLen> c) {
  std::array<PolyVec, kK> at;
  expand_matrix(at, ek.subspan<kVecBytes, 32>(), /*transposed=*/true);
  PolyVec t_hat;
  for (int i = 0; i < kK; ++i) decode12(t_hat[i], ek.data() + i * kPolyBytes);

  struct Secrets {
    PolyVec y;
    PolyVec e1;
    Poly e2;
    Poly w;
  };
  Secrets s;
  ScopedWipe wipe_s(s);
  // PRF nonces 0 to 6: y[0..2], e1[0..2], e2.
  sample_noise({&s.y[0], &s.y[1], &s.y[2], &s.e1[0]}, r, 0);
  sample_noise({&s.e1[1], &s.e1[2], &s.e2, nullptr}, r, 4);

  for (auto& p : s.y) ntt(p);
  for (int i = 0; i < kK; ++i) {
    inner_product(s.w, at[i], s.y);
    inverse_ntt_add(s.w, s.e1[i]);  // u[i]
    compress_u(c.data() + i * (kUBytes / kK), s.w);
  }
  add_message(s.e2, m);
  inner_product(s.w, t_hat, s.y);
  inverse_ntt_add(s.w, s.e2);  // v
  compress_v(c.data() + kUBytes, s.w);
}

// K-PKE.Decrypt(dk_pke, c) (Algorithm 15).
void pke_decrypt(std::span<const std::uint8_t, kVecBytes> dk_pke, Ciphertext c,
                 std::span<std::uint8_t, 32> m) noexcept {
  struct Secrets {
    PolyVec s_hat;
    Poly w;
  };
  Secrets s;
  ScopedWipe wipe_s(s);
  PolyVec u;
  for (int i = 0; i < kK; ++i) {
    decompress_u(u[i], c.data() + i * (kUBytes / kK));
    ntt(u[i]);
  }
  Poly v;
  decompress_v(v, c.data() + kUBytes);

  for (int i = 0; i < kK; ++i) decode12(s.s_hat[i], dk_pke.data() + i * kPolyBytes);
  inner_product(s.w, s.s_hat, u);
  inverse_ntt_tomont(s.w);
  message(m, v, s.w);
}

// t = t_hat (carrying 2^-16 from the products) restored by a Montgomery multiplication by
// 2^32 mod q, plus e, in [0, q), then ByteEncode_12.
void finish_public_poly_scalar(std::uint8_t* out, Poly& t, const Poly& e) noexcept {
  for (int n = 0; n < kN; ++n) {
    t[n] = to_canonical(static_cast<std::int16_t>(fqmul(t[n], 1353) + e[n]));
  }
  encode12_scalar<false>(out, t);
}

__attribute__((target("avx2"))) void finish_public_poly_avx2(std::uint8_t* out, const Poly& t,
                                                             const Poly& e) noexcept {
  const auto* pt = reinterpret_cast<const __m256i*>(t.data());
  const auto* pe = reinterpret_cast<const __m256i*>(e.data());
  const Twiddle mont = {_mm256_set1_epi16(1353), _mm256_set1_epi16(times_qinv(1353))};
  for (int b = 0; b < kN / 16; ++b) {
    const __m256i x = fqmul_x16(_mm256_loadu_si256(pt + b), mont);
    encode12_x16(out + 24 * b, canonical_x16(_mm256_add_epi16(x, _mm256_loadu_si256(pe + b))));
  }
}

}  // namespace

void keygen_internal(std::span<const std::uint8_t, 32> d, std::span<const std::uint8_t, 32> z,
                     std::span<std::uint8_t, kEncapsulationKeyLen> ek,
                     std::span<std::uint8_t, kDecapsulationKeyLen> dk) noexcept {
  // (rho, sigma) = G(d || k)
  struct Secrets {
    std::array<std::uint8_t, 64> rho_sigma;
    PolyVec s_hat;
    PolyVec e_hat;
    Poly t;
  };
  Secrets s;
  ScopedWipe wipe_s(s);
  const std::uint8_t k_byte = kK;
  hash_g(d, std::span(&k_byte, 1), s.rho_sigma);
  const auto rho = std::span<const std::uint8_t, 64>(s.rho_sigma).first<32>();
  const auto sigma = std::span<const std::uint8_t, 64>(s.rho_sigma).last<32>();
  // rho is published in the encapsulation key.
  ct::declassify(rho.data(), rho.size());

  // PRF nonces 0 to 5: s[0..2], e[0..2].
  sample_noise({&s.s_hat[0], &s.s_hat[1], &s.s_hat[2], &s.e_hat[0]}, sigma, 0);
  sample_noise({&s.e_hat[1], &s.e_hat[2], nullptr, nullptr}, sigma, 4);
  for (auto& p : s.s_hat) ntt(p);
  for (auto& p : s.e_hat) ntt(p);

  std::array<PolyVec, kK> a;
  expand_matrix(a, rho, /*transposed=*/false);
  for (int i = 0; i < kK; ++i) {
    inner_product(s.t, a[i], s.s_hat);
    kVectorArithmetic ? finish_public_poly_avx2(ek.data() + i * kPolyBytes, s.t, s.e_hat[i])
                      : finish_public_poly_scalar(ek.data() + i * kPolyBytes, s.t, s.e_hat[i]);
  }
  std::copy(rho.begin(), rho.end(), ek.begin() + kVecBytes);

  // dk = dk_pke || ek || H(ek) || z
  for (int i = 0; i < kK; ++i) encode12</*Reduce=*/true>(dk.data() + i * kPolyBytes, s.s_hat[i]);
  std::copy(ek.begin(), ek.end(), dk.begin() + kVecBytes);
  const auto h = sha3_256(ek);
  std::copy(h.begin(), h.end(), dk.begin() + kVecBytes + kEncapsulationKeyLen);
  std::copy(z.begin(), z.end(), dk.begin() + kVecBytes + kEncapsulationKeyLen + 32);
}

namespace {

bool encapsulation_key_valid_scalar(EncapsulationKey ek) noexcept {
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < kVecBytes; i += 3) {
    const std::uint32_t b0 = ek[i], b1 = ek[i + 1], b2 = ek[i + 2];
    const std::uint32_t a0 = (b0 | (b1 << 8)) & 0xFFF;
    const std::uint32_t a1 = (b1 >> 4) | (b2 << 4);
    // (q - 1 - a) is negative exactly when a >= q.
    bad |= (static_cast<std::uint32_t>(kQ - 1) - a0) | (static_cast<std::uint32_t>(kQ - 1) - a1);
  }
  return (bad >> 31) == 0;
}

__attribute__((target("avx2"))) bool encapsulation_key_valid_avx2(EncapsulationKey ek) noexcept {
  const __m256i top = _mm256_set1_epi16(kQ - 1);
  __m256i bad = _mm256_setzero_si256();
  constexpr std::size_t kBlocks = kVecBytes / 24;
  for (std::size_t b = 0; b < kBlocks - 1; ++b) {
    bad = _mm256_or_si256(bad, _mm256_cmpgt_epi16(decode12_x16<false>(ek.data() + 24 * b), top));
  }
  bad = _mm256_or_si256(
      bad, _mm256_cmpgt_epi16(decode12_x16<true>(ek.data() + 24 * (kBlocks - 1)), top));
  return _mm256_testz_si256(bad, bad) != 0;
}

}  // namespace

bool encapsulation_key_valid(EncapsulationKey ek) noexcept {
  return kVectorArithmetic ? encapsulation_key_valid_avx2(ek) : encapsulation_key_valid_scalar(ek);
}

bool decapsulation_key_valid(DecapsulationKey dk) noexcept {
  const auto ek = dk.subspan<kVecBytes, kEncapsulationKeyLen>();
  const auto h = sha3_256(ek);
  return ct::differ_mask(h.data(), dk.data() + kVecBytes + kEncapsulationKeyLen, 32) == 0;
}

void encaps_internal(EncapsulationKey ek, std::span<const std::uint8_t, 32> m,
                     std::span<std::uint8_t, kCiphertextLen> c,
                     std::span<std::uint8_t, kSharedSecretLen> shared_secret) noexcept {
  // (K, r) = G(m || H(ek))
  const auto h = sha3_256(ek);
  std::array<std::uint8_t, 64> kr;
  ScopedWipe wipe_kr(kr);
  hash_g(m, h, kr);
  pke_encrypt(ek, m, std::span<const std::uint8_t, 64>(kr).last<32>(), c);
  std::copy(kr.begin(), kr.begin() + 32, shared_secret.begin());
}

void decaps_internal(DecapsulationKey dk, Ciphertext c,
                     std::span<std::uint8_t, kSharedSecretLen> shared_secret) noexcept {
  const auto dk_pke = dk.subspan<0, kVecBytes>();
  const auto ek = dk.subspan<kVecBytes, kEncapsulationKeyLen>();
  const auto h = dk.subspan<kVecBytes + kEncapsulationKeyLen, 32>();
  const auto z = dk.subspan<kVecBytes + kEncapsulationKeyLen + 32, 32>();

  struct Secrets {
    std::array<std::uint8_t, 32> m;
    std::array<std::uint8_t, 64> kr;
    std::array<std::uint8_t, 32> k_bar;
    std::array<std::uint8_t, kCiphertextLen> c2;
  };
  Secrets s;
  ScopedWipe wipe_s(s);
  pke_decrypt(dk_pke, c, s.m);
  hash_g(s.m, h, s.kr);
  // K_bar = J(z || c)
  Shake256 j;
  j.absorb(z);
  j.absorb(c);
  j.squeeze(s.k_bar);
  pke_encrypt(ek, s.m, std::span<const std::uint8_t, 64>(s.kr).last<32>(), s.c2);

  const std::uint32_t differ = ct::differ_mask(c.data(), s.c2.data(), kCiphertextLen);
  std::copy(s.kr.begin(), s.kr.begin() + 32, shared_secret.begin());
  ct::select_into(shared_secret.data(), s.k_bar.data(), 32, differ);
}

}  // namespace vantrel::crypto::mlkem768
