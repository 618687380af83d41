#include "vantrel/crypto/sha3.hpp"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace vantrel::crypto {
namespace {

constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

static_assert(std::endian::native == std::endian::little,
              "the sponge reads and writes lanes as little-endian words");

inline std::uint64_t rol(std::uint64_t x, int n) noexcept { return std::rotl(x, n); }

// The state bytes, lane i at offset 8 i, in the little-endian order FIPS 202 uses.
inline std::uint8_t* state_bytes(std::array<std::uint64_t, 25>& s) noexcept {
  return reinterpret_cast<std::uint8_t*>(s.data());
}

}  // namespace

void keccak_f1600(std::array<std::uint64_t, 25>& state) noexcept {
  std::uint64_t a00 = state[0], a01 = state[1], a02 = state[2], a03 = state[3], a04 = state[4];
  std::uint64_t a05 = state[5], a06 = state[6], a07 = state[7], a08 = state[8], a09 = state[9];
  std::uint64_t a10 = state[10], a11 = state[11], a12 = state[12], a13 = state[13], a14 = state[14];
  std::uint64_t a15 = state[15], a16 = state[16], a17 = state[17], a18 = state[18], a19 = state[19];
  std::uint64_t a20 = state[20], a21 = state[21], a22 = state[22], a23 = state[23], a24 = state[24];

  for (int round = 0; round < 24; ++round) {
    // theta
    const std::uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
    const std::uint64_t c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
    const std::uint64_t c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
    const std::uint64_t c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
    const std::uint64_t c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    const std::uint64_t d0 = c4 ^ rol(c1, 1);
    const std::uint64_t d1 = c0 ^ rol(c2, 1);
    const std::uint64_t d2 = c1 ^ rol(c3, 1);
    const std::uint64_t d3 = c2 ^ rol(c4, 1);
    const std::uint64_t d4 = c3 ^ rol(c0, 1);

    // rho and pi: b[y][2x+3y] = rot(a[x][y] ^ d[x], r[x][y])
    const std::uint64_t b00 = a00 ^ d0;
    const std::uint64_t b10 = rol(a01 ^ d1, 1);
    const std::uint64_t b20 = rol(a02 ^ d2, 62);
    const std::uint64_t b05 = rol(a03 ^ d3, 28);
    const std::uint64_t b15 = rol(a04 ^ d4, 27);
    const std::uint64_t b16 = rol(a05 ^ d0, 36);
    const std::uint64_t b01 = rol(a06 ^ d1, 44);
    const std::uint64_t b11 = rol(a07 ^ d2, 6);
    const std::uint64_t b21 = rol(a08 ^ d3, 55);
    const std::uint64_t b06 = rol(a09 ^ d4, 20);
    const std::uint64_t b07 = rol(a10 ^ d0, 3);
    const std::uint64_t b17 = rol(a11 ^ d1, 10);
    const std::uint64_t b02 = rol(a12 ^ d2, 43);
    const std::uint64_t b12 = rol(a13 ^ d3, 25);
    const std::uint64_t b22 = rol(a14 ^ d4, 39);
    const std::uint64_t b23 = rol(a15 ^ d0, 41);
    const std::uint64_t b08 = rol(a16 ^ d1, 45);
    const std::uint64_t b18 = rol(a17 ^ d2, 15);
    const std::uint64_t b03 = rol(a18 ^ d3, 21);
    const std::uint64_t b13 = rol(a19 ^ d4, 8);
    const std::uint64_t b14 = rol(a20 ^ d0, 18);
    const std::uint64_t b24 = rol(a21 ^ d1, 2);
    const std::uint64_t b09 = rol(a22 ^ d2, 61);
    const std::uint64_t b19 = rol(a23 ^ d3, 56);
    const std::uint64_t b04 = rol(a24 ^ d4, 14);

    // chi and iota
    a00 = b00 ^ (~b01 & b02) ^ kRoundConstants[round];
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

  state = {a00, a01, a02, a03, a04, a05, a06, a07, a08, a09, a10, a11, a12,
           a13, a14, a15, a16, a17, a18, a19, a20, a21, a22, a23, a24};
}

KeccakSponge::KeccakSponge(std::size_t rate, std::uint8_t pad) noexcept : rate_(rate), pad_(pad) {}

KeccakSponge::~KeccakSponge() { sodium_memzero(state_.data(), sizeof(state_)); }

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
    if (pos_ < rate_) return;
    keccak_f1600(state_);
    pos_ = 0;
  }
  // Whole blocks, a lane at a time.
  const std::size_t lanes = rate_ / 8;
  while (n - off >= rate_) {
    for (std::size_t i = 0; i < lanes; ++i) {
      std::uint64_t w;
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
