#include "vantrel/crypto/primitives/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <array>
#include <memory>

#include "base/sodium_init.hpp"
#include "primitives/sha2_internal.hpp"
#include "vantrel/crypto/primitives/sha2.hpp"

namespace vantrel::crypto {
namespace {

// The KDF implementation is fetched once; an EVP_KDF is immutable and may be shared by threads.
EVP_KDF* hkdf_kdf() noexcept {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  return kdf;
}

struct CtxFree {
  void operator()(EVP_KDF_CTX* c) const noexcept { EVP_KDF_CTX_free(c); }
};

// One HKDF-SHA512 call in the given mode. The context (which copies the key and salt) is freed with
// EVP_KDF_CTX_free, which clears them. Returns false on any library failure.
bool run_hkdf(int mode, ByteView salt_or_empty, ByteView key, ByteView info,
              std::span<std::uint8_t> out) noexcept {
  EVP_KDF* kdf = hkdf_kdf();
  if (kdf == nullptr) return false;
  std::unique_ptr<EVP_KDF_CTX, CtxFree> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return false;
  char* digest = const_cast<char*>("SHA512");
  int mode_value = mode;
  std::array<OSSL_PARAM, 6> params{};
  std::size_t i = 0;
  params[i++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode_value);
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  // The input key material (the pseudo-random key when expanding); it may be empty.
  static std::uint8_t empty_key = 0;
  params[i++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, key.empty() ? &empty_key : const_cast<std::uint8_t*>(key.data()),
      key.size());
  // An absent or empty salt is left out: OpenSSL then uses HashLen zero bytes, which is the
  // same HMAC key as an empty one.
  if (!salt_or_empty.empty()) {
    params[i++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt_or_empty.data()), salt_or_empty.size());
  }
  if (!info.empty()) {
    params[i++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  }
  params[i] = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) == 1;
}

// The length limit first (nothing is written past it), then one OpenSSL call. OpenSSL fails only
// when it cannot allocate or has no HKDF provider; the request cannot be served, which is
// reported with the error of this operation and leaves the output zeroed.
CryptoResult<void> derive(int mode, ByteView salt, ByteView key, ByteView info,
                          std::span<std::uint8_t> out) noexcept {
  if (out.size() > kHkdfSha512MaxOutput) return std::unexpected(CryptoError::KdfOutputTooLong);
  if (out.empty()) return {};
  if (!run_hkdf(mode, salt, key, info, out)) {
    wipe(out);
    return std::unexpected(CryptoError::KdfOutputTooLong);
  }
  return {};
}

CryptoResult<void> sha512_expand(ByteView prk, ByteView info,
                                 std::span<std::uint8_t> out) noexcept {
  return derive(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, out);
}

// HKDF-SHA256 is built here on HMAC-SHA256 (RFC 5869, 2.2 and 2.3): the per-message derivations
// of the session layers are small, and one digest context per thread serves them without the
// allocations of a KDF context. T(i) = HMAC(PRK, T(i-1) || info || i), T(0) empty.
CryptoResult<void> sha256_expand(ByteView prk, std::span<const ByteView> info,
                                 std::span<std::uint8_t> out) noexcept {
  if (out.size() > kHkdfSha256MaxOutput) return std::unexpected(CryptoError::KdfOutputTooLong);
  std::array<std::uint8_t, 32> block{};
  const ScopedWipe wipe_block(block);
  std::size_t done = 0;
  for (std::uint8_t i = 1; done < out.size(); ++i) {
    const ByteView previous = i == 1 ? ByteView{} : ByteView(block);
    detail::hmac_sha256_framed(prk, previous, info, ByteView(&i, 1), block);
    const std::size_t n = std::min(block.size(), out.size() - done);
    std::copy_n(block.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  return {};
}

CryptoResult<void> sha256_full(Salt salt, ByteView ikm, std::span<const ByteView> info,
                               std::span<std::uint8_t> out) noexcept {
  if (out.size() > kHkdfSha256MaxOutput) return std::unexpected(CryptoError::KdfOutputTooLong);
  if (out.empty()) return {};
  SecretArray<32> prk = hkdf_sha256_extract(salt, ikm);
  return sha256_expand(prk.view(), info, out);
}

}  // namespace

CryptoResult<Key32> hkdf_sha256_32(Salt salt, ByteView ikm, ByteView info) noexcept {
  Key32 out;
  const ByteView parts[] = {info};
  if (auto r = sha256_full(salt, ikm, parts, out.writable()); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

CryptoResult<void> hkdf_sha256_into(Salt salt, ByteView ikm, ByteView info,
                                    std::span<std::uint8_t> out) noexcept {
  const ByteView parts[] = {info};
  return sha256_full(salt, ikm, parts, out);
}

CryptoResult<void> hkdf_sha256_parts_into(Salt salt, ByteView ikm, std::span<const ByteView> info,
                                          std::span<std::uint8_t> out) {
  return sha256_full(salt, ikm, info, out);
}

// Extract is HMAC(salt, ikm) (RFC 5869, 2.2); the HMAC takes keys of any length and cannot
// fail. An absent salt is HashLen zero bytes, the same HMAC key as an empty salt.
SecretArray<32> hkdf_sha256_extract(Salt salt, ByteView ikm) noexcept {
  Digest32 prk = hmac_sha256(salt.value_or(ByteView{}), ikm);
  return SecretArray<32>::take(prk);
}

CryptoResult<void> hkdf_sha256_expand(ByteView prk, ByteView info,
                                      std::span<std::uint8_t> out) noexcept {
  const ByteView parts[] = {info};
  return sha256_expand(prk, parts, out);
}

SecretArray<64> hkdf_sha512_extract(Salt salt, ByteView ikm) noexcept {
  detail::ensure_sodium();
  const ByteView key = salt.value_or(ByteView{});
  crypto_auth_hmacsha512_state st;
  ScopedWipe wipe_state(st);
  crypto_auth_hmacsha512_init(&st, detail::non_null(key), key.size());
  crypto_auth_hmacsha512_update(&st, ikm.data(), ikm.size());
  SecretArray<64> prk;
  crypto_auth_hmacsha512_final(&st, prk.data());
  return prk;
}

CryptoResult<void> hkdf_sha512_expand(ByteView prk, ByteView info,
                                      std::span<std::uint8_t> out) noexcept {
  return sha512_expand(prk, info, out);
}

}  // namespace vantrel::crypto
