/*
 * Hashes bytes to a 64-bit number with libsodium's keyed crypto_shorthash, under a 16-byte key
 * that can be drawn at random here.
 */
#include "vantrel/crypto/primitives/short_hash.hpp"

#include <sodium.h>

#include <cstring>

#include "base/sodium_init.hpp"
#include "vantrel/crypto/base/random.hpp"

namespace vantrel::crypto {

static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);

CryptoResult<ShortHashKey> short_hash_key_random() noexcept {
  ShortHashKey key{};
  if (auto r = random_fill(key); !r) return std::unexpected(r.error());
  return key;
}

std::uint64_t short_hash(const ShortHashKey& key, std::span<const std::uint8_t> data) noexcept {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, detail::non_null(data), data.size(), key.data());
  std::uint64_t h = 0;
  // The eight bytes are read in host order, so the number depends on the machine's endianness.
  std::memcpy(&h, out, sizeof h);
  return h;
}

}  // namespace vantrel::crypto
