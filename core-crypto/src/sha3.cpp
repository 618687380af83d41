/*
 * Implements the SHA-3 and SHAKE functions on a Keccak sponge. Input is XORed into the first rate_
 * bytes of the state, with a permutation after each full block; the first squeeze adds the
 * padding, and output is then read from the same bytes. pos_ is the offset in the current block in
 * both phases, and only reset() leads from squeezing back to absorbing.
 */
#include "vantrel/crypto/sha3.hpp"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "keccak_permute.hpp"

namespace vantrel::crypto {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the sponge reads and writes lanes as little-endian words");

// The state bytes, lane i at offset 8 i, in the little-endian order FIPS 202 uses.
inline std::uint8_t* state_bytes(std::array<std::uint64_t, 25>& s) noexcept {
  return reinterpret_cast<std::uint8_t*>(s.data());
}

}  // namespace

void keccak_f1600(std::array<std::uint64_t, 25>& state) noexcept {
  detail::keccak_permute(state.data());
}

KeccakSponge::KeccakSponge(std::size_t rate, std::uint8_t pad) noexcept : rate_(rate), pad_(pad) {}

KeccakSponge::~KeccakSponge() { sodium_memzero(state_.data(), sizeof(state_)); }

// The rate and padding byte stay, so the sponge can be used again for the same function.
void KeccakSponge::reset() noexcept {
  sodium_memzero(state_.data(), sizeof(state_));
  pos_ = 0;
  squeezing_ = false;
}

void KeccakSponge::absorb(std::span<const std::uint8_t> in) noexcept {
  if (squeezing_) return;  // documented: absorbing after squeezing has begun is ignored
  std::uint8_t* bytes = state_bytes(state_);
  std::size_t off = 0;
  const std::size_t n = in.size();
  // Fill a partly absorbed block first.
  if (pos_ != 0) {
    while (off < n && pos_ < rate_) bytes[pos_++] ^= in[off++];
    // With a rate of 136 and pos_ at 100, 20 bytes stop here at 120, while 40 bytes fill the block
    // with 36 and leave 4 for the code below.
    if (pos_ < rate_) return;
    keccak_f1600(state_);
    pos_ = 0;
  }
  // Whole blocks, a lane at a time.
  const std::size_t lanes = rate_ / 8;
  // pos_ is 0 here, so blocks line up with the state. The rate must be a multiple of 8 for the
  // lanes to cover it: 136 bytes are 17 lanes.
  while (n - off >= rate_) {
    for (std::size_t i = 0; i < lanes; ++i) {
      std::uint64_t w;
      // memcpy because the input may have any alignment.
      std::memcpy(&w, in.data() + off + 8 * i, 8);
      state_[i] ^= w;
    }
    keccak_f1600(state_);
    off += rate_;
  }
  while (off < n) bytes[pos_++] ^= in[off++];
}

void KeccakSponge::finalize() noexcept {
  std::uint8_t* bytes = state_bytes(state_);
  // absorb permutes each block once it is full, so pos_ is below rate_ here. At rate_ - 1 both
  // XORs hit the same byte and combine.
  bytes[pos_] ^= pad_;
  bytes[rate_ - 1] ^= 0x80;
  keccak_f1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<std::uint8_t> out) noexcept {
  if (!squeezing_) finalize();
  const std::uint8_t* bytes = state_bytes(state_);
  std::size_t off = 0;
  const std::size_t n = out.size();
  while (off < n) {
    // The next block is made only when more output is wanted, and pos_ outlasts the call, so two
    // 16-byte squeezes give the same bytes as one of 32.
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
    const std::size_t take = std::min(rate_ - pos_, n - off);
    std::memcpy(out.data() + off, bytes + pos_, take);
    pos_ += take;
    off += take;
  }
}

std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> in) noexcept {
  Sha3_256 s;
  s.absorb(in);
  std::array<std::uint8_t, 32> out;
  s.squeeze(out);
  return out;
}

std::array<std::uint8_t, 64> sha3_512(std::span<const std::uint8_t> in) noexcept {
  Sha3_512 s;
  s.absorb(in);
  std::array<std::uint8_t, 64> out;
  s.squeeze(out);
  return out;
}

void shake128(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept {
  Shake128 s;
  s.absorb(in);
  s.squeeze(out);
}

void shake256(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept {
  Shake256 s;
  s.absorb(in);
  s.squeeze(out);
}

}  // namespace vantrel::crypto
