/*
 * Implements ML-KEM-768 key generation, encapsulation, decapsulation and key checks. Key
 * generation and encryption expand a public seed into a matrix and sample small noise; products
 * are taken in the transform domain, and results are made canonical before they are packed into
 * bytes. Decapsulation decrypts, encrypts the recovered message again and compares ciphertexts to
 * choose which secret to return. Pointwise products leave a factor 2^-16, which the inverse
 * transform removes or, in key generation, an explicit multiplication. One start-up flag picks
 * AVX2 or scalar arithmetic for transforms and inner products, with equal results.
 */
#include "vantrel/crypto/mlkem.hpp"

#include <immintrin.h>

#include <cstring>

#include "constant_time.hpp"
#include "cpu_features.hpp"
#include "keccak_x4.hpp"
#include "vantrel/crypto/secret.hpp"
#include "vantrel/crypto/sha3.hpp"

namespace vantrel::crypto::mlkem768 {
namespace {

// Parameters of ML-KEM-768.
constexpr int kK = 3;
constexpr int kN = 256;
constexpr std::int16_t kQ = 3329;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::size_t kPolyBytes = 384;                // ByteEncode_12 of one polynomial
constexpr std::size_t kVecBytes = kK * kPolyBytes;     // 1152
constexpr std::size_t kCbdBytes = 64 * 2;              // PRF output for eta = 2
constexpr std::size_t kUBytes = kK * kN * kDu / 8;     // 960
constexpr std::size_t kVBytes = kN * kDv / 8;          // 128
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
  // t is chosen so that t * q agrees with a in the low 16 bits, which makes the difference a
  // multiple of 2^16 and the shift exact. For a = 1, t is -3327 and (1 + 3327 * 3329) >> 16 = 169,
  // which is 2^-16 mod q.
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// A factor stored with an extra 2^16, such as a kZetas entry, cancels the 2^-16 of the reduction
// and gives a plain product. Two ordinary operands leave 2^-16 in the result.
inline std::int16_t fqmul(std::int16_t a, std::int16_t b) noexcept {
  return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

// The representative of a in [-(q-1)/2, (q-1)/2].
inline std::int16_t barrett_reduce(std::int16_t a) noexcept {
  // v is 2^26 / q rounded to 20159, and adding 2^25 rounds the quotient to nearest. For a = 1665
  // the quotient is 1 and the result -1664; for a = 1664 it is 0 and a stays as it is.
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const std::int16_t t = static_cast<std::int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<std::int16_t>(a - t * kQ);
}

// The representative in [0, q) of a value in (-q, q).
inline std::int16_t add_q_if_negative(std::int16_t a) noexcept {
  // The shift gives all ones for a negative value and zero otherwise, so q is added without a
  // branch on data that may be secret: -1 becomes 3328 and 5 stays 5.
  return static_cast<std::int16_t>(a + ((a >> 15) & kQ));
}

inline std::int16_t to_canonical(std::int16_t a) noexcept {
  return add_q_if_negative(barrett_reduce(a));
}

constexpr int bitrev7(int x) {
  int r = 0;
  // Bit i moves to bit 6 - i, so 6 (0000110) becomes 48 (0110000).
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
  return r;
}

// zeta^BitRev7(i) * 2^16 mod q, centred, for the 17th root of unity zeta = 17.
constexpr std::array<std::int16_t, 128> make_zetas() {
  std::array<std::int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) {
    std::int64_t p = 1;
    for (int e = 0; e < bitrev7(i); ++e) p = p * 17 % kQ;
    // For i = 1 the exponent is 64: 17^64 mod q is 1729, times 2^16 mod q is 2571, and centring
    // gives -758.
    std::int64_t m = p * 65536 % kQ;
    if (m > kQ / 2) m -= kQ;
    z[i] = static_cast<std::int16_t>(m);
  }
  return z;
}
constexpr auto kZetas = make_zetas();

// Number-theoretic transform (FIPS 203 Algorithm 9). Input |a| < q; output reduced.
void ntt_scalar(Poly& r) noexcept {
  // Entry 0 is not used; the seven layers take entries 1 to 127 in order, one for each butterfly
  // group.
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        // t is below q in magnitude, so a coefficient grows by less than q in each layer. After
        // seven layers it is below 8q = 26632, which still fits int16, and so the reduction can
        // wait until the end.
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
  // The table is walked backwards. Within a layer, mirrored entries multiply to -1, so the entry
  // read here is the negated inverse of the forward one; taking upper minus lower in the butterfly
  // absorbs that sign.
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = r[j];
        // Sums are reduced in every layer because they could otherwise double each time and leave
        // int16; fqmul already brings the differences below q.
        r[j] = barrett_reduce(static_cast<std::int16_t>(t + r[j + len]));
        r[j + len] = fqmul(zeta, static_cast<std::int16_t>(r[j + len] - t));
      }
    }
  }
  // fqmul uses up one 2^16 of f, leaving the division by 128 that seven layers require and the
  // extra factor 2^16.
  for (auto& c : r) c = fqmul(c, f);
}

// The same transforms sixteen coefficients at a time with AVX2 (checked once at start-up):
// layers with butterflies at least 16 apart on whole vectors, the last three inside each
// sixteen-coefficient block through shuffles that duplicate its halves. Same results as above.
__attribute__((target("avx2"))) inline __m256i fqmul_x16(__m256i a, __m256i b) noexcept {
  // The low halves of a * b and t * q are equal, so they cancel with no borrow and subtracting the
  // high halves gives the same result as montgomery_reduce.
  const __m256i t = _mm256_mullo_epi16(_mm256_mullo_epi16(a, b), _mm256_set1_epi16(kQInv));
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, b), _mm256_mulhi_epi16(t, _mm256_set1_epi16(kQ)));
}

__attribute__((target("avx2"))) inline __m256i barrett_x16(__m256i a) noexcept {
  constexpr std::int16_t v = ((1 << 26) + kQ / 2) / kQ;
  // mulhi has already dropped 16 of the 26 shift bits, so the rounding term 2^25 becomes 512 and a
  // shift by 10 remains. The quotient equals that of barrett_reduce.
  const __m256i t = _mm256_srai_epi16(
      _mm256_add_epi16(_mm256_mulhi_epi16(a, _mm256_set1_epi16(v)), _mm256_set1_epi16(512)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
}

// (z0 x4, z1 x4, z2 x4, z3 x4) and (z0 x8, z1 x8).
__attribute__((target("avx2"))) inline __m256i quads(std::int16_t z0, std::int16_t z1,
                                                     std::int16_t z2, std::int16_t z3) noexcept {
  return _mm256_setr_epi16(z0, z0, z0, z0, z1, z1, z1, z1, z2, z2, z2, z2, z3, z3, z3, z3);
}
__attribute__((target("avx2"))) inline __m256i halves(std::int16_t z0, std::int16_t z1) noexcept {
  return _mm256_setr_epi16(z0, z0, z0, z0, z0, z0, z0, z0, z1, z1, z1, z1, z1, z1, z1, z1);
}

// Needs a CPU with AVX2, so it is called only from ntt, behind kVectorArithmetic. Loads and stores
// are the unaligned kind because Poly promises no more than the alignment of int16.
__attribute__((target("avx2"))) void ntt_avx2(Poly& r) noexcept {
  int k = 1;
  for (int len = 128; len >= 16; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const __m256i zeta = _mm256_set1_epi16(kZetas[k++]);
      for (int j = start; j < start + len; j += 16) {
        auto* lo = reinterpret_cast<__m256i*>(&r[j]);
        auto* hi = reinterpret_cast<__m256i*>(&r[j + len]);
        const __m256i x = _mm256_loadu_si256(lo);
        const __m256i t = fqmul_x16(zeta, _mm256_loadu_si256(hi));
        _mm256_storeu_si256(hi, _mm256_sub_epi16(x, t));
        _mm256_storeu_si256(lo, _mm256_add_epi16(x, t));
      }
    }
  }
  // The loop above used entries 1 to 15. Block b now takes entry 16 + b at distance 8, two entries
  // from 32 + 2b at distance 4 and four from 64 + 4b at distance 2, the same ones the scalar loop
  // reaches by counting.
  for (int b = 0; b < kN / 16; ++b) {
    auto* p = reinterpret_cast<__m256i*>(&r[16 * b]);
    __m256i v = _mm256_loadu_si256(p);
    {
      const __m256i x = _mm256_permute2x128_si256(v, v, 0x00);
      const __m256i t = fqmul_x16(_mm256_set1_epi16(kZetas[16 + b]),
                                  _mm256_permute2x128_si256(v, v, 0x11));
      // x holds the lower half twice and t the scaled upper half twice, so the mask keeps x + t in
      // the lower eight lanes and x - t in the upper eight.
      v = _mm256_blend_epi32(_mm256_add_epi16(x, t), _mm256_sub_epi16(x, t), 0xF0);
    }
    {
      const __m256i x = _mm256_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 1, 0));
      const __m256i t = fqmul_x16(halves(kZetas[32 + 2 * b], kZetas[33 + 2 * b]),
                                  _mm256_shuffle_epi32(v, _MM_SHUFFLE(3, 2, 3, 2)));
      // Mask 0xCC takes the difference in the upper 64 bits of each 128-bit half, where the upper
      // four coefficients of each group of eight belong.
      v = _mm256_blend_epi32(_mm256_add_epi16(x, t), _mm256_sub_epi16(x, t), 0xCC);
    }
    {
      const std::int16_t* z = &kZetas[64 + 4 * b];
      const __m256i x = _mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 2, 0, 0));
      const __m256i t =
          fqmul_x16(quads(z[0], z[1], z[2], z[3]), _mm256_shuffle_epi32(v, _MM_SHUFFLE(3, 3, 1, 1)));
      v = _mm256_blend_epi32(_mm256_add_epi16(x, t), _mm256_sub_epi16(x, t), 0xAA);
    }
    _mm256_storeu_si256(p, barrett_x16(v));
  }
}

__attribute__((target("avx2"))) void inverse_ntt_tomont_avx2(Poly& r) noexcept {
  for (int b = 0; b < kN / 16; ++b) {
    auto* p = reinterpret_cast<__m256i*>(&r[16 * b]);
    __m256i v = _mm256_loadu_si256(p);
    {
      // Entries run downwards as in the scalar version: this step uses 127 to 64 over the sixteen
      // blocks, the next two use 63 to 32 and 31 to 16, and 15 is left for the whole-vector loop.
      const int k = 127 - 4 * b;
      const __m256i x = _mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 2, 0, 0));
      const __m256i y = _mm256_shuffle_epi32(v, _MM_SHUFFLE(3, 3, 1, 1));
      const __m256i zeta = quads(kZetas[k], kZetas[k - 1], kZetas[k - 2], kZetas[k - 3]);
      v = _mm256_blend_epi32(barrett_x16(_mm256_add_epi16(x, y)),
                             fqmul_x16(zeta, _mm256_sub_epi16(y, x)), 0xAA);
    }
    {
      const int k = 63 - 2 * b;
      const __m256i x = _mm256_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 1, 0));
      const __m256i y = _mm256_shuffle_epi32(v, _MM_SHUFFLE(3, 2, 3, 2));
      v = _mm256_blend_epi32(barrett_x16(_mm256_add_epi16(x, y)),
                             fqmul_x16(halves(kZetas[k], kZetas[k - 1]), _mm256_sub_epi16(y, x)),
                             0xCC);
    }
    {
      const __m256i x = _mm256_permute2x128_si256(v, v, 0x00);
      const __m256i y = _mm256_permute2x128_si256(v, v, 0x11);
      v = _mm256_blend_epi32(barrett_x16(_mm256_add_epi16(x, y)),
                             fqmul_x16(_mm256_set1_epi16(kZetas[31 - b]), _mm256_sub_epi16(y, x)),
                             0xF0);
    }
    _mm256_storeu_si256(p, v);
  }
  int k = 15;
  for (int len = 16; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const __m256i zeta = _mm256_set1_epi16(kZetas[k--]);
      for (int j = start; j < start + len; j += 16) {
        auto* lo = reinterpret_cast<__m256i*>(&r[j]);
        auto* hi = reinterpret_cast<__m256i*>(&r[j + len]);
        const __m256i x = _mm256_loadu_si256(lo);
        const __m256i y = _mm256_loadu_si256(hi);
        _mm256_storeu_si256(lo, barrett_x16(_mm256_add_epi16(x, y)));
        _mm256_storeu_si256(hi, fqmul_x16(zeta, _mm256_sub_epi16(y, x)));
      }
    }
  }
  const __m256i f = _mm256_set1_epi16(1441);
  for (int j = 0; j < kN; j += 16) {
    auto* p = reinterpret_cast<__m256i*>(&r[j]);
    _mm256_storeu_si256(p, fqmul_x16(_mm256_loadu_si256(p), f));
  }
}

// Shared by the two transforms and inner_product. Code built for AVX2 must stay behind this flag,
// since it would fault on a CPU without those instructions.
const bool kVectorArithmetic = vector_arithmetic_enabled();

void ntt(Poly& r) noexcept { kVectorArithmetic ? ntt_avx2(r) : ntt_scalar(r); }
void inverse_ntt_tomont(Poly& r) noexcept {
  kVectorArithmetic ? inverse_ntt_tomont_avx2(r) : inverse_ntt_tomont_scalar(r);
}

// r += a o b in the transform domain (Algorithms 11 and 12), scaled by 2^-16.
void basemul_acc(Poly& r, const Poly& a, const Poly& b) noexcept {
  // Each group of four coefficients holds two pairs a0 + a1 X, multiplied modulo X^2 - zeta for
  // the first pair and X^2 + zeta for the second.
  for (int i = 0; i < kN / 4; ++i) {
    const std::int16_t zeta = kZetas[64 + i];
    for (int half = 0; half < 2; ++half) {
      const int o = 4 * i + 2 * half;
      const std::int16_t z = half == 0 ? zeta : static_cast<std::int16_t>(-zeta);
      // The term with three factors passes through one more reduction, but z carries 2^16, so both
      // terms end with the same 2^-16 and can be added.
      const std::int16_t c0 = static_cast<std::int16_t>(
          fqmul(fqmul(a[o + 1], b[o + 1]), z) + fqmul(a[o], b[o]));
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
  // One product adds less than 2q to a coefficient, so three stay below 6q = 19974 and a single
  // reduction at the end is enough.
  for (int j = 0; j < kK; ++j) basemul_acc(r, a[j], b[j]);
  for (auto& c : r) c = barrett_reduce(c);
}

// The factor of each coefficient pair's product, at the pair's even position.
constexpr std::array<std::int16_t, kN> make_pair_zetas() {
  std::array<std::int16_t, kN> z{};
  for (int i = 0; i < kN / 4; ++i) {
    // Odd positions stay zero; inner_product_avx2 discards those lanes of the zeta product.
    z[4 * i] = kZetas[64 + i];
    z[4 * i + 2] = static_cast<std::int16_t>(-kZetas[64 + i]);
  }
  return z;
}
constexpr auto kPairZetas = make_pair_zetas();

// Swaps the two coefficients of every pair.
__attribute__((target("avx2"))) inline __m256i swap_pairs(__m256i v) noexcept {
  return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(v, 0xB1), 0xB1);
}

__attribute__((target("avx2"))) void inner_product_avx2(Poly& r, const PolyVec& a,
                                                        const PolyVec& b) noexcept {
  for (int n = 0; n < kN; n += 16) {
    const __m256i zeta = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&kPairZetas[n]));
    __m256i acc = _mm256_setzero_si256();
    for (int j = 0; j < kK; ++j) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&a[j][n]));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&b[j][n]));
      const __m256i same = fqmul_x16(x, y);               // a0 b0, a1 b1
      const __m256i cross = fqmul_x16(x, swap_pairs(y));  // a0 b1, a1 b0
      // Swapping puts a1 b1 in the even lane, where it is multiplied by zeta and added to a0 b0.
      // The odd lanes of c0 and the even lanes of c1 hold nothing useful, and the 0xAA blend drops
      // them.
      const __m256i c0 = _mm256_add_epi16(fqmul_x16(swap_pairs(same), zeta), same);
      const __m256i c1 = _mm256_add_epi16(cross, swap_pairs(cross));
      acc = _mm256_add_epi16(acc, _mm256_blend_epi16(c0, c1, 0xAA));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(&r[n]), barrett_x16(acc));
  }
}

void inner_product(Poly& r, const PolyVec& a, const PolyVec& b) noexcept {
  kVectorArithmetic ? inner_product_avx2(r, a, b) : inner_product_scalar(r, a, b);
}

// ByteEncode_12 of a polynomial with coefficients in [0, q).
void encode12(std::uint8_t* out, const Poly& a) noexcept {
  for (int i = 0; i < kN / 2; ++i) {
    const auto a0 = static_cast<std::uint16_t>(a[2 * i]);
    const auto a1 = static_cast<std::uint16_t>(a[2 * i + 1]);
    // 0xABC and 0x123 become the bytes BC 3A 12. A negative a0 would spill its sign bits into a1,
    // so callers make coefficients canonical first.
    out[3 * i] = static_cast<std::uint8_t>(a0);
    out[3 * i + 1] = static_cast<std::uint8_t>((a0 >> 8) | (a1 << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(a1 >> 4);
  }
}

// ByteDecode_12: twelve-bit values, not reduced (a key that fails the modulus check decodes to
// values up to 4095).
void decode12(Poly& a, const std::uint8_t* in) noexcept {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint16_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
    a[2 * i] = static_cast<std::int16_t>((b0 | (b1 << 8)) & 0xFFF);
    a[2 * i + 1] = static_cast<std::int16_t>((b1 >> 4) | (b2 << 4));
  }
}

// Compress_d(x) = round(2^d x / q) mod 2^d for x in [0, q), by multiplication instead of a
// division instruction (whose timing may depend on its operands).
template <int D>
inline std::uint16_t compress(std::int16_t x) noexcept {
  constexpr std::uint64_t kMagic = 330282857;  // ceil(2^40 / q); exact for numerators < 2^23
  // Adding q / 2 rounds to nearest. For D = 1, 832 gives 3328 / q = 0, 833 gives 3330 / q = 1, and
  // 2497 gives 6658 / q = 2, which the mask folds to 0; only 833 to 2496 read as 1. A negative x
  // would be taken as a large unsigned value.
  const std::uint64_t n = (static_cast<std::uint64_t>(static_cast<std::uint16_t>(x)) << D) + kQ / 2;
  return static_cast<std::uint16_t>(((n * kMagic) >> 40) & ((1u << D) - 1));
}

// Decompress_d(y) = round(q y / 2^d).
template <int D>
inline std::int16_t decompress(std::uint16_t y) noexcept {
  // With D = 4, 1 becomes 3337 >> 4 = 208. The largest input for D = 10, 1023, gives 3326, so the
  // result is below q as ntt requires.
  return static_cast<std::int16_t>((static_cast<std::uint32_t>(y) * kQ + (1u << (D - 1))) >> D);
}

// ByteEncode_d and ByteDecode_d for d < 12: little-endian bit packing.
template <int D>
void pack(std::uint8_t* out, const std::uint16_t* in, int count) noexcept {
  std::uint64_t acc = 0;
  int bits = 0;
  for (int i = 0; i < count; ++i) {
    // Inputs are not masked, so each must be below 2^D or it would disturb the next value. The
    // counts used here end on a byte boundary (768 values of 10 bits are 960 bytes); leftover bits
    // would not be written.
    acc |= static_cast<std::uint64_t>(in[i]) << bits;
    bits += D;
    while (bits >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

template <int D>
void unpack(std::uint16_t* out, const std::uint8_t* in, int count) noexcept {
  std::uint64_t acc = 0;
  int bits = 0;
  for (int i = 0; i < count; ++i) {
    // A byte is fetched only while fewer than D bits are waiting, so nothing is read past the
    // packed data: the first 10-bit value takes two bytes and leaves six bits for the second.
    while (bits < D) {
      acc |= static_cast<std::uint64_t>(*in++) << bits;
      bits += 8;
    }
    out[i] = static_cast<std::uint16_t>(acc & ((1u << D) - 1));
    acc >>= D;
    bits -= D;
  }
}

// SampleNTT (Algorithm 7) over a stream of SHAKE128 output; returns the count filled so far.
int rej_uniform(Poly& a, int filled, const std::uint8_t* buf, std::size_t len) noexcept {
  for (std::size_t pos = 0; pos + 3 <= len && filled < kN; pos += 3) {
    const std::uint16_t d1 = static_cast<std::uint16_t>((buf[pos] | (buf[pos + 1] << 8)) & 0xFFF);
    const std::uint16_t d2 = static_cast<std::uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    // Candidates from 3329 to 4095 are dropped, because reducing them would favour small residues.
    // The count is tested again for d2 since d1 may have just filled the last slot.
    if (d1 < kQ) a[filled++] = static_cast<std::int16_t>(d1);
    if (d2 < kQ && filled < kN) a[filled++] = static_cast<std::int16_t>(d2);
  }
  return filled;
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
    // The sponge takes four inputs, but the last batch holds only entry 8. The spare lanes repeat
    // its seed and their output is not read.
    for (int l = 0; l < 4; ++l) {
      const int e = base + std::min(l, lanes - 1);
      const int i = e / kK, j = e % kK;
      std::copy(rho.begin(), rho.end(), seed[l].begin());
      // Entry (0, 1) appends the bytes 1, 0 to rho, or 0, 1 for the transpose, so encryption gets
      // the transposed matrix directly with no reordering.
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
    // Rarely a lane needs more output: continue that lane's stream one block at a time.
    for (int l = 0; l < lanes; ++l) {
      if (filled[l] == kN) continue;
      const int e = base + l;
      Poly& p = a[e / kK][e % kK];
      while (filled[l] < kN) {
        std::uint8_t more[4][kShake128Rate];
        xof.squeeze_blocks(more, 1);
        filled[l] = rej_uniform(p, filled[l], more[l], sizeof more[l]);
      }
    }
  }
}

// SamplePolyCBD_2 (Algorithm 8) of 128 bytes.
void cbd2(Poly& r, const std::uint8_t* buf) noexcept {
  for (int i = 0; i < kN / 8; ++i) {
    std::uint32_t t;
    std::memcpy(&t, buf + 4 * i, 4);
    // Adding even and odd bits in place gives a two-bit count for each pair of bits. Each nibble
    // yields its low count minus its high one: 0011 gives 2 - 0 = 2 and 1000 gives 0 - 1 = -1, so
    // results lie in [-2, 2].
    std::uint32_t d = t & 0x55555555u;
    d += (t >> 1) & 0x55555555u;
    for (int j = 0; j < 8; ++j) {
      const auto a = static_cast<std::int16_t>((d >> (4 * j)) & 3);
      const auto b = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
      r[8 * i + j] = static_cast<std::int16_t>(a - b);
    }
  }
}

// Noise polynomials: out[i] = CBD_2(PRF(seed, first_nonce + i)) for `count` (at most 4) outputs,
// computed together through the four-way sponge.
void sample_noise(Poly* out, int count, std::span<const std::uint8_t, 32> seed,
                  std::uint8_t first_nonce) noexcept {
  std::array<std::uint8_t, 33> in[4];
  std::span<const std::uint8_t> inputs[4];
  for (int l = 0; l < 4; ++l) {
    std::copy(seed.begin(), seed.end(), in[l].begin());
    // All four lanes are computed whatever count is: first_nonce 4 with count 3 runs nonces 4 to 7
    // and drops the last. Under one seed each polynomial needs its own nonce, or two of them would
    // be equal.
    in[l][32] = static_cast<std::uint8_t>(first_nonce + l);
    inputs[l] = in[l];
  }
  std::uint8_t buf[4][kShake256Rate];
  static_assert(kCbdBytes <= kShake256Rate);
  KeccakX4 prf(kShake256Rate, 0x1F);
  prf.absorb_once(inputs);
  prf.squeeze_blocks(buf, 1);
  for (int l = 0; l < count; ++l) cbd2(out[l], buf[l]);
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

// K-PKE.Encrypt(ek, m, r) (Algorithm 14).
void pke_encrypt(EncapsulationKey ek, std::span<const std::uint8_t, 32> m,
                 std::span<const std::uint8_t, 32> r, std::span<std::uint8_t, kCiphertextLen> c) {
  PolyVec t_hat;
  for (int i = 0; i < kK; ++i) decode12(t_hat[i], ek.data() + i * kPolyBytes);
  std::array<PolyVec, kK> at;
  expand_matrix(at, ek.subspan<kVecBytes, 32>(), /*transposed=*/true);

  struct Secrets {
    Poly noise[8];  // y[0..2], e1[0..2], e2 (PRF nonces 0 to 6), one spare lane
    Poly mu;
    PolyVec y;
    PolyVec u;
    Poly v;
    std::uint16_t packed[kK * kN];
  };
  // Values derived from the message or the randomness sit in one struct so that a single guard
  // covers them; the matrix and t_hat come from the public key and stay outside.
  Secrets s;
  ScopedWipe wipe_s(s);
  sample_noise(s.noise, 4, r, 0);
  sample_noise(s.noise + 4, 3, r, 4);
  for (int i = 0; i < kK; ++i) s.y[i] = s.noise[i];
  const Poly* e1 = s.noise + kK;
  const Poly& e2 = s.noise[2 * kK];

  // Only y is transformed. The noise e1 and e2 and the message term are added after the inverse
  // transform, in the ordinary domain.
  for (auto& p : s.y) ntt(p);
  for (int i = 0; i < kK; ++i) {
    // The product's 2^-16 and the inverse transform's 2^16 cancel, so the noise can be added
    // without scaling.
    inner_product(s.u[i], at[i], s.y);
    inverse_ntt_tomont(s.u[i]);
    for (int n = 0; n < kN; ++n) {
      s.u[i][n] = to_canonical(static_cast<std::int16_t>(s.u[i][n] + e1[i][n]));
    }
  }
  for (int n = 0; n < kN; ++n) {
    const int bit = (m[n / 8] >> (n % 8)) & 1;
    // -bit is all ones for a 1, so the bit becomes 1665 or 0 without a branch on the message.
    s.mu[n] = static_cast<std::int16_t>(-bit & ((kQ + 1) / 2));
  }
  inner_product(s.v, t_hat, s.y);
  inverse_ntt_tomont(s.v);
  for (int n = 0; n < kN; ++n) {
    s.v[n] = to_canonical(
        static_cast<std::int16_t>(s.v[n] + e2[n] + s.mu[n]));
  }
  for (int i = 0; i < kK; ++i) {
    for (int n = 0; n < kN; ++n) s.packed[i * kN + n] = compress<kDu>(s.u[i][n]);
  }
  pack<kDu>(c.data(), s.packed, kK * kN);
  // The buffer can be reused because u has already been packed into the first 960 bytes of c; v
  // fills the 128 after them.
  for (int n = 0; n < kN; ++n) s.packed[n] = compress<kDv>(s.v[n]);
  pack<kDv>(c.data() + kUBytes, s.packed, kN);
}

// K-PKE.Decrypt(dk_pke, c) (Algorithm 15).
void pke_decrypt(std::span<const std::uint8_t, kVecBytes> dk_pke, Ciphertext c,
                 std::span<std::uint8_t, 32> m) noexcept {
  struct Secrets {
    PolyVec s_hat;
    Poly w;
    std::uint16_t bits[kN];
  };
  Secrets s;
  ScopedWipe wipe_s(s);
  // u, v and packed depend only on the ciphertext, so they are kept out of the wiped struct.
  PolyVec u;
  std::uint16_t packed[kK * kN];
  unpack<kDu>(packed, c.data(), kK * kN);
  for (int i = 0; i < kK; ++i) {
    for (int n = 0; n < kN; ++n) u[i][n] = decompress<kDu>(packed[i * kN + n]);
    ntt(u[i]);
  }
  Poly v;
  unpack<kDv>(packed, c.data() + kUBytes, kN);
  for (int n = 0; n < kN; ++n) v[n] = decompress<kDv>(packed[n]);

  for (int i = 0; i < kK; ++i) decode12(s.s_hat[i], dk_pke.data() + i * kPolyBytes);
  inner_product(s.w, s.s_hat, u);
  inverse_ntt_tomont(s.w);
  for (int n = 0; n < kN; ++n) {
    // v - w leaves 0 or 1665 plus small noise, and compress<1> picks the nearer one, so the bit
    // survives noise of up to 831 either way.
    s.bits[n] = compress<1>(to_canonical(static_cast<std::int16_t>(v[n] - s.w[n])));
  }
  pack<1>(m.data(), s.bits, kN);
}

}  // namespace

void keygen_internal(std::span<const std::uint8_t, 32> d, std::span<const std::uint8_t, 32> z,
                     std::span<std::uint8_t, kEncapsulationKeyLen> ek,
                     std::span<std::uint8_t, kDecapsulationKeyLen> dk) noexcept {
  // (rho, sigma) = G(d || k)
  struct Secrets {
    std::array<std::uint8_t, 64> rho_sigma;
    Poly noise[4];
    Poly more[4];
    PolyVec s_hat;
    PolyVec e_hat;
    Poly t;
  };
  Secrets s;
  ScopedWipe wipe_s(s);
  // The module rank is hashed after d, so the same d gives unrelated keys under another parameter
  // set.
  const std::uint8_t k_byte = kK;
  hash_g(d, std::span(&k_byte, 1), s.rho_sigma);
  const auto rho = std::span<const std::uint8_t, 64>(s.rho_sigma).first<32>();
  const auto sigma = std::span<const std::uint8_t, 64>(s.rho_sigma).last<32>();
  // rho is published in the encapsulation key.
  ct::declassify(rho.data(), rho.size());

  sample_noise(s.noise, 4, sigma, 0);
  sample_noise(s.more, 2, sigma, 4);
  // Nonces 0 to 2 make the secret s and 3 to 5 the error e, which is why e is gathered from both
  // calls.
  for (int i = 0; i < kK; ++i) s.s_hat[i] = s.noise[i];
  s.e_hat[0] = s.noise[3];
  s.e_hat[1] = s.more[0];
  s.e_hat[2] = s.more[1];
  for (auto& p : s.s_hat) ntt(p);
  for (auto& p : s.e_hat) ntt(p);

  std::array<PolyVec, kK> a;
  expand_matrix(a, rho, /*transposed=*/false);
  for (int i = 0; i < kK; ++i) {
    // t remains in the transform domain, so no inverse transform is there to cancel the 2^-16 of
    // the products.
    inner_product(s.t, a[i], s.s_hat);
    for (int n = 0; n < kN; ++n) {
      // The products carry 2^-16; multiplying by 2^32 mod q in Montgomery form restores them.
      const std::int16_t t = fqmul(s.t[n], 1353);
      s.t[n] = to_canonical(static_cast<std::int16_t>(t + s.e_hat[i][n]));
    }
    encode12(ek.data() + i * kPolyBytes, s.t);
  }
  std::copy(rho.begin(), rho.end(), ek.begin() + kVecBytes);

  // dk = dk_pke || ek || H(ek) || z
  for (int i = 0; i < kK; ++i) {
    // ntt leaves centred values that may be negative, while encode12 needs them in [0, q).
    for (auto& c : s.s_hat[i]) c = to_canonical(c);
    encode12(dk.data() + i * kPolyBytes, s.s_hat[i]);
  }
  std::copy(ek.begin(), ek.end(), dk.begin() + kVecBytes);
  // The hash covers the whole of ek, so it is taken once t and rho are both in place.
  // decaps_internal uses this stored copy and does not compute it again.
  const auto h = sha3_256(ek);
  std::copy(h.begin(), h.end(), dk.begin() + kVecBytes + kEncapsulationKeyLen);
  std::copy(z.begin(), z.end(), dk.begin() + kVecBytes + kEncapsulationKeyLen + 32);
}

// Checks that all 768 encoded coefficients are below q. The 32 bytes of rho have no range to
// check.
bool encapsulation_key_valid(EncapsulationKey ek) noexcept {
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < kVecBytes; i += 3) {
    const std::uint32_t b0 = ek[i], b1 = ek[i + 1], b2 = ek[i + 2];
    const std::uint32_t a0 = (b0 | (b1 << 8)) & 0xFFF;
    const std::uint32_t a1 = (b1 >> 4) | (b2 << 4);
    // (q - 1 - a) is negative exactly when a >= q.
    bad |= (static_cast<std::uint32_t>(kQ - 1) - a0) | (static_cast<std::uint32_t>(kQ - 1) - a1);
  }
  // A coefficient of 3329 makes the unsigned difference wrap to 0xFFFFFFFF and sets bit 31, while
  // a valid one leaves at most 3328. OR-ing the differences keeps that bit without an early exit.
  return (bad >> 31) == 0;
}

// Tests only that the stored hash matches the embedded ek; the secret vector and z are not
// examined.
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
  // The encryption randomness is derived from m and the key hash, which is what lets
  // decaps_internal repeat the encryption and get the same bytes for an honest ciphertext.
  pke_encrypt(ek, m, std::span<const std::uint8_t, 64>(kr).last<32>(), c);
  std::copy(kr.begin(), kr.begin() + 32, shared_secret.begin());
}

// Returns no status: a ciphertext that fails the comparison yields K_bar, which depends on z and
// c, so the caller sees an ordinary-looking secret that will not match the sender's.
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

  // K_bar and the second encryption are computed in either case, and the whole ciphertext is
  // compared, so the work done does not reveal the outcome.
  const std::uint32_t differ = ct::differ_mask(c.data(), s.c2.data(), kCiphertextLen);
  std::copy(s.kr.begin(), s.kr.begin() + 32, shared_secret.begin());
  ct::select_into(shared_secret.data(), s.k_bar.data(), 32, differ);
}

}  // namespace vantrel::crypto::mlkem768
