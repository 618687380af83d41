#include "vantrel/crypto/primitives/sha2.hpp"

#include <sodium.h>

#include "base/sodium_init.hpp"

namespace vantrel::crypto {

Digest32 sha256(ByteView data) noexcept {
  detail::ensure_sodium();
  Digest32 out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

Digest64 sha512(ByteView data) noexcept {
  detail::ensure_sodium();
  Digest64 out;
  crypto_hash_sha512(out.data(), data.data(), data.size());
  return out;
}

Digest32 hmac_sha256(ByteView key, ByteView message) noexcept {
  const ByteView parts[] = {message};
  return hmac_sha256_parts(key, parts);
}

Digest32 hmac_sha256_parts(ByteView key, std::span<const ByteView> parts) noexcept {
  detail::ensure_sodium();
  crypto_auth_hmacsha256_state st;
  ScopedWipe wipe_state(st);
  crypto_auth_hmacsha256_init(&st, detail::non_null(key), key.size());
  for (ByteView p : parts) crypto_auth_hmacsha256_update(&st, p.data(), p.size());
  Digest32 out;
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

}  // namespace vantrel::crypto
