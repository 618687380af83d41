/*
 * Permutes a state of 25 lanes in place: the lanes are copied into locals, each round mixes them
 * through a second set of locals, and the result is stored back at the end. The lane type must
 * support shifts, the bitwise operators and XOR with a 64-bit constant. Absorbing, padding and
 * output are left to the caller.
 */
#pragma once
// The 24 rounds of Keccak-f[1600], written once over a lane type: std::uint64_t for one state,
// or a vector of four 64-bit lanes for four states side by side.

#include <array>
#include <cstdint>

namespace vantrel::crypto::detail {

// Indexed by round number, so the order matters. With a vector lane type the one constant is
// applied to all four states.
inline constexpr std::array<std::uint64_t, 24> kKeccakRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotates left. N must be 1 to 63, since N = 0 would shift by 64, which is undefined; the lane
// that needs no rotation is therefore written without it. Lanes must be unsigned so that the right
// shift brings in zeros. For a 64-bit lane, rol<1>(0x8000000000000001) is 0x2 | 0x1 = 0x3.
template <int N, class T>
[[gnu::always_inline]] inline T rol(T x) noexcept {
  return (x << N) | (x >> (64 - N));
}

template <class T>
[[gnu::always_inline]] inline void keccak_permute(T* state) noexcept {
  // Lane (x, y) is at index x + 5y, so the state must hold 25 lanes.
  T a00 = state[0], a01 = state[1], a02 = state[2], a03 = state[3], a04 = state[4];
  T a05 = state[5], a06 = state[6], a07 = state[7], a08 = state[8], a09 = state[9];
  T a10 = state[10], a11 = state[11], a12 = state[12], a13 = state[13], a14 = state[14];
  T a15 = state[15], a16 = state[16], a17 = state[17], a18 = state[18], a19 = state[19];
  T a20 = state[20], a21 = state[21], a22 = state[22], a23 = state[23], a24 = state[24];

  for (int round = 0; round < 24; ++round) {
    // theta
    const T c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
    const T c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
    const T c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
    const T c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
    const T c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    // Each column takes the parity of the column before it and the rotated parity of the one
    // after, with indices wrapping modulo 5.
    const T d0 = c4 ^ rol<1>(c1);
    const T d1 = c0 ^ rol<1>(c2);
    const T d2 = c1 ^ rol<1>(c3);
    const T d3 = c2 ^ rol<1>(c4);
    const T d4 = c3 ^ rol<1>(c0);

    // rho and pi
    const T b00 = a00 ^ d0;
    // Lane (x, y) moves to (y, 2x + 3y mod 5): index 1 is (1, 0) and goes to (0, 2), which is
    // index 10.
    const T b10 = rol<1>(a01 ^ d1);
    const T b20 = rol<62>(a02 ^ d2);
    const T b05 = rol<28>(a03 ^ d3);
    const T b15 = rol<27>(a04 ^ d4);
    const T b16 = rol<36>(a05 ^ d0);
    const T b01 = rol<44>(a06 ^ d1);
    const T b11 = rol<6>(a07 ^ d2);
    const T b21 = rol<55>(a08 ^ d3);
    const T b06 = rol<20>(a09 ^ d4);
    const T b07 = rol<3>(a10 ^ d0);
    const T b17 = rol<10>(a11 ^ d1);
    const T b02 = rol<43>(a12 ^ d2);
    const T b12 = rol<25>(a13 ^ d3);
    const T b22 = rol<39>(a14 ^ d4);
    const T b23 = rol<41>(a15 ^ d0);
    const T b08 = rol<45>(a16 ^ d1);
    const T b18 = rol<15>(a17 ^ d2);
    const T b03 = rol<21>(a18 ^ d3);
    const T b13 = rol<8>(a19 ^ d4);
    const T b14 = rol<18>(a20 ^ d0);
    const T b24 = rol<2>(a21 ^ d1);
    const T b09 = rol<61>(a22 ^ d2);
    const T b19 = rol<56>(a23 ^ d3);
    const T b04 = rol<14>(a24 ^ d4);

    // chi and iota
    a00 = b00 ^ (~b01 & b02) ^ kKeccakRoundConstants[round];
    // Each group of five reads only b lanes, so overwriting the a lanes in order is harmless. The
    // neighbours wrap within the group, as a03 uses b04 and b00.
    a01 = b01 ^ (~b02 & b03);
    a02 = b02 ^ (~b03 & b04);
    a03 = b03 ^ (~b04 & b00);
    a04 = b04 ^ (~b00 & b01);
    a05 = b05 ^ (~b06 & b07);
    a06 = b06 ^ (~b07 & b08);
    a07 = b07 ^ (~b08 & b09);
    a08 = b08 ^ (~b09 & b05);
    a09 = b09 ^ (~b05 & b06);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);
  }

  state[0] = a00, state[1] = a01, state[2] = a02, state[3] = a03, state[4] = a04;
  state[5] = a05, state[6] = a06, state[7] = a07, state[8] = a08, state[9] = a09;
  state[10] = a10, state[11] = a11, state[12] = a12, state[13] = a13, state[14] = a14;
  state[15] = a15, state[16] = a16, state[17] = a17, state[18] = a18, state[19] = a19;
  state[20] = a20, state[21] = a21, state[22] = a22, state[23] = a23, state[24] = a24;
}

}  // namespace vantrel::crypto::detail
