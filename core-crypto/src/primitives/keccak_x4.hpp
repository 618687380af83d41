#pragma once
// Four Keccak sponges run side by side (one AVX2 or AVX-512 permutation when the processor has it,
// see vantrel/crypto/primitives/keccak_paths.hpp), for the many independent SHAKE calls of the
// lattice schemes: matrix expansion and noise sampling. All four inputs of one absorb have the same
// length; output comes in whole rate-sized blocks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel::crypto {

class KeccakX4 {
 public:
  KeccakX4(std::size_t rate, std::uint8_t pad) noexcept : rate_(rate), pad_(pad) {}
  ~KeccakX4();
  KeccakX4(const KeccakX4&) = delete;
  KeccakX4& operator=(const KeccakX4&) = delete;

  // Absorbs one message per lane (all of the same length) and pads.
  void absorb_once(const std::span<const std::uint8_t> (&inputs)[4]) noexcept;
  // Writes `blocks` rate-sized blocks to each lane's buffer.
  void squeeze_blocks(std::uint8_t* const (&out)[4], std::size_t blocks) noexcept;
  template <std::size_t N>
  void squeeze_blocks(std::uint8_t (&out)[4][N], std::size_t blocks) noexcept {
    std::uint8_t* const lanes[4] = {out[0], out[1], out[2], out[3]};
    squeeze_blocks(lanes, blocks);
  }

 private:
  // Lane i of state l is state_[4 i + l].
  alignas(32) std::array<std::uint64_t, 100> state_{};
  std::size_t rate_;
  std::uint8_t pad_;
  bool block_ready_ = false;  // the state holds an output block not yet given out
};

}  // namespace vantrel::crypto
