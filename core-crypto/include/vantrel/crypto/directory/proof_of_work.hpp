#pragma once
// The directory's proofs of work: the challenges of registration, handle reservation and handle
// check, the ten-minute time bucket, and the nonce search. The difficulty is a byte the service
// chooses, so the search refuses difficulties above kPowMaxDifficulty before it starts and stops
// when its caller asks, from any thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::crypto {

inline constexpr std::uint8_t kPowMaxDifficulty = 28;
inline constexpr std::uint64_t kPowBucketSeconds = 600;

enum class PowError : std::uint8_t {
  DifficultyTooHigh = 0,  // above kPowMaxDifficulty; the caller reports server_rejected
  Stopped = 1,            // the caller asked the search to stop
};

Digest32 register_pow_challenge(ByteView handle, ByteView identity_key) noexcept;
Digest32 handle_reservation_digest(ByteView identity_key) noexcept;
Digest32 handle_reservation_pow_challenge(ByteView handle,
                                          const Digest32& reservation_digest) noexcept;
constexpr std::uint64_t pow_time_bucket(std::uint64_t unix_seconds) noexcept {
  return unix_seconds / kPowBucketSeconds;
}
Digest32 handle_check_pow_challenge(ByteView handle, std::uint64_t bucket) noexcept;

// Leading zero bits of a hash, most significant bit of byte 0 first (256 for all zero).
unsigned pow_leading_zero_bits(const Digest32& hash) noexcept;
// The hash of one step: BLAKE3 of the challenge and the nonce as 8 bytes little-endian.
Digest32 pow_step_hash(const Digest32& challenge, std::uint64_t nonce) noexcept;

// The first nonce whose step hash has at least `difficulty` leading zero bits. `stop`, when
// given, is polled every few thousand steps; once it reads true the search ends with Stopped.
std::expected<std::uint64_t, PowError> find_pow_nonce(
    const Digest32& challenge, std::uint8_t difficulty,
    const std::atomic<bool>* stop = nullptr) noexcept;

inline ByteView handle_bytes(std::string_view handle) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(handle.data()), handle.size()};
}

}  // namespace vantrel::crypto
