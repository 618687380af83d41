#include "keccak_x4.hpp"

#include <sodium.h>

#include <cstring>

// The vector helpers are always inlined, so their argument-passing convention never matters.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
#include "keccak_permute.hpp"

namespace vantrel::crypto {
namespace {

typedef std::uint64_t Lanes4 __attribute__((vector_size(32), may_alias));

// One permutation of four interleaved states, in place; cloned for AVX2 and for the baseline
// processor.
__attribute__((target_clones("avx2", "default"))) void permute_x4(std::uint64_t* state) {
  detail::keccak_permute(reinterpret_cast<Lanes4*>(state));
}

}  // namespace

KeccakX4::~KeccakX4() { sodium_memzero(state_.data(), sizeof state_); }

void KeccakX4::absorb_once(const std::span<const std::uint8_t> (&inputs)[4]) noexcept {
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
    permute_x4(state_.data());
    off += rate_;
  }
  const std::size_t rest = len - off;
  for (int l = 0; l < 4; ++l) {
    std::uint8_t block[200] = {};
    std::memcpy(block, inputs[l].data() + off, rest);
    block[rest] ^= pad_;
    block[rate_ - 1] ^= 0x80;
    for (std::size_t i = 0; i < lanes; ++i) {
      std::uint64_t w;
      std::memcpy(&w, block + 8 * i, 8);
      state_[4 * i + l] ^= w;
    }
    sodium_memzero(block, sizeof block);
  }
  permute_x4(state_.data());
  block_ready_ = true;
}

void KeccakX4::squeeze_blocks(std::uint8_t* const (&out)[4], std::size_t blocks) noexcept {
  const std::size_t lanes = rate_ / 8;
  for (std::size_t b = 0; b < blocks; ++b) {
    // The next block is made only when it is asked for.
    if (!block_ready_) permute_x4(state_.data());
    block_ready_ = false;
    for (int l = 0; l < 4; ++l) {
      for (std::size_t i = 0; i < lanes; ++i) {
        std::memcpy(out[l] + b * rate_ + 8 * i, &state_[4 * i + l], 8);
      }
    }
  }
}

}  // namespace vantrel::crypto
