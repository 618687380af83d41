/*
 * Computes a 64-byte BLAKE2b digest in one libsodium call, unkeyed because the key is null with
 * length 0.
 */
#include "vantrel/crypto/primitives/blake2b.hpp"

#include <sodium.h>

#include "base/sodium_init.hpp"

namespace vantrel::crypto {

std::array<std::uint8_t, 64> blake2b_512(std::span<const std::uint8_t> message) noexcept {
  detail::ensure_sodium();
  std::array<std::uint8_t, 64> out{};
  crypto_generichash(out.data(), out.size(), detail::non_null(message), message.size(), nullptr, 0);
  return out;
}

}  // namespace vantrel::crypto
