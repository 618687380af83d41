#pragma once
// The 24 rounds of Keccak-f[1600], written once over a lane type and its operations: plain
// 64-bit words for one state, or vectors of 64-bit lanes for several states side by side.
// The operations come from a small policy so that each instruction set can give its best form of
// a rotation or of the three-input steps (AVX-512 does each of them in one instruction). Two
// schedules: keccak_permute keeps the 25 lanes in locals for the compiler to hold in registers;
// keccak_permute_streamed works through memory a row at a time, for lanes too wide or too many
// for the registers.

#include <array>
#include <cstdint>
#include <cstring>

namespace vantrel::crypto::detail {

inline constexpr std::array<std::uint64_t, 24> kKeccakRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// The operations on plain words or on GCC vectors of words.
template <class T>
struct PlainLaneOps {
  template <int N>
  [[gnu::always_inline]] static T rol(T x) noexcept {
    if constexpr (N == 0) {
      return x;
    } else {
      return (x << N) | (x >> (64 - N));
    }
  }
  [[gnu::always_inline]] static T xor5(T a, T b, T c, T d, T e) noexcept {
    return a ^ b ^ c ^ d ^ e;
  }
  // theta's column effect: c_left ^ rol(c_right, 1).
  [[gnu::always_inline]] static T theta_d(T left, T right) noexcept { return left ^ rol<1>(right); }
  [[gnu::always_inline]] static T x(T a, T b) noexcept { return a ^ b; }
  // chi: a ^ (~b & c).
  [[gnu::always_inline]] static T chi(T a, T b, T c) noexcept { return a ^ (~b & c); }
  // chi with the round constant folded in (iota).
  [[gnu::always_inline]] static T chi_iota(T a, T b, T c, std::uint64_t rc) noexcept {
    return a ^ (~b & c) ^ rc;
  }
};

template <class T, class Ops = PlainLaneOps<T>>
[[gnu::always_inline]] inline void keccak_permute(T* state) noexcept {
  T a00 = state[0], a01 = state[1], a02 = state[2], a03 = state[3], a04 = state[4];
  T a05 = state[5], a06 = state[6], a07 = state[7], a08 = state[8], a09 = state[9];
  T a10 = state[10], a11 = state[11], a12 = state[12], a13 = state[13], a14 = state[14];
  T a15 = state[15], a16 = state[16], a17 = state[17], a18 = state[18], a19 = state[19];
  T a20 = state[20], a21 = state[21], a22 = state[22], a23 = state[23], a24 = state[24];

  // Four rounds per loop pass let the compiler keep lanes in place across rounds instead of
  // copying them back to the registers the next pass starts from; more only grows the code.
#pragma GCC unroll 4
  for (int round = 0; round < 24; ++round) {
    // theta
    const T c0 = Ops::xor5(a00, a05, a10, a15, a20);
    const T c1 = Ops::xor5(a01, a06, a11, a16, a21);
    const T c2 = Ops::xor5(a02, a07, a12, a17, a22);
    const T c3 = Ops::xor5(a03, a08, a13, a18, a23);
    const T c4 = Ops::xor5(a04, a09, a14, a19, a24);
    const T d0 = Ops::theta_d(c4, c1);
    const T d1 = Ops::theta_d(c0, c2);
    const T d2 = Ops::theta_d(c1, c3);
    const T d3 = Ops::theta_d(c2, c4);
    const T d4 = Ops::theta_d(c3, c0);

    // rho and pi
    const T b00 = Ops::x(a00, d0);
    const T b10 = Ops::template rol<1>(Ops::x(a01, d1));
    const T b20 = Ops::template rol<62>(Ops::x(a02, d2));
    const T b05 = Ops::template rol<28>(Ops::x(a03, d3));
    const T b15 = Ops::template rol<27>(Ops::x(a04, d4));
    const T b16 = Ops::template rol<36>(Ops::x(a05, d0));
    const T b01 = Ops::template rol<44>(Ops::x(a06, d1));
    const T b11 = Ops::template rol<6>(Ops::x(a07, d2));
    const T b21 = Ops::template rol<55>(Ops::x(a08, d3));
    const T b06 = Ops::template rol<20>(Ops::x(a09, d4));
    const T b07 = Ops::template rol<3>(Ops::x(a10, d0));
    const T b17 = Ops::template rol<10>(Ops::x(a11, d1));
    const T b02 = Ops::template rol<43>(Ops::x(a12, d2));
    const T b12 = Ops::template rol<25>(Ops::x(a13, d3));
    const T b22 = Ops::template rol<39>(Ops::x(a14, d4));
    const T b23 = Ops::template rol<41>(Ops::x(a15, d0));
    const T b08 = Ops::template rol<45>(Ops::x(a16, d1));
    const T b18 = Ops::template rol<15>(Ops::x(a17, d2));
    const T b03 = Ops::template rol<21>(Ops::x(a18, d3));
    const T b13 = Ops::template rol<8>(Ops::x(a19, d4));
    const T b14 = Ops::template rol<18>(Ops::x(a20, d0));
    const T b24 = Ops::template rol<2>(Ops::x(a21, d1));
    const T b09 = Ops::template rol<61>(Ops::x(a22, d2));
    const T b19 = Ops::template rol<56>(Ops::x(a23, d3));
    const T b04 = Ops::template rol<14>(Ops::x(a24, d4));

    // chi and iota
    a00 = Ops::chi_iota(b00, b01, b02, kKeccakRoundConstants[round]);
    a01 = Ops::chi(b01, b02, b03);
    a02 = Ops::chi(b02, b03, b04);
    a03 = Ops::chi(b03, b04, b00);
    a04 = Ops::chi(b04, b00, b01);
    a05 = Ops::chi(b05, b06, b07);
    a06 = Ops::chi(b06, b07, b08);
    a07 = Ops::chi(b07, b08, b09);
    a08 = Ops::chi(b08, b09, b05);
    a09 = Ops::chi(b09, b05, b06);
    a10 = Ops::chi(b10, b11, b12);
    a11 = Ops::chi(b11, b12, b13);
    a12 = Ops::chi(b12, b13, b14);
    a13 = Ops::chi(b13, b14, b10);
    a14 = Ops::chi(b14, b10, b11);
    a15 = Ops::chi(b15, b16, b17);
    a16 = Ops::chi(b16, b17, b18);
    a17 = Ops::chi(b17, b18, b19);
    a18 = Ops::chi(b18, b19, b15);
    a19 = Ops::chi(b19, b15, b16);
    a20 = Ops::chi(b20, b21, b22);
    a21 = Ops::chi(b21, b22, b23);
    a22 = Ops::chi(b22, b23, b24);
    a23 = Ops::chi(b23, b24, b20);
    a24 = Ops::chi(b24, b20, b21);
  }

  state[0] = a00, state[1] = a01, state[2] = a02, state[3] = a03, state[4] = a04;
  state[5] = a05, state[6] = a06, state[7] = a07, state[8] = a08, state[9] = a09;
  state[10] = a10, state[11] = a11, state[12] = a12, state[13] = a13, state[14] = a14;
  state[15] = a15, state[16] = a16, state[17] = a17, state[18] = a18, state[19] = a19;
  state[20] = a20, state[21] = a21, state[22] = a22, state[23] = a23, state[24] = a24;
}

// The rotation of lane x + 5 y in rho.
constexpr int kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                          25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

// One row of the output of a round: rho and pi bring in five lanes of `src` (each with its
// column's theta term), chi and iota combine them, and the row's lanes are added into the column
// parities of the next round's theta.
template <class T, class Ops, int Y>
[[gnu::always_inline]] inline void streamed_row(const T* src, T* dst, const T (&d)[5],
                                                T (&parity)[5], std::uint64_t rc) noexcept {
  // New lane (X, Y) is old lane ((X + 3 Y) mod 5, X).
  constexpr int x0 = (0 + 3 * Y) % 5, x1 = (1 + 3 * Y) % 5, x2 = (2 + 3 * Y) % 5,
                x3 = (3 + 3 * Y) % 5, x4 = (4 + 3 * Y) % 5;
  constexpr int i0 = x0, i1 = x1 + 5, i2 = x2 + 10, i3 = x3 + 15, i4 = x4 + 20;
  const T b0 = Ops::template rol<kRho[i0]>(Ops::x(src[i0], d[x0]));
  const T b1 = Ops::template rol<kRho[i1]>(Ops::x(src[i1], d[x1]));
  const T b2 = Ops::template rol<kRho[i2]>(Ops::x(src[i2], d[x2]));
  const T b3 = Ops::template rol<kRho[i3]>(Ops::x(src[i3], d[x3]));
  const T b4 = Ops::template rol<kRho[i4]>(Ops::x(src[i4], d[x4]));
  const T o0 = Y == 0 ? Ops::chi_iota(b0, b1, b2, rc) : Ops::chi(b0, b1, b2);
  const T o1 = Ops::chi(b1, b2, b3);
  const T o2 = Ops::chi(b2, b3, b4);
  const T o3 = Ops::chi(b3, b4, b0);
  const T o4 = Ops::chi(b4, b0, b1);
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
template <class T, class Ops = PlainLaneOps<T>>
[[gnu::always_inline]] inline void keccak_permute_streamed(T* state) noexcept {
  T other[25];
  T parity[5];
  for (int x = 0; x < 5; ++x) {
    parity[x] = Ops::xor5(state[x], state[x + 5], state[x + 10], state[x + 15], state[x + 20]);
  }
  for (int round = 0; round < 24; ++round) {
    const T* src = round % 2 == 0 ? state : other;
    T* dst = round % 2 == 0 ? other : state;
    const T d[5] = {Ops::theta_d(parity[4], parity[1]), Ops::theta_d(parity[0], parity[2]),
                    Ops::theta_d(parity[1], parity[3]), Ops::theta_d(parity[2], parity[4]),
                    Ops::theta_d(parity[3], parity[0])};
    const std::uint64_t rc = kKeccakRoundConstants[round];
    streamed_row<T, Ops, 0>(src, dst, d, parity, rc);
    streamed_row<T, Ops, 1>(src, dst, d, parity, rc);
    streamed_row<T, Ops, 2>(src, dst, d, parity, rc);
    streamed_row<T, Ops, 3>(src, dst, d, parity, rc);
    streamed_row<T, Ops, 4>(src, dst, d, parity, rc);
  }
  // The second buffer holds the state one round before the end: clear it, and keep the compiler
  // from dropping the stores.
  std::memset(other, 0, sizeof other);
  __asm__ __volatile__("" : : "r"(other) : "memory");
}

}  // namespace vantrel::crypto::detail
