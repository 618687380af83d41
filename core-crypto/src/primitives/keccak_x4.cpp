#include "primitives/keccak_x4.hpp"

#include <sodium.h>

#include <cstring>

// The vector helpers are always inlined, so their argument-passing convention never matters.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
#include "primitives/keccak_impl.hpp"
#include "primitives/keccak_permute.hpp"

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
      const Bytes32 b = reinterpret_cast<Bytes32>(x);
      return reinterpret_cast<Lanes4>(
          __builtin_shufflevector(b, b, 7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 23,
                                  16, 17, 18, 19, 20, 21, 22, 31, 24, 25, 26, 27, 28, 29, 30));
    } else if constexpr (N == 56) {
      const Bytes32 b = reinterpret_cast<Bytes32>(x);
      return reinterpret_cast<Lanes4>(
          __builtin_shufflevector(b, b, 1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 17,
                                  18, 19, 20, 21, 22, 23, 16, 25, 26, 27, 28, 29, 30, 31, 24));
    } else {
      return PlainLaneOps<Lanes4>::rol<N>(x);
    }
  }
};

}  // namespace

// Without AVX2 the compiler splits each vector into two SSE2 halves.
void keccak_f1600_x4_portable(std::uint64_t* state) noexcept {
  keccak_permute_streamed(reinterpret_cast<Lanes4*>(state));
}

__attribute__((target("avx2"))) void keccak_f1600_x4_avx2(std::uint64_t* state) noexcept {
  keccak_permute_streamed<Lanes4, Avx2LaneOps>(reinterpret_cast<Lanes4*>(state));
}

// With AVX-512VL the compiler makes each rotation one vprolq and each chi step (and most pairs
// of parity additions) one vpternlogq. The streamed form beats holding all 25 lanes in the 32
// registers: the compiler then spends more on register copies than the loads and stores cost.
__attribute__((target("avx512f,avx512vl"))) void keccak_f1600_x4_avx512(
    std::uint64_t* state) noexcept {
  keccak_permute_streamed(reinterpret_cast<Lanes4*>(state));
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
    const Lanes4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6);  // l0: i, i+1; l2: i, i+1
    const Lanes4 t1 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);  // l1, l3
    const Lanes4 t2 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6);  // l0, l2 of i+2, i+3
    const Lanes4 t3 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
    const Lanes4 s0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    const Lanes4 s1 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    const Lanes4 s2 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    const Lanes4 s3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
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
