/*
 * Fills buffers with random bytes from libsodium, or from a source installed for the current
 * thread. The typed helpers go through random_fill, so a ScopedRandomSource redirects them as
 * well, and a failed draw reaches callers as CryptoError::Rng. The two sources defined here make
 * draws fail after a set number of successes or repeat exactly.
 */
#include "vantrel/crypto/base/random.hpp"

#include <sodium.h>

#include "base/sodium_init.hpp"

namespace vantrel::crypto {
namespace {

thread_local RandomSource* t_source = nullptr;

}  // namespace

CryptoResult<void> random_fill(std::span<std::uint8_t> out) noexcept {
  if (out.empty()) return {};
  if (RandomSource* s = t_source) {
    if (!s->fill(out)) {
      // The source may have written to the buffer before failing, so nothing of it is left for the
      // caller.
      wipe(out);
      return std::unexpected(CryptoError::Rng);
    }
    return {};
  }
  detail::ensure_sodium();
  // randombytes_buf reads the kernel generator (getrandom) for exactly out.size() bytes.
  randombytes_buf(out.data(), out.size());
  return {};
}

CryptoResult<Key32> random_key32() noexcept {
  Key32 k;
  if (auto r = random_fill(k.writable()); !r) return std::unexpected(r.error());
  return k;
}

CryptoResult<Nonce24> random_nonce24() noexcept {
  Nonce24 n{};
  if (auto r = random_fill(n); !r) return std::unexpected(r.error());
  return n;
}

CryptoResult<std::array<std::uint8_t, 16>> random_id16() noexcept {
  std::array<std::uint8_t, 16> id{};
  if (auto r = random_fill(id); !r) return std::unexpected(r.error());
  return id;
}

// Scopes nest: each keeps the source it replaced, so they must end in reverse order and on the
// same thread, with the source outliving the scope.
ScopedRandomSource::ScopedRandomSource(RandomSource& source) noexcept : previous_(t_source) {
  t_source = &source;
}
ScopedRandomSource::~ScopedRandomSource() { t_source = previous_; }

bool FailingRandomSource::fill(std::span<std::uint8_t> out) noexcept {
  ++calls_;
  if (out.empty()) return successes_left_ > 0;
  if (successes_left_ > 0) {
    --successes_left_;
    detail::ensure_sodium();
    randombytes_buf(out.data(), out.size());
    return true;
  }
  // A failing generator may leave garbage behind; the caller must not rely on the buffer.
  for (auto& b : out) b = 0xA5;
  return false;
}

DeterministicRandomSource::DeterministicRandomSource(
    std::span<const std::uint8_t, 32> seed) noexcept
    : seed_(seed) {}

DeterministicRandomSource::DeterministicRandomSource(std::uint8_t fill_byte) noexcept {
  for (std::size_t i = 0; i < Key32::size(); ++i) seed_[i] = fill_byte;
}

bool DeterministicRandomSource::fill(std::span<std::uint8_t> out) noexcept {
  if (out.empty()) return true;
  detail::ensure_sodium();
  // Each draw is the ChaCha20 keystream under the seed with the draw counter as nonce.
  std::array<std::uint8_t, crypto_stream_chacha20_ietf_NONCEBYTES> nonce{};
  // The counter fills the first 8 nonce bytes, lowest byte first, and the rest stay zero. Output
  // depends on how draws are split: two of 16 bytes do not equal one of 32.
  for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
  ++counter_;
  crypto_stream_chacha20_ietf(out.data(), out.size(), nonce.data(), seed_.data());
  return true;
}

}  // namespace vantrel::crypto
