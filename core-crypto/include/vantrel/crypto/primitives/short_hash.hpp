#pragma once
// SipHash-2-4 (libsodium's crypto_shorthash) under a 16-byte key: the hash of tables keyed by
// bytes that peers choose, so that nobody can pick keys that collide without knowing the key.

#include <array>
#include <cstdint>
#include <span>

#include "vantrel/crypto/base/crypto_error.hpp"

namespace vantrel::crypto {

using ShortHashKey = std::array<std::uint8_t, 16>;

// A fresh key from the random source (Rng when it fails).
CryptoResult<ShortHashKey> short_hash_key_random() noexcept;

// The 64-bit SipHash-2-4 of `data` under `key`.
std::uint64_t short_hash(const ShortHashKey& key, std::span<const std::uint8_t> data) noexcept;

}  // namespace vantrel::crypto
