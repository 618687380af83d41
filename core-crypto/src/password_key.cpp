/*
 * Derives a 32-byte key from a password and salt with Argon2id. derive_password_key picks
 * libsodium when the salt length and lane count fit its interface and libargon2 otherwise, then
 * hands over to derive_password_key_with, which checks the salt, runs the chosen back end and
 * reports each failure as PasswordHashParams.
 */
#include "vantrel/crypto/password_key.hpp"

#include <argon2.h>
#include <sodium.h>

#include "sodium_init.hpp"

namespace vantrel::crypto {
namespace {

constexpr std::size_t kOutput = 32;

// libsodium's Argon2id: exactly 16-byte salts and one lane. Its bounds are those of Argon2
// itself for one lane (at least 8 KiB and one pass), so it refuses what libargon2 would.
bool sodium_argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                     PasswordHashParams p, Key32& out) noexcept {
  detail::ensure_sodium();
  const unsigned long long ops = p.iterations;
  // Widened before multiplying: 4194304 KiB times 1024 is 2^32, which would wrap to 0 in 32 bits.
  // libsodium counts memory in bytes, libargon2 in KiB.
  const std::size_t mem = static_cast<std::size_t>(p.memory_kib) * 1024U;
  if (ops < crypto_pwhash_argon2id_OPSLIMIT_MIN || mem < crypto_pwhash_argon2id_MEMLIMIT_MIN ||
      mem > crypto_pwhash_argon2id_MEMLIMIT_MAX) {
    return false;
  }
  return crypto_pwhash_argon2id(out.data(), kOutput,
                                reinterpret_cast<const char*>(password.data()), password.size(),
                                salt.data(), ops, mem, crypto_pwhash_argon2id_ALG_ARGON2ID13) == 0;
}

bool libargon2_argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                        PasswordHashParams p, Key32& out) noexcept {
  return argon2id_hash_raw(p.iterations, p.memory_kib, p.parallelism, password.data(),
                           password.size(), salt.data(), salt.size(), out.data(),
                           kOutput) == ARGON2_OK;
}

}  // namespace

namespace detail {
// Both back ends, reachable by the tests that compare them.
CryptoResult<Key32> derive_password_key_with(bool use_sodium, std::span<const std::uint8_t> password,
                                             std::span<const std::uint8_t> salt,
                                             PasswordHashParams params) noexcept {
  // Neither the salt's length nor the lane count is passed on to libsodium, so use_sodium may be
  // true only for a 16-byte salt and a parallelism of 1. This check alone enforces just the
  // minimum length.
  if (salt.size() < kMinPasswordSaltSize) return std::unexpected(CryptoError::PasswordHashParams);
  Key32 out;
  const bool ok = use_sodium ? sodium_argon2id(password, salt, params, out)
                             : libargon2_argon2id(password, salt, params, out);
  if (!ok) {
    // A back end may fail after it has touched the buffer, so the key is cleared before the error
    // is returned.
    out.clear();
    return std::unexpected(CryptoError::PasswordHashParams);
  }
  return out;
}
}  // namespace detail

CryptoResult<Key32> derive_password_key(std::span<const std::uint8_t> password,
                                        std::span<const std::uint8_t> salt,
                                        PasswordHashParams params) noexcept {
  // Both back ends compute the same function, so this choice must not change the key: a 16-byte
  // salt with one lane goes to libsodium, while a 32-byte salt or two lanes goes to libargon2.
  const bool sodium_case = salt.size() == crypto_pwhash_argon2id_SALTBYTES && params.parallelism == 1;
  return detail::derive_password_key_with(sodium_case, password, salt, params);
}

}  // namespace vantrel::crypto
