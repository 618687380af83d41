#pragma once
// The forms of the Keccak-f[1600] permutation this build carries, for one state and for four
// side by side. The best form the processor runs is chosen at start (the portable one when
// VANTREL_CRYPTO_SCALAR is set); tests and benchmarks can switch between them. Every form gives
// the same bytes.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vantrel::crypto {

enum class KeccakPath {
  Portable,  // plain 64-bit words; four states as generic vectors (SSE2 at most)
  Avx2,      // BMI1/BMI2 words (andn, rorx); four states in AVX2 registers
  Avx512,    // AVX-512VL rotations and three-input logic, for one state and for four
};

std::string_view keccak_path_name(KeccakPath path) noexcept;
// The forms this processor can run, portable first.
std::vector<KeccakPath> keccak_paths_available();
// The form in use.
KeccakPath keccak_path() noexcept;
// Makes every sponge use `path` from now on. Returns false, changing nothing, when this processor
// cannot run it. Not for use while other threads hash.
bool use_keccak_path(KeccakPath path) noexcept;

// Four Keccak-f[1600] permutations at once, on the four-way form of the path in use. The states
// are interleaved: lane i of state l is at 4 i + l (fastest when the array is 32-byte aligned).
void keccak_f1600_x4(std::array<std::uint64_t, 100>& interleaved) noexcept;

}  // namespace vantrel::crypto
