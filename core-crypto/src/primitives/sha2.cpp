#include "vantrel/crypto/primitives/sha2.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstring>

#include "base/sodium_init.hpp"
#include "primitives/sha2_internal.hpp"

namespace vantrel::crypto {
namespace {

constexpr std::size_t kSha256Block = 64;

// The digest implementations are fetched once; an EVP_MD is immutable and may be shared.
const EVP_MD* sha256_md() noexcept {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return md;
}
const EVP_MD* sha512_md() noexcept {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
  return md;
}

// One digest context per thread, reused by every call: small inputs (HMAC blocks, HKDF steps,
// tokens) then cost no allocation. Freeing it clears its state.
struct ThreadContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ThreadContext() noexcept = default;
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  ~ThreadContext() { EVP_MD_CTX_free(ctx); }
};

EVP_MD_CTX* thread_context() noexcept {
  thread_local ThreadContext t;
  return t.ctx;
}

// A digest over the concatenation of `pad`, `head`, `parts` and `tail`, on the thread's
// context. False only when OpenSSL cannot serve it (no provider, no memory); the caller then
// falls back.
bool evp_digest(const EVP_MD* md, ByteView pad, ByteView head, std::span<const ByteView> parts,
                ByteView tail, std::uint8_t* out) noexcept {
  EVP_MD_CTX* c = thread_context();
  if (md == nullptr || c == nullptr || EVP_DigestInit_ex2(c, md, nullptr) != 1) return false;
  auto absorb = [c](ByteView b) {
    return b.empty() || EVP_DigestUpdate(c, b.data(), b.size()) == 1;
  };
  if (!absorb(pad) || !absorb(head)) return false;
  for (ByteView p : parts) {
    if (!absorb(p)) return false;
  }
  if (!absorb(tail)) return false;
  unsigned int len = 0;
  return EVP_DigestFinal_ex(c, out, &len) == 1;
}

// Puts the thread's context back to the initial state, so no key-dependent chaining value of an
// HMAC stays behind in it.
void clear_thread_context() noexcept {
  EVP_MD_CTX* c = thread_context();
  if (c != nullptr && sha256_md() != nullptr) (void)EVP_DigestInit_ex2(c, sha256_md(), nullptr);
}

// HMAC (RFC 2104) over the digest context: inner hash of (K ^ ipad) || message, outer hash of
// (K ^ opad) || inner. A key longer than the block is hashed first.
bool evp_hmac_sha256(ByteView key, ByteView head, std::span<const ByteView> parts, ByteView tail,
                     std::uint8_t* out) noexcept {
  std::array<std::uint8_t, kSha256Block> pad{};
  std::array<std::uint8_t, 32> inner{};
  const ScopedWipe wipe_pad(pad);
  const ScopedWipe wipe_inner(inner);
  bool ok = true;
  if (key.size() > kSha256Block) {
    ok = evp_digest(sha256_md(), {}, key, {}, {}, pad.data());
  } else if (!key.empty()) {
    std::memcpy(pad.data(), key.data(), key.size());
  }
  for (auto& b : pad) b ^= 0x36;
  ok = ok && evp_digest(sha256_md(), pad, head, parts, tail, inner.data());
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  ok = ok && evp_digest(sha256_md(), pad, inner, {}, {}, out);
  clear_thread_context();
  return ok;
}

void sodium_hmac_sha256(ByteView key, ByteView head, std::span<const ByteView> parts, ByteView tail,
                        std::uint8_t* out) noexcept {
  detail::ensure_sodium();
  crypto_auth_hmacsha256_state st;
  ScopedWipe wipe_state(st);
  crypto_auth_hmacsha256_init(&st, detail::non_null(key), key.size());
  crypto_auth_hmacsha256_update(&st, detail::non_null(head), head.size());
  for (ByteView p : parts) crypto_auth_hmacsha256_update(&st, detail::non_null(p), p.size());
  crypto_auth_hmacsha256_update(&st, detail::non_null(tail), tail.size());
  crypto_auth_hmacsha256_final(&st, out);
}

}  // namespace

Digest32 sha256(ByteView data) noexcept {
  Digest32 out;
  if (!evp_digest(sha256_md(), {}, data, {}, {}, out.data())) {
    detail::ensure_sodium();
    crypto_hash_sha256(out.data(), detail::non_null(data), data.size());
  }
  return out;
}

Digest64 sha512(ByteView data) noexcept {
  Digest64 out;
  if (!evp_digest(sha512_md(), {}, data, {}, {}, out.data())) {
    detail::ensure_sodium();
    crypto_hash_sha512(out.data(), detail::non_null(data), data.size());
  }
  return out;
}

Digest32 hmac_sha256(ByteView key, ByteView message) noexcept {
  Digest32 out;
  detail::hmac_sha256_framed(key, message, {}, {}, out);
  return out;
}

Digest32 hmac_sha256_parts(ByteView key, std::span<const ByteView> parts) noexcept {
  Digest32 out;
  detail::hmac_sha256_framed(key, {}, parts, {}, out);
  return out;
}

namespace detail {

void hmac_sha256_framed(ByteView key, ByteView head, std::span<const ByteView> parts, ByteView tail,
                        std::span<std::uint8_t, 32> out) noexcept {
  if (!evp_hmac_sha256(key, head, parts, tail, out.data())) {
    sodium_hmac_sha256(key, head, parts, tail, out.data());
  }
}

}  // namespace detail
}  // namespace vantrel::crypto
