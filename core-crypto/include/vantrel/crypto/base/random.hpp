#pragma once
// The one source of randomness: the operating system's cryptographic generator, read through
// libsodium's randombytes_buf for exactly the requested number of bytes. There is no user-space
// generator and no fallback. Tests may replace the source on their thread (ScopedRandomSource)
// with a deterministic or a failing one.

#include <array>
#include <cstdint>
#include <span>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/base/secret.hpp"

namespace vantrel::crypto {

using Nonce24 = std::array<std::uint8_t, 24>;

// Fills `out` from the random source. On failure `out` is all zeros and the result is Rng.
CryptoResult<void> random_fill(std::span<std::uint8_t> out) noexcept;

CryptoResult<Key32> random_key32() noexcept;
CryptoResult<Nonce24> random_nonce24() noexcept;
CryptoResult<std::array<std::uint8_t, 16>> random_id16() noexcept;

// A replacement random source, for tests.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` completely and returns true, or returns false (the generator is unavailable).
  virtual bool fill(std::span<std::uint8_t> out) noexcept = 0;
};

// Installs `source` for random draws on the calling thread until destroyed (then the previous
// source returns). Other threads keep the system source.
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomSource& source) noexcept;
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  RandomSource* previous_;
};

// Always fails; optionally only after `successes` successful draws.
class FailingRandomSource final : public RandomSource {
 public:
  explicit FailingRandomSource(unsigned successes = 0) noexcept : successes_left_(successes) {}
  bool fill(std::span<std::uint8_t> out) noexcept override;
  unsigned calls() const noexcept { return calls_; }

 private:
  unsigned successes_left_;
  unsigned calls_ = 0;
};

// A reproducible stream (ChaCha20 keyed by a 32-byte seed); each draw continues the stream.
class DeterministicRandomSource final : public RandomSource {
 public:
  explicit DeterministicRandomSource(std::span<const std::uint8_t, 32> seed) noexcept;
  explicit DeterministicRandomSource(std::uint8_t fill_byte = 0) noexcept;
  bool fill(std::span<std::uint8_t> out) noexcept override;

 private:
  Key32 seed_;
  std::uint64_t counter_ = 0;
};

}  // namespace vantrel::crypto
