/*
 * Implements P-256 key generation, ECDH and ECDSA verification over SHA-256 on top of OpenSSL. Raw
 * bytes enter through two gates: scalar_bn for private scalars and parse_point for peer or signer
 * points, and curve arithmetic runs only on what they return. Signatures have a third gate,
 * strict_parts, which accepts a single DER encoding for each r and s pair. OpenSSL objects are
 * held in owning pointers, so an early return frees them, and failures come back as CryptoError
 * values.
 */
#include "vantrel/crypto/primitives/p256.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/primitives/sha2.hpp"

namespace vantrel::crypto {

namespace {

// The curve is built once; OpenSSL only reads a group during arithmetic, so it is shared by
// every thread.
const EC_GROUP* p256_group() noexcept {
  // Initialisation runs once even when threads race to the first call. A failed build stays null
  // for the life of the process, so callers test for null or rely on an earlier gate having done
  // so.
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

struct BnCtxFree {
  void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
// Wipes the number before freeing it, since the same owner type holds private scalars and the ECDH
// x coordinate.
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
  // Asks OpenSSL to take its constant-time paths wherever this number is used, so timing depends
  // less on the secret.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  // Zero would multiply any point to infinity, and a value of n or more would act as a smaller
  // one: n + 1 behaves like 1. So n - 1 is the largest scalar accepted.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group)) >= 0) return nullptr;
  return d;
}

// Parses a checked uncompressed point.
Point parse_point(ByteView bytes, BN_CTX* ctx) noexcept {
  // The size test comes first so that bytes[0] exists. The 0x04 test is still needed after it,
  // because OpenSSL also decodes a hybrid form of the same length that starts with 0x06 or 0x07.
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

// The encoder returns the length written, or 0 on failure. Infinity encodes as one byte, so
// comparing with the full size refuses that as well.
bool point_bytes(const EC_POINT* p, BN_CTX* ctx, P256Point& out) noexcept {
  return EC_POINT_point2oct(p256_group(), p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                            ctx) == out.size();
}

}  // namespace

// The curve has cofactor 1, so a finite point on it is already in the prime-order group and needs
// no separate subgroup check. A failed context allocation is reported as InvalidPublicKey too.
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
  // A non-null d means scalar_bn found the group, so it is used here without another null test.
  Point q(EC_POINT_new(p256_group()));
  P256Point out{};
  // The first scalar argument multiplies the generator, and the null pair leaves out a second
  // term, giving q = d * G.
  if (!ctx || !q ||
      EC_POINT_mul(p256_group(), q.get(), d.get(), nullptr, nullptr, ctx.get()) != 1 ||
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
    // An error from the random source ends the loop at once; only an out-of-range draw is tried
    // again.
    if (auto r = random_fill(pair.secret.writable()); !r) return std::unexpected(r.error());
    // Out-of-range draws are thrown away, not reduced modulo n, because reduction would make the
    // smallest scalars slightly more likely than the rest.
    if (!p256_is_valid_scalar(pair.secret.view())) continue;
    auto pub = p256_public_key(pair.secret.view());
    if (!pub) return std::unexpected(pub.error());
    pair.public_key = *pub;
    return pair;
  }
  return std::unexpected(CryptoError::Rng);
}

// Returns the bare x coordinate of scalar * peer, with no hash or key derivation applied. The peer
// point is checked before the scalar, so when both are bad the caller sees InvalidPublicKey.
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
  if (!shared || !x ||
      EC_POINT_mul(group, shared.get(), nullptr, p.get(), d.get(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(group, shared.get()) == 1 ||
      EC_POINT_get_affine_coordinates(group, shared.get(), x.get(), nullptr, ctx.get()) != 1) {
    return std::unexpected(CryptoError::InvalidPublicKey);
  }
  SharedSecret32 out;
  // Pads on the left with zeros to the full output width. An x whose top byte is zero would
  // otherwise come out one byte short and shift the secret, so the two sides could disagree.
  if (BN_bn2binpad(x.get(), out.data(), static_cast<int>(out.size())) !=
      static_cast<int>(out.size())) {
    return std::unexpected(CryptoError::InvalidPublicKey);
  }
  return out;
}

namespace {

// One DER INTEGER at `at` (advanced past it): its content bytes, or empty for a non-strict one.
ByteView der_integer(ByteView der, std::size_t& at) noexcept {
  // The cursor moves only on success, and a valid INTEGER has at least one content byte, so an
  // empty view can only mean refusal.
  if (at + 2 > der.size() || der[at] != 0x02) return {};
  const std::size_t len = der[at + 1];
  // 33 is 32 value bytes plus the one zero byte DER adds when the top bit of the value is set.
  if (len == 0 || len > 33 || at + 2 + len > der.size()) return {};
  // For example, content 00 FF passes as 255, 00 7F fails because 7F alone says the same, and a
  // lone FF fails because it reads as negative.
  const ByteView v = der.subspan(at + 2, len);
  // Minimal and positive: no sign bit, and a leading zero only before a byte with it set.
  if ((v[0] & 0x80) != 0 || (len > 1 && v[0] == 0 && (v[1] & 0x80) == 0)) return {};
  at += 2 + len;
  return v;
}

struct EcdsaSigFree {
  void operator()(ECDSA_SIG* s) const noexcept { ECDSA_SIG_free(s); }
};
// The low-level EC_KEY verify skips the EVP layer's per-call key decoding; OpenSSL 3 marks it
// deprecated but keeps it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct EcKeyFree {
  void operator()(EC_KEY* k) const noexcept { EC_KEY_free(k); }
};

// r and s of a strict signature with 0 < r, s < n, or false.
bool strict_parts(ByteView der, Bn& r, Bn& s) noexcept {
  // The bounds follow from the layout: 2 + 2 * (2 + 1) = 8 bytes at least and 2 + 2 * (2 + 33) =
  // 72 at most. The inner length therefore never exceeds 70, which fits DER's one-byte length
  // form.
  if (der.size() < 8 || der.size() > 72 || der[0] != 0x30 || der[1] != der.size() - 2) return false;
  std::size_t at = 2;
  const ByteView rv = der_integer(der, at);
  if (rv.empty()) return false;
  const ByteView sv = der_integer(der, at);
  // The second INTEGER must end exactly at the end of the input, which refuses trailing bytes
  // inside the sequence.
  if (sv.empty() || at != der.size()) return false;
  const EC_GROUP* group = p256_group();
  if (group == nullptr) return false;
  r.reset(BN_bin2bn(rv.data(), static_cast<int>(rv.size()), nullptr));
  s.reset(BN_bin2bn(sv.data(), static_cast<int>(sv.size()), nullptr));
  const BIGNUM* n = EC_GROUP_get0_order(group);
  return r && s && !BN_is_zero(r.get()) && !BN_is_zero(s.get()) && BN_cmp(r.get(), n) < 0 &&
         BN_cmp(s.get(), n) < 0;
}

}  // namespace

// Checks form and range only; a true result says nothing about whether the signature matches a key
// or message.
bool p256_is_strict_der_signature(ByteView der) noexcept {
  Bn r;
  Bn s;
  return strict_parts(der, r, s);
}

// Checks run in the order key, signature form, then the curve equation, and the error tells them
// apart: InvalidPublicKey, InvalidLength or BadSignature.
CryptoResult<void> p256_ecdsa_verify_sha256(ByteView point, ByteView message,
                                            ByteView der) noexcept {
  BnCtx ctx(BN_CTX_new());
  if (!ctx) return std::unexpected(CryptoError::InvalidPublicKey);
  Point q = parse_point(point, ctx.get());
  if (!q) return std::unexpected(CryptoError::InvalidPublicKey);
  Bn r;
  Bn s;
  if (!strict_parts(der, r, s)) return std::unexpected(CryptoError::InvalidLength);
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
  // set0 takes ownership of r and s only when it succeeds. They are released after that, not
  // before: releasing early would leak them on failure, and not releasing would free them twice.
  if (!sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1)
    return std::unexpected(CryptoError::BadSignature);
  (void)r.release();
  (void)s.release();
  std::unique_ptr<EC_KEY, EcKeyFree> key(EC_KEY_new());
  // The lambda delays hashing the message until the key is set up. ECDSA_do_verify returns -1 on
  // an internal error, so the result is compared with 1 and not used as a truth value.
  const bool ok = key && EC_KEY_set_group(key.get(), p256_group()) == 1 &&
                  EC_KEY_set_public_key(key.get(), q.get()) == 1 && [&] {
                    const Digest32 digest = sha256(message);
                    return ECDSA_do_verify(digest.data(), static_cast<int>(digest.size()),
                                           sig.get(), key.get()) == 1;
                  }();
  if (!ok) return std::unexpected(CryptoError::BadSignature);
  return {};
}

#pragma GCC diagnostic pop

}  // namespace vantrel::crypto
