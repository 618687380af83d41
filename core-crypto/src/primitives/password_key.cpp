/*
 * Derives a 32-byte key from a password with Argon2id, using one of two libraries. libsodium
 * handles the case it supports, a salt of its fixed size with one lane, and libargon2 handles the
 * rest. Both compute the same version of the function, so the choice does not change the key.
 * Failures are reported as PasswordHashParams, and the output is cleared first once a back end has
 * run.
 */
#include "vantrel/crypto/primitives/password_key.hpp"

#include <argon2.h>
#include <sodium.h>

#include "base/sodium_init.hpp"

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
  const std::size_t mem = static_cast<std::size_t>(p.memory_kib) * 1024U;
  if (ops < crypto_pwhash_argon2id_OPSLIMIT_MIN || mem < crypto_pwhash_argon2id_MEMLIMIT_MIN ||
      mem > crypto_pwhash_argon2id_MEMLIMIT_MAX) {
    return false;
  }
  // The call takes no salt length or lane count. It reads exactly 16 salt bytes and uses one lane,
  // so the caller must have matched both beforehand.
  return crypto_pwhash_argon2id(out.data(), kOutput, reinterpret_cast<const char*>(password.data()),
                                password.size(), salt.data(), ops, mem,
                                crypto_pwhash_argon2id_ALG_ARGON2ID13) == 0;
}

bool libargon2_argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                        std::span<const std::uint8_t> secret, std::span<const std::uint8_t> ad,
                        PasswordHashParams p, Key32& out) noexcept {
  // argon2_ctx takes mutable pointers but, without the clear flags, writes only `out`.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = kOutput;
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = secret.empty() ? nullptr : const_cast<std::uint8_t*>(secret.data());
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = ad.empty() ? nullptr : const_cast<std::uint8_t*>(ad.data());
  ctx.adlen = static_cast<std::uint32_t>(ad.size());
  ctx.t_cost = p.iterations;
  ctx.m_cost = p.memory_kib;
  // The lane count is part of the hash input, so changing it changes the key; the thread count
  // affects only speed.
  ctx.lanes = p.parallelism;
  ctx.threads = p.parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // The lengths above are already narrowed, but nothing reads them until this test passes. Without
  // it a password of 2^32 + 5 bytes would be hashed as its first 5 bytes.
  if (password.size() > 0xFFFFFFFFU || salt.size() > 0xFFFFFFFFU || secret.size() > 0xFFFFFFFFU ||
      ad.size() > 0xFFFFFFFFU) {
    return false;
  }
  return argon2_ctx(&ctx, Argon2_id) == ARGON2_OK;
}

}  // namespace

namespace detail {
// Both back ends, reachable by the tests that compare them.
CryptoResult<Key32> derive_password_key_with(bool use_sodium,
                                             std::span<const std::uint8_t> password,
                                             std::span<const std::uint8_t> salt,
                                             PasswordHashParams params) noexcept {
  // Only the minimum salt length is checked for both back ends. Passing use_sodium as true also
  // requires a 16-byte salt and a parallelism of 1.
  if (salt.size() < kMinPasswordSaltSize) return std::unexpected(CryptoError::PasswordHashParams);
  Key32 out;
  const bool ok = use_sodium ? sodium_argon2id(password, salt, params, out)
                             : libargon2_argon2id(password, salt, {}, {}, params, out);
  if (!ok) {
    out.clear();
    return std::unexpected(CryptoError::PasswordHashParams);
  }
  return out;
}

// Goes straight to libargon2, because libsodium's password hash has no parameters for a secret or
// associated data. The salt length is left to libargon2's own minimum.
CryptoResult<Key32> argon2id_with_secret(std::span<const std::uint8_t> password,
                                         std::span<const std::uint8_t> salt,
                                         std::span<const std::uint8_t> secret,
                                         std::span<const std::uint8_t> ad,
                                         PasswordHashParams params) noexcept {
  Key32 out;
  if (!libargon2_argon2id(password, salt, secret, ad, params, out)) {
    out.clear();
    return std::unexpected(CryptoError::PasswordHashParams);
  }
  return out;
}
}  // namespace detail

CryptoResult<Key32> derive_password_key(std::span<const std::uint8_t> password,
                                        std::span<const std::uint8_t> salt,
                                        PasswordHashParams params) noexcept {
  // A 16-byte salt with one lane goes to libsodium; the same salt with four lanes, or a 32-byte
  // salt, goes to libargon2.
  const bool sodium_case =
      salt.size() == crypto_pwhash_argon2id_SALTBYTES && params.parallelism == 1;
  return detail::derive_password_key_with(sodium_case, password, salt, params);
}

}  // namespace vantrel::crypto
