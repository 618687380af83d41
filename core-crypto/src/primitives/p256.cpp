#include "vantrel/crypto/primitives/p256.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "vantrel/crypto/base/random.hpp"

namespace vantrel::crypto {

namespace {

// The curve is built once; OpenSSL only reads a group during arithmetic, so it is shared by
// every thread.
const EC_GROUP* p256_group() noexcept {
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

struct BnCtxFree {
  void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
struct BnClearFree {
  void operator()(BIGNUM* b) const noexcept { BN_clear_free(b); }
};
struct PointClearFree {
  void operator()(EC_POINT* p) const noexcept { EC_POINT_clear_free(p); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnClearFree>;
using Point = std::unique_ptr<EC_POINT, PointClearFree>;

// The scalar as a secure BIGNUM when 0 < d < n, else null.
Bn scalar_bn(P256ScalarView scalar) noexcept {
  const EC_GROUP* group = p256_group();
  if (group == nullptr) return nullptr;
  Bn d(BN_secure_new());
  if (!d || BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get()) == nullptr) {
    return nullptr;
  }
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group)) >= 0) return nullptr;
  return d;
}

// Parses a checked uncompressed point.
Point parse_point(ByteView bytes, BN_CTX* ctx) noexcept {
  if (bytes.size() != kP256PointSize || bytes[0] != 0x04) return nullptr;
  const EC_GROUP* group = p256_group();
  if (group == nullptr) return nullptr;
  Point p(EC_POINT_new(group));
  // oct2point sets affine coordinates, which refuses a point off the curve.
  if (!p || EC_POINT_oct2point(group, p.get(), bytes.data(), bytes.size(), ctx) != 1 ||
      EC_POINT_is_at_infinity(group, p.get()) == 1) {
    return nullptr;
  }
  return p;
}

bool point_bytes(const EC_POINT* p, BN_CTX* ctx, P256Point& out) noexcept {
  return EC_POINT_point2oct(p256_group(), p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                            ctx) == out.size();
}

}  // namespace

CryptoResult<void> p256_check_point(ByteView point) noexcept {
  BnCtx ctx(BN_CTX_new());
  if (!ctx || !parse_point(point, ctx.get())) return std::unexpected(CryptoError::InvalidPublicKey);
  return {};
}

bool p256_is_valid_scalar(P256ScalarView scalar) noexcept { return scalar_bn(scalar) != nullptr; }

CryptoResult<P256Point> p256_public_key(P256ScalarView scalar) noexcept {
  Bn d = scalar_bn(scalar);
  if (!d) return std::unexpected(CryptoError::InvalidLength);
  BnCtx ctx(BN_CTX_secure_new());
  Point q(EC_POINT_new(p256_group()));
  P256Point out{};
  if (!ctx || !q || EC_POINT_mul(p256_group(), q.get(), d.get(), nullptr, nullptr, ctx.get()) != 1 ||
      !point_bytes(q.get(), ctx.get(), out)) {
    return std::unexpected(CryptoError::InvalidLength);
  }
  return out;
}

CryptoResult<P256KeyPair> p256_generate() noexcept {
  // A uniform draw is out of range with probability about 2^-32, so 64 draws that all miss
  // mean a broken source rather than bad luck.
  constexpr int kMaxDraws = 64;
  P256KeyPair pair;
  for (int i = 0; i < kMaxDraws; ++i) {
    if (auto r = random_fill(pair.secret.writable()); !r) return std::unexpected(r.error());
    if (!p256_is_valid_scalar(pair.secret.view())) continue;
    auto pub = p256_public_key(pair.secret.view());
    if (!pub) return std::unexpected(pub.error());
    pair.public_key = *pub;
    return pair;
  }
  return std::unexpected(CryptoError::Rng);
}

CryptoResult<SharedSecret32> p256_ecdh(P256ScalarView scalar, ByteView peer) noexcept {
  BnCtx ctx(BN_CTX_secure_new());
  if (!ctx) return std::unexpected(CryptoError::InvalidPublicKey);
  Point p = parse_point(peer, ctx.get());
  if (!p) return std::unexpected(CryptoError::InvalidPublicKey);
  Bn d = scalar_bn(scalar);
  if (!d) return std::unexpected(CryptoError::InvalidLength);
  const EC_GROUP* group = p256_group();
  Point shared(EC_POINT_new(group));
  Bn x(BN_secure_new());
  if (!shared || !x || EC_POINT_mul(group, shared.get(), nullptr, p.get(), d.get(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(group, shared.get()) == 1 ||
      EC_POINT_get_affine_coordinates(group, shared.get(), x.get(), nullptr, ctx.get()) != 1) {
    return std::unexpected(CryptoError::InvalidPublicKey);
  }
  SharedSecret32 out;
  if (BN_bn2binpad(x.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size())) {
    return std::unexpected(CryptoError::InvalidPublicKey);
  }
  return out;
}

}  // namespace vantrel::crypto
