/*
 * Derives proof-of-work challenges under a separate label for each purpose and searches for nonces
 * that solve them. A step hashes the 32-byte challenge followed by the nonce as eight
 * little-endian bytes. pow_step_hash does this in one call and find_pow_nonce in two updates, so
 * both must keep the same layout.
 */
#include "vantrel/crypto/directory/proof_of_work.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include <blake3.h>

namespace vantrel::crypto {

namespace {

// Spares most steps the atomic load. Nonce 0 is polled too, so a flag that is already set stops
// the search before its first hash.
constexpr std::uint64_t kStopPollInterval = 4096;

// Caps the length at 255; a plain cast would turn 256 into 0.
std::array<std::uint8_t, 1> length_byte(ByteView input) noexcept {
  return {static_cast<std::uint8_t>(std::min<std::size_t>(input.size(), 255))};
}

std::array<std::uint8_t, 8> le64(std::uint64_t v) noexcept {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// Challenges are public values: they leave the key type.
Digest32 to_digest(const Key32& k) noexcept {
  Digest32 d;
  std::copy_n(k.data(), d.size(), d.begin());
  return d;
}

}  // namespace

// The length byte marks where the handle ends and the fixed-size key hash begins.
Digest32 register_pow_challenge(ByteView handle, ByteView identity_key) noexcept {
  const auto len = length_byte(handle);
  const Digest32 key_hash = blake3_hash(identity_key);
  const Key32 out = blake3_derive_key_parts("vantrel/v1/register-pow", {len, handle, key_hash});
  return to_digest(out);
}

Digest32 handle_reservation_digest(ByteView identity_key) noexcept {
  const Key32 out = blake3_derive_key("vantrel/v1/handle-reservation", identity_key);
  return to_digest(out);
}

Digest32 handle_reservation_pow_challenge(ByteView handle,
                                          const Digest32& reservation_digest) noexcept {
  const auto len = length_byte(handle);
  const Key32 out = blake3_derive_key_parts("vantrel/v1/handle-reservation-pow",
                                            {len, handle, reservation_digest});
  return to_digest(out);
}

// The bucket is part of the input, so another bucket means a new challenge and new work.
Digest32 handle_check_pow_challenge(ByteView handle, std::uint64_t bucket) noexcept {
  const auto len = length_byte(handle);
  const auto b = le64(bucket);
  const Key32 out = blake3_derive_key_parts("vantrel/v1/handle-check-pow", {len, handle, b});
  return to_digest(out);
}

// Bytes 00 1F give 8 + 3 = 11; a hash of zeros gives 256.
unsigned pow_leading_zero_bits(const Digest32& hash) noexcept {
  unsigned bits = 0;
  for (std::uint8_t b : hash) {
    if (b != 0) return bits + static_cast<unsigned>(std::countl_zero(b));
    bits += 8;
  }
  return bits;
}

Digest32 pow_step_hash(const Digest32& challenge, std::uint64_t nonce) noexcept {
  std::array<std::uint8_t, 40> input{};
  std::copy(challenge.begin(), challenge.end(), input.begin());
  const auto n = le64(nonce);
  std::copy(n.begin(), n.end(), input.begin() + 32);
  return blake3_hash(input);
}

// Counts up from 0 and so returns the smallest nonce that fits, after about 2^difficulty hashes on
// average. Difficulty 0 accepts nonce 0. With a null stop, the search cannot be interrupted.
std::expected<std::uint64_t, PowError> find_pow_nonce(const Digest32& challenge,
                                                      std::uint8_t difficulty,
                                                      const std::atomic<bool>* stop) noexcept {
  if (difficulty > kPowMaxDifficulty) return std::unexpected(PowError::DifficultyTooHigh);
  // The challenge is the same 32-byte prefix of every step: hash it into a state once and
  // finish each step from a copy.
  blake3_hasher prefix;
  blake3_hasher_init(&prefix);
  blake3_hasher_update(&prefix, challenge.data(), challenge.size());
  for (std::uint64_t nonce = 0;; ++nonce) {
    if (stop != nullptr && nonce % kStopPollInterval == 0 && stop->load(std::memory_order_relaxed))
      return std::unexpected(PowError::Stopped);
    blake3_hasher h = prefix;
    const auto n = le64(nonce);
    blake3_hasher_update(&h, n.data(), n.size());
    Digest32 hash;
    blake3_hasher_finalize(&h, hash.data(), hash.size());
    if (pow_leading_zero_bits(hash) >= difficulty) return nonce;
  }
}

}  // namespace vantrel::crypto
