#include "vantrel/crypto/primitives/sha3.hpp"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

// The vector helpers are always inlined, so their argument-passing convention never matters.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
#include "primitives/keccak_impl.hpp"
#include "primitives/keccak_permute.hpp"

namespace vantrel::crypto {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the sponge reads and writes lanes as little-endian words");

// The state bytes, lane i at offset 8 i, in the little-endian order FIPS 202 uses.
inline std::uint8_t* state_bytes(std::array<std::uint64_t, 25>& s) noexcept {
  return reinterpret_cast<std::uint8_t*>(s.data());
}

// dst[i] ^= src[i] for n bytes, eight at a time.
inline void xor_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

}  // namespace

namespace detail {

void keccak_f1600_portable(std::uint64_t* state) noexcept { keccak_permute(state); }

// With BMI1 and BMI2 each chi step is an andn and each rotation a rorx, which leaves its source
// intact and saves the copies the two-operand rol needs.
__attribute__((target("bmi,bmi2"))) void keccak_f1600_bmi2(std::uint64_t* state) noexcept {
  keccak_permute(state);
}

// The single state in the vector unit, a lane in the low half of each of 25 xmm registers (of
// the 32 AVX-512 gives): each rotation is one vprolq and each chi step one vpternlogq, where the
// integer unit needs a rorx and an andn and an xor.
typedef std::uint64_t Word2 __attribute__((vector_size(16)));
__attribute__((target("avx512f,avx512vl"))) void keccak_f1600_avx512(
    std::uint64_t* state) noexcept {
  Word2 v[25];
  for (int i = 0; i < 25; ++i) v[i] = Word2{state[i], 0};
  keccak_permute(v);
  // Move the lanes back and clear the copy; the barrier keeps the compiler from dropping the
  // clearing stores.
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) {
    state[i] = v[i][0];
    v[i] = Word2{};
  }
  __asm__ __volatile__("" : : "r"(v) : "memory");
}

}  // namespace detail

void keccak_f1600(std::array<std::uint64_t, 25>& state) noexcept {
  detail::keccak_impl().f1600(state.data());
}

KeccakSponge::KeccakSponge(std::size_t rate, std::uint8_t pad) noexcept : rate_(rate), pad_(pad) {}

KeccakSponge::~KeccakSponge() { sodium_memzero(state_.data(), sizeof(state_)); }

void KeccakSponge::reset() noexcept {
  sodium_memzero(state_.data(), sizeof(state_));
  pos_ = 0;
  squeezing_ = false;
}

void KeccakSponge::absorb(std::span<const std::uint8_t> in) noexcept {
  // The contract: no absorb once squeezing has begun (reset starts a new message). Debug builds
  // stop here; release builds leave the state, and so the output stream, as it was.
  assert(!squeezing_ && "KeccakSponge: absorb after squeeze");
  if (squeezing_) return;
  std::uint8_t* bytes = state_bytes(state_);
  std::size_t off = 0;
  const std::size_t n = in.size();
  // Fill a partly absorbed block first.
  const auto f1600 = detail::keccak_impl().f1600;
  if (pos_ != 0) {
    const std::size_t take = std::min(rate_ - pos_, n);
    xor_into(bytes + pos_, in.data(), take);
    pos_ += take;
    off = take;
    if (pos_ < rate_) return;
    f1600(state_.data());
    pos_ = 0;
  }
  // Whole blocks.
  while (n - off >= rate_) {
    xor_into(bytes, in.data() + off, rate_);
    f1600(state_.data());
    off += rate_;
  }
  xor_into(bytes, in.data() + off, n - off);
  pos_ = n - off;
}

void KeccakSponge::finalize() noexcept {
  std::uint8_t* bytes = state_bytes(state_);
  bytes[pos_] ^= pad_;
  bytes[rate_ - 1] ^= 0x80;
  detail::keccak_impl().f1600(state_.data());
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<std::uint8_t> out) noexcept {
  if (!squeezing_) finalize();
  const std::uint8_t* bytes = state_bytes(state_);
  const auto f1600 = detail::keccak_impl().f1600;
  std::size_t off = 0;
  const std::size_t n = out.size();
  while (off < n) {
    if (pos_ == rate_) {
      f1600(state_.data());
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
