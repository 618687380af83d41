/*
 * Implements a verifiable random function over edwards25519 with SHA-512: the key holder turns an
 * input alpha into a proof, and the public key lets others check it and derive the same 64-byte
 * output. Prover and verifier both map alpha to a curve point H with vrf_encode_to_curve and hash
 * the same five points in vrf_challenge, so a change to either breaks agreement between them. A
 * proof is 80 bytes: Gamma in bytes 0 to 31, the challenge c in 32 to 47, the response s in 48 to
 * 79. The suite byte and a differing front byte keep the hashes for curve encoding, challenge and
 * output apart.
 */
#include "vantrel/crypto/directory/vrf.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "base/sodium_init.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"

namespace vantrel::crypto {

namespace {

constexpr std::uint8_t kSuite = 0x03;
constexpr std::uint8_t kEncodeToCurveFront = 0x01;
constexpr std::uint8_t kChallengeFront = 0x02;
constexpr std::uint8_t kProofToHashFront = 0x03;
constexpr std::uint8_t kBack = 0x00;

// The group order L, little-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Scalars are little-endian, so the comparison starts at byte 31, the most significant, and the
// first differing byte decides. A value equal to the order falls out of the loop and is refused
// too.
bool scalar_below_order(std::span<const std::uint8_t, 32> s) noexcept {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;
}

// Multiplies an on-curve point by the cofactor 8 with three doublings (libsodium's scalar
// multiplication refuses points outside the prime-order subgroup, which a hash may decode to).
bool times_cofactor(VrfPoint& out, const std::uint8_t* p) noexcept {
  // a is 2P, b is 4P and out is 8P. The first addition fails when p does not decode to a curve
  // point, which is how callers learn that a hash or a Gamma is unusable.
  VrfPoint a, b;
  if (crypto_core_ed25519_add(a.data(), p, p) != 0) return false;
  if (crypto_core_ed25519_add(b.data(), a.data(), a.data()) != 0) return false;
  return crypto_core_ed25519_add(out.data(), b.data(), b.data()) == 0;
}

VrfScalar reduce64(const std::array<std::uint8_t, 64>& wide) noexcept {
  VrfScalar out;
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
  return out;
}

// Widens the scalar with zero high bytes because libsodium's reduction reads 64 bytes. The widened
// copy is wiped since vrf_prove_detailed passes the secret scalar through here.
VrfScalar reduce32(std::span<const std::uint8_t, 32> s) noexcept {
  std::array<std::uint8_t, 64> wide{};
  std::copy(s.begin(), s.end(), wide.begin());
  VrfScalar out = reduce64(wide);
  sodium_memzero(wide.data(), wide.size());
  return out;
}

// [s]P, for scalars that may be zero: the identity is a valid result here.
bool mul(VrfPoint& out, std::span<const std::uint8_t, 32> s, const VrfPoint& p) noexcept {
  VrfScalar zero{};
  // libsodium reports a zero scalar as a failure, so the identity is written by hand, as y = 1 in
  // little-endian form.
  if (std::equal(s.begin(), s.end(), zero.begin())) {
    out = {};
    out[0] = 1;  // the identity (0, 1)
    return true;
  }
  return crypto_scalarmult_ed25519_noclamp(out.data(), s.data(), p.data()) == 0;
}

// Has no case for zero, unlike mul: a zero scalar comes back as false.
bool mul_base(VrfPoint& out, std::span<const std::uint8_t, 32> s) noexcept {
  return crypto_scalarmult_ed25519_base_noclamp(out.data(), s.data()) == 0;
}

}  // namespace

CryptoResult<VrfPublicKey> vrf_public_key_from_bytes(ByteView bytes) noexcept {
  if (bytes.size() != 32) return std::unexpected(CryptoError::InvalidLength);
  if (!ed25519_public_key_acceptable(bytes.first<32>())) {
    return std::unexpected(CryptoError::InvalidPublicKey);
  }
  VrfPublicKey pk;
  std::copy(bytes.begin(), bytes.end(), pk.bytes.begin());
  return pk;
}

// Expands the seed as Ed25519 does: SHA-512 gives 64 bytes, the clamped lower half becomes the
// secret scalar and the upper half the prefix for nonces. Clamping clears the low three bits,
// making the scalar a multiple of 8, clears bit 255 and sets bit 254.
VrfSecretKey VrfSecretKey::from_seed(std::span<const std::uint8_t, 32> seed) noexcept {
  detail::ensure_sodium();
  std::array<std::uint8_t, 64> h;
  crypto_hash_sha512(h.data(), seed.data(), seed.size());
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  VrfSecretKey key;
  std::copy_n(h.begin(), 32, key.x_.data());
  std::copy_n(h.begin() + 32, 32, key.prefix_.data());
  sodium_memzero(h.data(), h.size());
  mul_base(key.public_.bytes, key.x_.view());
  return key;
}

// Tries counters from 0 upwards and keeps the first hash that decodes to a point. About half of
// all candidates decode, so running through all 256 is negligibly likely, and the number of tries
// depends on pk and alpha.
std::optional<VrfHashToCurve> vrf_encode_to_curve(const VrfPublicKey& pk, ByteView alpha) noexcept {
  detail::ensure_sodium();
  // The counter is wider than the byte that is hashed: a std::uint8_t would wrap from 255 to 0 and
  // the loop would not end.
  for (unsigned ctr = 0; ctr < 256; ++ctr) {
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    const std::uint8_t front[2] = {kSuite, kEncodeToCurveFront};
    crypto_hash_sha512_update(&st, front, 2);
    crypto_hash_sha512_update(&st, pk.bytes.data(), pk.bytes.size());
    crypto_hash_sha512_update(&st, alpha.data(), alpha.size());
    const std::uint8_t back[2] = {static_cast<std::uint8_t>(ctr), kBack};
    crypto_hash_sha512_update(&st, back, 2);
    std::array<std::uint8_t, 64> hash;
    crypto_hash_sha512_final(&st, hash.data());
    VrfHashToCurve out;
    // Only the first 32 of the 64 hash bytes are read as a point. Multiplying by 8 moves it into
    // the prime-order subgroup, which the later scalar multiplications require.
    if (times_cofactor(out.h, hash.data())) {
      out.ctr = static_cast<std::uint8_t>(ctr);
      return out;
    }
  }
  return std::nullopt;
}

// Derives the nonce input from the secret prefix and H alone, with no randomness, so the same key
// and alpha give the same proof. The hash state has absorbed the prefix and is wiped; the returned
// string is just as secret and is the caller's to wipe.
std::array<std::uint8_t, 64> vrf_nonce_string(std::span<const std::uint8_t, 32> prefix,
                                              const VrfPoint& h) noexcept {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, prefix.data(), prefix.size());
  crypto_hash_sha512_update(&st, h.data(), h.size());
  std::array<std::uint8_t, 64> out;
  crypto_hash_sha512_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

// Reducing a 64-byte digest rather than a 32-byte one keeps the bias of the nonce modulo the order
// negligible.
VrfScalar vrf_nonce(std::span<const std::uint8_t, 32> prefix, const VrfPoint& h) noexcept {
  auto k_string = vrf_nonce_string(prefix, h);
  VrfScalar k = reduce64(k_string);
  sodium_memzero(k_string.data(), k_string.size());
  return k;
}

// The order of the points is part of the hash: both callers pass public key, H, Gamma, U, V. The
// digest is cut to its first 16 bytes.
std::array<std::uint8_t, 16> vrf_challenge(const VrfPoint& p1, const VrfPoint& p2,
                                           const VrfPoint& p3, const VrfPoint& p4,
                                           const VrfPoint& p5) noexcept {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  const std::uint8_t front[2] = {kSuite, kChallengeFront};
  crypto_hash_sha512_update(&st, front, 2);
  for (const VrfPoint* p : {&p1, &p2, &p3, &p4, &p5}) crypto_hash_sha512_update(&st, p->data(), 32);
  crypto_hash_sha512_update(&st, &kBack, 1);
  std::array<std::uint8_t, 64> hash;
  crypto_hash_sha512_final(&st, hash.data());
  std::array<std::uint8_t, 16> c;
  std::copy_n(hash.begin(), 16, c.begin());
  return c;
}

CryptoResult<VrfProveResult> vrf_prove_detailed(const VrfSecretKey& key, ByteView alpha) noexcept {
  const auto h = vrf_encode_to_curve(key.public_key(), alpha);
  if (!h) return std::unexpected(CryptoError::SigningFailed);
  VrfProveResult out;
  VrfPoint gamma;
  // The clamped scalar can exceed the group order, so it is reduced before the arithmetic. H has
  // prime order, so [x]H stays the same.
  VrfScalar x = reduce32(key.scalar());
  VrfScalar k = vrf_nonce(key.nonce_prefix(), h->h);
  VrfScalar cx{};
  VrfScalar s{};
  const bool ok = mul(gamma, x, h->h) && mul_base(out.u, k) && mul(out.v, k, h->h);
  if (ok) {
    const auto c = vrf_challenge(key.public_key().bytes, h->h, gamma, out.u, out.v);
    // c has 16 bytes but the scalar functions read 32, so it is padded with zeros at the high end.
    VrfScalar c32{};
    std::copy(c.begin(), c.end(), c32.begin());
    crypto_core_ed25519_scalar_mul(cx.data(), c32.data(), x.data());
    // s = k + c*x modulo the order; the verifier later cancels c*x to get back [k]B and [k]H.
    crypto_core_ed25519_scalar_add(s.data(), k.data(), cx.data());
    std::copy(gamma.begin(), gamma.end(), out.pi.begin());
    std::copy(c.begin(), c.end(), out.pi.begin() + 32);
    std::copy(s.begin(), s.end(), out.pi.begin() + 48);
  }
  // Wiping comes before the failure return so that x, k and cx are cleared on both paths. Anyone
  // who learned k could solve s for x.
  sodium_memzero(x.data(), x.size());
  sodium_memzero(k.data(), k.size());
  sodium_memzero(cx.data(), cx.size());
  if (!ok) return std::unexpected(CryptoError::SigningFailed);
  return out;
}

CryptoResult<VrfProof> vrf_prove(const VrfSecretKey& key, ByteView alpha) noexcept {
  auto r = vrf_prove_detailed(key, alpha);
  if (!r) return std::unexpected(r.error());
  return r->pi;
}

// Hashes 8*Gamma and ignores c and s, so the output means nothing for a proof that vrf_verify has
// not accepted.
std::optional<VrfOutput> vrf_proof_to_hash(const VrfProof& pi) noexcept {
  detail::ensure_sodium();
  VrfPoint g8;
  if (!times_cofactor(g8, pi.data())) return std::nullopt;
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  const std::uint8_t front[2] = {kSuite, kProofToHashFront};
  crypto_hash_sha512_update(&st, front, 2);
  crypto_hash_sha512_update(&st, g8.data(), g8.size());
  crypto_hash_sha512_update(&st, &kBack, 1);
  VrfOutput beta;
  crypto_hash_sha512_final(&st, beta.data());
  return beta;
}

std::optional<VrfOutput> vrf_verify(const VrfPublicKey& pk, const VrfProof& pi,
                                    ByteView alpha) noexcept {
  detail::ensure_sodium();
  VrfPoint gamma;
  std::copy_n(pi.begin(), 32, gamma.begin());
  VrfScalar c{};
  std::copy_n(pi.begin() + 32, 16, c.begin());
  VrfScalar s;
  std::copy_n(pi.begin() + 48, 32, s.begin());
  // s and s + L would give the same points, so accepting both would allow a second encoding of one
  // proof.
  if (!scalar_below_order(s)) return std::nullopt;
  const auto h = vrf_encode_to_curve(pk, alpha);
  if (!h) return std::nullopt;
  // U = [s]B - [c]Y, V = [s]H - [c]Gamma.
  VrfPoint sb, cy, sh, cg, u, v;
  if (!mul_base(sb, s) || !mul(cy, c, pk.bytes) || !mul(sh, s, h->h) || !mul(cg, c, gamma)) {
    return std::nullopt;
  }
  if (crypto_core_ed25519_sub(u.data(), sb.data(), cy.data()) != 0 ||
      crypto_core_ed25519_sub(v.data(), sh.data(), cg.data()) != 0) {
    return std::nullopt;
  }
  // For an honest proof U = [k + cx]B - [c][x]B = [k]B, and V = [k]H likewise, so the recomputed
  // challenge equals the one in the proof.
  const auto c2 = vrf_challenge(pk.bytes, h->h, gamma, u, v);
  if (sodium_memcmp(c2.data(), pi.data() + 32, 16) != 0) return std::nullopt;
  return vrf_proof_to_hash(pi);
}

}  // namespace vantrel::crypto
