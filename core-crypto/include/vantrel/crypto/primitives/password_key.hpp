#pragma once
// Argon2id, version 0x13, with a 32-byte output. libsodium's crypto_pwhash serves the usual
// case (a 16-byte salt and one lane); libargon2 every other salt length and lane count. Both
// give the same bytes.

#include <cstdint>
#include <span>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/base/secret.hpp"

namespace vantrel::crypto {

struct PasswordHashParams {
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
};

// The parameters of the app-unlock slots: 256 MiB, 3 passes, one lane.
inline constexpr PasswordHashParams kUnlockSlotParams{262144, 3, 1};
inline constexpr std::size_t kMinPasswordSaltSize = 16;

// PasswordHashParams when the salt is shorter than 16 bytes, Argon2 refuses the parameters or
// the hash fails.
CryptoResult<Key32> derive_password_key(std::span<const std::uint8_t> password,
                                        std::span<const std::uint8_t> salt,
                                        PasswordHashParams params) noexcept;

namespace detail {
// One back end chosen explicitly (libsodium when `use_sodium`, which needs a 16-byte salt and
// one lane), so tests can show both give the same bytes.
CryptoResult<Key32> derive_password_key_with(bool use_sodium,
                                             std::span<const std::uint8_t> password,
                                             std::span<const std::uint8_t> salt,
                                             PasswordHashParams params) noexcept;
// libargon2 with the secret key K and associated data X of RFC 9106 (its known answers use
// them; the system itself never does).
CryptoResult<Key32> argon2id_with_secret(std::span<const std::uint8_t> password,
                                         std::span<const std::uint8_t> salt,
                                         std::span<const std::uint8_t> secret,
                                         std::span<const std::uint8_t> ad,
                                         PasswordHashParams params) noexcept;
}  // namespace detail

}  // namespace vantrel::crypto
