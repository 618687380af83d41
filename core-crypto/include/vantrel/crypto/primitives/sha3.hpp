#pragma once
// SHA-3 and SHAKE (FIPS 202) on Keccak-f[1600], with incremental absorb and squeeze.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel::crypto {

// A Keccak sponge. `rate` is in bytes (168 SHAKE128, 136 SHAKE256 and SHA3-256, 72 SHA3-512);
// `pad` the domain byte (0x1F for SHAKE, 0x06 for SHA-3). Absorb any number of times, then
// squeeze any number of times. Absorbing after the first squeeze breaks the contract: a debug
// build stops on an assertion, a release build leaves the sponge unchanged (start a new message
// with `reset`). Copying a sponge forks it: both copies continue from the same state.
class KeccakSponge {
 public:
  KeccakSponge(std::size_t rate, std::uint8_t pad) noexcept;
  ~KeccakSponge();  // wipes the state
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;

  void absorb(std::span<const std::uint8_t> in) noexcept;
  void squeeze(std::span<std::uint8_t> out) noexcept;
  void reset() noexcept;

 private:
  void finalize() noexcept;
  std::array<std::uint64_t, 25> state_{};
  std::size_t rate_;
  std::size_t pos_ = 0;  // bytes absorbed into, or squeezed from, the current block
  std::uint8_t pad_;
  bool squeezing_ = false;
};

class Shake128 : public KeccakSponge {
 public:
  Shake128() noexcept : KeccakSponge(168, 0x1F) {}
};
class Shake256 : public KeccakSponge {
 public:
  Shake256() noexcept : KeccakSponge(136, 0x1F) {}
};
// Incremental SHA3-256 and SHA3-512: absorb, then squeeze exactly 32 or 64 bytes.
class Sha3_256 : public KeccakSponge {
 public:
  Sha3_256() noexcept : KeccakSponge(136, 0x06) {}
};
class Sha3_512 : public KeccakSponge {
 public:
  Sha3_512() noexcept : KeccakSponge(72, 0x06) {}
};

inline constexpr std::size_t kShake128Rate = 168;
inline constexpr std::size_t kShake256Rate = 136;

std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> in) noexcept;
std::array<std::uint8_t, 64> sha3_512(std::span<const std::uint8_t> in) noexcept;
void shake128(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept;
void shake256(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept;

// The Keccak-f[1600] permutation, 24 rounds, in place.
void keccak_f1600(std::array<std::uint64_t, 25>& state) noexcept;

}  // namespace vantrel::crypto
