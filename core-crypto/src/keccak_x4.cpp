#include "keccak_x4.hpp"

#include <sodium.h>

#include <cstring>

// The vector helpers are always inlined, so their argument-passing convention never matters.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
#include "keccak_impl.hpp"
#include "keccak_permute.hpp"

namespace vantrel::crypto {
namespace detail {
namespace {

// Four lanes, one of each state. GCC gives a vector the alias set of its elements, so the state
// words may be read and written through it.
typedef std::uint64_t Lanes4 __attribute__((vector_size(32)));
typedef std::uint8_t Bytes32 __attribute__((vector_size(32)));
typedef std::uint64_t Lanes4u __attribute__((vector_size(32), may_alias, aligned(1)));

// AVX2 has no vector rotation: a rotation by a whole number of bytes is one byte shuffle, the
// others two shifts and an or.
struct Avx2LaneOps : PlainLaneOps<Lanes4> {
  template <int N>
  [[gnu::always_inline]] static Lanes4 rol(Lanes4 x) noexcept {
    if constexpr (N == 8) {
      const Bytes32 m = {7,  0,  1,  2,  3,  4,  5,  6,  15, 8,  9,  10, 11, 12, 13, 14,
                         23, 16, 17, 18, 19, 20, 21, 22, 31, 24, 25, 26, 27, 28, 29, 30};
      return reinterpret_cast<Lanes4>(__builtin_shuffle(reinterpret_cast<Bytes32>(x), m));
    } else if constexpr (N == 56) {
      const Bytes32 m = {1,  2,  3,  4,  5,  6,  7,  0,  9,  10, 11, 12, 13, 14, 15, 8,
                         17, 18, 19, 20, 21, 22, 23, 16, 25, 26, 27, 28, 29, 30, 31, 24};
      return reinterpret_cast<Lanes4>(__builtin_shuffle(reinterpret_cast<Bytes32>(x), m));
    } else {
      return PlainLaneOps<Lanes4>::rol<N>(x);
    }
  }
};

// The rotation of lane x + 5 y in rho.
constexpr int kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                          25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

// One row of the output of a round: rho and pi bring in five lanes of `src` (each with its
// column's theta term), chi and iota combine them, and the row's lanes are added into the column
// parities of the next round's theta.
template <class Ops, int Y>
[[gnu::always_inline]] inline void streamed_row(const Lanes4* src, Lanes4* dst,
                                                const Lanes4 (&d)[5], Lanes4 (&parity)[5],
                                                std::uint64_t rc) noexcept {
  // New lane (X, Y) is old lane ((X + 3 Y) mod 5, X).
  constexpr int x0 = (0 + 3 * Y) % 5, x1 = (1 + 3 * Y) % 5, x2 = (2 + 3 * Y) % 5,
                x3 = (3 + 3 * Y) % 5, x4 = (4 + 3 * Y) % 5;
  constexpr int i0 = x0, i1 = x1 + 5, i2 = x2 + 10, i3 = x3 + 15, i4 = x4 + 20;
  const Lanes4 b0 = Ops::template rol<kRho[i0]>(Ops::x(src[i0], d[x0]));
  const Lanes4 b1 = Ops::template rol<kRho[i1]>(Ops::x(src[i1], d[x1]));
  const Lanes4 b2 = Ops::template rol<kRho[i2]>(Ops::x(src[i2], d[x2]));
  const Lanes4 b3 = Ops::template rol<kRho[i3]>(Ops::x(src[i3], d[x3]));
  const Lanes4 b4 = Ops::template rol<kRho[i4]>(Ops::x(src[i4], d[x4]));
  const Lanes4 o0 = Y == 0 ? Ops::chi_iota(b0, b1, b2, rc) : Ops::chi(b0, b1, b2);
  const Lanes4 o1 = Ops::chi(b1, b2, b3);
  const Lanes4 o2 = Ops::chi(b2, b3, b4);
  const Lanes4 o3 = Ops::chi(b3, b4, b0);
  const Lanes4 o4 = Ops::chi(b4, b0, b1);
  dst[5 * Y] = o0;
  dst[5 * Y + 1] = o1;
  dst[5 * Y + 2] = o2;
  dst[5 * Y + 3] = o3;
  dst[5 * Y + 4] = o4;
  if constexpr (Y == 0) {
    parity[0] = o0, parity[1] = o1, parity[2] = o2, parity[3] = o3, parity[4] = o4;
  } else {
    parity[0] ^= o0, parity[1] ^= o1, parity[2] ^= o2, parity[3] ^= o3, parity[4] ^= o4;
  }
}

// The permutation with the lanes kept in memory, for instruction sets with too few registers
// to hold 25 of them: each round reads one buffer and writes the other a row at a time, and only
// the theta terms and the column parities stay in registers.
template <class Ops>
[[gnu::always_inline]] inline void keccak_permute_streamed(Lanes4* state) noexcept {
  Lanes4 other[25];
  Lanes4 parity[5];
  for (int x = 0; x < 5; ++x) {
    parity[x] = Ops::xor5(state[x], state[x + 5], state[x + 10], state[x + 15], state[x + 20]);
  }
  for (int round = 0; round < 24; ++round) {
    const Lanes4* src = round % 2 == 0 ? state : other;
    Lanes4* dst = round % 2 == 0 ? other : state;
    const Lanes4 d[5] = {Ops::theta_d(parity[4], parity[1]), Ops::theta_d(parity[0], parity[2]),
                         Ops::theta_d(parity[1], parity[3]), Ops::theta_d(parity[2], parity[4]),
                         Ops::theta_d(parity[3], parity[0])};
    const std::uint64_t rc = kKeccakRoundConstants[round];
    streamed_row<Ops, 0>(src, dst, d, parity, rc);
    streamed_row<Ops, 1>(src, dst, d, parity, rc);
    streamed_row<Ops, 2>(src, dst, d, parity, rc);
    streamed_row<Ops, 3>(src, dst, d, parity, rc);
    streamed_row<Ops, 4>(src, dst, d, parity, rc);
  }
  // The second buffer holds the state one round before the end: clear it, and keep the compiler
  // from dropping the stores.
  std::memset(other, 0, sizeof other);
  __asm__ __volatile__("" : : "r"(other) : "memory");
}

}  // namespace

// Without AVX2 the compiler splits each vector into two SSE2 halves.
void keccak_f1600_x4_portable(std::uint64_t* state) noexcept {
  keccak_permute(reinterpret_cast<Lanes4*>(state));
}

__attribute__((target("avx2"))) void keccak_f1600_x4_avx2(std::uint64_t* state) noexcept {
  keccak_permute_streamed<Avx2LaneOps>(reinterpret_cast<Lanes4*>(state));
}

// With AVX-512VL the compiler makes each rotation one vprolq and each chi step (and most pairs
// of parity additions) one vpternlogq. The streamed form beats holding all 25 lanes in the 32
// registers: the compiler then spends more on register copies than the loads and stores cost.
__attribute__((target("avx512f,avx512vl"))) void keccak_f1600_x4_avx512(
    std::uint64_t* state) noexcept {
  keccak_permute_streamed<PlainLaneOps<Lanes4>>(reinterpret_cast<Lanes4*>(state));
}

void extract_x4_portable(const std::uint64_t* state, std::uint8_t* const* out, std::size_t offset,
                         std::size_t lanes) noexcept {
  for (int l = 0; l < 4; ++l) {
    for (std::size_t i = 0; i < lanes; ++i)
      std::memcpy(out[l] + offset + 8 * i, &state[4 * i + l], 8);
  }
}

// Four lanes of the four states at a time: a 4x4 transpose of 64-bit words turns four
// interleaved rows into 32 contiguous bytes of each state.
__attribute__((target("avx2"))) void extract_x4_avx2(const std::uint64_t* state,
                                                     std::uint8_t* const* out, std::size_t offset,
                                                     std::size_t lanes) noexcept {
  const Lanes4* v = reinterpret_cast<const Lanes4*>(state);
  std::size_t i = 0;
  for (; i + 4 <= lanes; i += 4) {
    // v[i + k] = lane i + k of states 0..3.
    const Lanes4 r0 = v[i], r1 = v[i + 1], r2 = v[i + 2], r3 = v[i + 3];
    const Lanes4 t0 = __builtin_shuffle(r0, r1, Lanes4{0, 4, 2, 6});  // l0: i, i+1; l2: i, i+1
    const Lanes4 t1 = __builtin_shuffle(r0, r1, Lanes4{1, 5, 3, 7});  // l1, l3
    const Lanes4 t2 = __builtin_shuffle(r2, r3, Lanes4{0, 4, 2, 6});  // l0, l2 of i+2, i+3
    const Lanes4 t3 = __builtin_shuffle(r2, r3, Lanes4{1, 5, 3, 7});
    const Lanes4 s0 = __builtin_shuffle(t0, t2, Lanes4{0, 1, 4, 5});
    const Lanes4 s1 = __builtin_shuffle(t1, t3, Lanes4{0, 1, 4, 5});
    const Lanes4 s2 = __builtin_shuffle(t0, t2, Lanes4{2, 3, 6, 7});
    const Lanes4 s3 = __builtin_shuffle(t1, t3, Lanes4{2, 3, 6, 7});
    *reinterpret_cast<Lanes4u*>(out[0] + offset + 8 * i) = s0;
    *reinterpret_cast<Lanes4u*>(out[1] + offset + 8 * i) = s1;
    *reinterpret_cast<Lanes4u*>(out[2] + offset + 8 * i) = s2;
    *reinterpret_cast<Lanes4u*>(out[3] + offset + 8 * i) = s3;
  }
  for (; i < lanes; ++i) {
    for (int l = 0; l < 4; ++l) std::memcpy(out[l] + offset + 8 * i, &state[4 * i + l], 8);
  }
}

}  // namespace detail

KeccakX4::~KeccakX4() { sodium_memzero(state_.data(), sizeof state_); }

void KeccakX4::absorb_once(const std::span<const std::uint8_t> (&inputs)[4]) noexcept {
  const detail::KeccakImpl& impl = detail::keccak_impl();
  state_.fill(0);
  const std::size_t len = inputs[0].size();
  const std::size_t lanes = rate_ / 8;
  std::size_t off = 0;
  while (len - off >= rate_) {
    for (int l = 0; l < 4; ++l) {
      for (std::size_t i = 0; i < lanes; ++i) {
        std::uint64_t w;
        std::memcpy(&w, inputs[l].data() + off + 8 * i, 8);
        state_[4 * i + l] ^= w;
      }
    }
    impl.f1600_x4(state_.data());
    off += rate_;
  }
  // The last, partial block: whole words, then the odd bytes and the padding straight into the
  // state words.
  const std::size_t rest = len - off;
  const std::size_t words = rest / 8;
  const std::size_t odd = rest % 8;
  for (int l = 0; l < 4; ++l) {
    const std::uint8_t* in = inputs[l].data() + off;
    for (std::size_t i = 0; i < words; ++i) {
      std::uint64_t w;
      std::memcpy(&w, in + 8 * i, 8);
      state_[4 * i + l] ^= w;
    }
    std::uint64_t w = static_cast<std::uint64_t>(pad_) << (8 * odd);
    for (std::size_t j = 0; j < odd; ++j)
      w |= static_cast<std::uint64_t>(in[8 * words + j]) << (8 * j);
    state_[4 * words + l] ^= w;
    state_[4 * (lanes - 1) + l] ^= 0x8000000000000000ULL;
  }
  impl.f1600_x4(state_.data());
  block_ready_ = true;
}

void KeccakX4::squeeze_blocks(std::uint8_t* const (&out)[4], std::size_t blocks) noexcept {
  const detail::KeccakImpl& impl = detail::keccak_impl();
  const std::size_t lanes = rate_ / 8;
  for (std::size_t b = 0; b < blocks; ++b) {
    // The next block is made only when it is asked for.
    if (!block_ready_) impl.f1600_x4(state_.data());
    block_ready_ = false;
    impl.extract_x4(state_.data(), out, b * rate_, lanes);
  }
}

}  // namespace vantrel::crypto
