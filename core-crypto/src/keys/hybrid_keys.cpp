#include "vantrel/crypto/keys/hybrid_keys.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "base/sodium_init.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/primitives/ed25519.hpp"
#include "vantrel/crypto/primitives/mldsa.hpp"
#include "vantrel/crypto/primitives/mldsa_verifying_key.hpp"
#include "vantrel/crypto/primitives/mlkem.hpp"

namespace vantrel::crypto {
namespace {

using Point = std::span<const std::uint8_t, 32>;

// The encodings of the eight points of order dividing 8, with the sign bit of x cleared: y = 0
// (order 4), y = 1 (the identity), the two y values of the order-8 points, and y = -1 (order 2).
constexpr std::uint8_t kSmallOrderEncodings[5][32] = {
    {0},
    {1},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::uint8_t kGroupOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// y (the encoding without its sign bit) is below p = 2^255 - 19.
bool canonical_encoding(Point p) noexcept {
  if ((p[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i >= 1; --i) {
    if (p[i] != 0xff) return true;
  }
  return p[0] < 0xed;
}

bool small_order(Point p) noexcept {
  for (const auto& e : kSmallOrderEncodings) {
    if (std::equal(e, e + 31, p.begin()) && (p[31] & 0x7f) == e[31]) return true;
  }
  return false;
}

bool scalar_canonical(std::span<const std::uint8_t, 32> s) noexcept {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kGroupOrder[i]) return s[i] < kGroupOrder[i];
  }
  return false;  // equal to L
}

// Whether y (below p = 2^255 - 19) is the y coordinate of a curve point: x^2 = u / v with
// u = y^2 - 1 and v = d y^2 + 1 has a solution exactly when u v is a square mod p (v is never
// zero), which the Jacobi symbol answers without the exponentiation a square root takes. Public
// inputs only: nothing here runs in constant time.
namespace point_check {

using u64 = std::uint64_t;
__extension__ using u128 = unsigned __int128;  // a GCC and Clang type, as -Wpedantic notes
using Fe = std::array<u64, 4>;                 // little-endian limbs

constexpr Fe kP = {0xffffffffffffffedULL, 0xffffffffffffffffULL, 0xffffffffffffffffULL,
                   0x7fffffffffffffffULL};
constexpr Fe kD = {0x75eb4dca135978a3ULL, 0x00700a4d4141d8abULL, 0x8cc740797779e898ULL,
                   0x52036cee2b6ffe73ULL};

bool less(const Fe& a, const Fe& b) noexcept {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// a - b, for a >= b.
Fe sub(const Fe& a, const Fe& b) noexcept {
  Fe r{};
  u64 borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<u64>(d);
    borrow = static_cast<u64>(d >> 64) & 1;
  }
  return r;
}

// Below p again, from a value below 2^256 (at most two subtractions).
Fe reduce_once(Fe a) noexcept {
  while (!less(a, kP)) a = sub(a, kP);
  return a;
}

// a b mod p, for a and b below p: the 512-bit product folded with 2^256 = 38 (mod p).
Fe mul(const Fe& a, const Fe& b) noexcept {
  u64 t[8] = {};
  for (int i = 0; i < 4; ++i) {
    u64 carry = 0;
    for (int j = 0; j < 4; ++j) {
      const u128 x = static_cast<u128>(a[i]) * b[j] + t[i + j] + carry;
      t[i + j] = static_cast<u64>(x);
      carry = static_cast<u64>(x >> 64);
    }
    t[i + 4] = carry;
  }
  Fe r{};
  u64 carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 x = static_cast<u128>(t[i + 4]) * 38 + t[i] + carry;
    r[i] = static_cast<u64>(x);
    carry = static_cast<u64>(x >> 64);
  }
  // carry * 2^256 = carry * 38, and carry is at most 38: one more fold cannot carry out again
  // by more than a bit, which the next fold absorbs.
  while (carry != 0) {
    u128 x = static_cast<u128>(carry) * 38 + r[0];
    r[0] = static_cast<u64>(x);
    carry = static_cast<u64>(x >> 64);
    for (int i = 1; i < 4 && carry != 0; ++i) {
      x = static_cast<u128>(r[i]) + carry;
      r[i] = static_cast<u64>(x);
      carry = static_cast<u64>(x >> 64);
    }
  }
  return reduce_once(r);
}

Fe add_small(const Fe& a, u64 k) noexcept {  // a + k mod p, a below p, k small
  Fe r = a;
  u64 carry = k;
  for (int i = 0; i < 4 && carry != 0; ++i) {
    const u128 x = static_cast<u128>(r[i]) + carry;
    r[i] = static_cast<u64>(x);
    carry = static_cast<u64>(x >> 64);
  }
  return reduce_once(r);
}

Fe sub_one(const Fe& a) noexcept {  // a - 1 mod p, a below p
  if (a == Fe{}) return sub(kP, Fe{1, 0, 0, 0});
  return sub(a, Fe{1, 0, 0, 0});
}

bool is_zero(const Fe& a) noexcept { return (a[0] | a[1] | a[2] | a[3]) == 0; }

void shift_right(Fe& a, unsigned k) noexcept {  // k below 256
  const unsigned limbs = k / 64;
  const unsigned bits = k % 64;
  for (unsigned i = 0; i < 4; ++i) {
    const unsigned from = i + limbs;
    u64 v = from < 4 ? a[from] >> bits : 0;
    if (bits != 0 && from + 1 < 4) v |= a[from + 1] << (64 - bits);
    a[i] = v;
  }
}

unsigned trailing_zeros(const Fe& a) noexcept {  // a non-zero
  for (unsigned i = 0; i < 4; ++i) {
    if (a[i] != 0) return i * 64 + static_cast<unsigned>(__builtin_ctzll(a[i]));
  }
  return 256;
}

// The Jacobi symbol (a / n) for odd n, a below n: 1, -1, or 0 when they share a factor.
int jacobi(Fe a, Fe n) noexcept {
  int t = 1;
  while (!is_zero(a)) {
    const unsigned z = trailing_zeros(a);
    shift_right(a, z);
    const u64 n8 = n[0] & 7;
    if ((z & 1) != 0 && (n8 == 3 || n8 == 5)) t = -t;
    if (less(a, n)) {
      std::swap(a, n);
      if ((a[0] & 3) == 3 && (n[0] & 3) == 3) t = -t;
    }
    a = sub(a, n);
  }
  return n == Fe{1, 0, 0, 0} ? t : 0;
}

// The encoding's y (sign bit cleared) has an x on the curve; y must be below p.
bool y_on_curve(Point encoded) noexcept {
  Fe y{};
  for (int i = 0; i < 4; ++i) {
    u64 limb = 0;
    for (int b = 7; b >= 0; --b) limb = (limb << 8) | encoded[static_cast<std::size_t>(i * 8 + b)];
    y[static_cast<std::size_t>(i)] = limb;
  }
  y[3] &= 0x7fffffffffffffffULL;
  const Fe yy = mul(y, y);
  const Fe u = sub_one(yy);
  const Fe v = add_small(mul(kD, yy), 1);
  return jacobi(mul(u, v), kP) >= 0;
}

}  // namespace point_check

// The byte type T holding a copy of `bytes`.
template <class T>
T copy_into(std::span<const std::uint8_t, T::size> bytes) noexcept {
  T value;
  std::copy(bytes.begin(), bytes.end(), value.bytes.begin());
  return value;
}

CryptoResult<void> ensure(bool ok, CryptoError error) noexcept {
  if (!ok) return std::unexpected(error);
  return {};
}

}  // namespace

bool ed25519_public_key_acceptable(std::span<const std::uint8_t, 32> key) noexcept {
  if (!canonical_encoding(key) || small_order(key)) return false;
  return point_check::y_on_curve(key);
}

CryptoResult<void> ed25519_verify_strict(std::span<const std::uint8_t, 32> public_key,
                                         ByteView message,
                                         std::span<const std::uint8_t, 64> signature) noexcept {
  const Point r = signature.first<32>();
  const auto s = signature.last<32>();
  if (!scalar_canonical(s) || !canonical_encoding(r) || small_order(r) ||
      !canonical_encoding(public_key) || small_order(public_key)) {
    return std::unexpected(CryptoError::BadSignature);
  }
  // libsodium decodes the key (failing when it is not a curve point) and compares R with the
  // encoding of [S]B - [k]A byte for byte, which also refuses an R that is not a curve point.
  return ed25519_verify(public_key, message, signature);
}

CryptoResult<HybridPublicKey> hybrid_public_key_from_bytes(ByteView bytes) noexcept {
  if (bytes.size() != kHybridPublicKeyLen) return std::unexpected(CryptoError::InvalidLength);
  if (!ed25519_public_key_acceptable(bytes.first<32>())) {
    return std::unexpected(CryptoError::InvalidPublicKey);
  }
  return copy_into<HybridPublicKey>(bytes.first<kHybridPublicKeyLen>());
}

std::array<std::uint8_t, kHybridPublicKeyLen> hybrid_public_key_to_bytes(
    const HybridPublicKey& key) noexcept {
  return key.bytes;
}

CryptoResult<HybridSignature> hybrid_signature_from_bytes(ByteView bytes) noexcept {
  if (bytes.size() != kHybridSignatureLen) return std::unexpected(CryptoError::InvalidLength);
  return copy_into<HybridSignature>(bytes.first<kHybridSignatureLen>());
}

IdentityKey identity_key_from_parts(std::span<const std::uint8_t, 32> ed25519_seed,
                                    std::span<const std::uint8_t, 32> mldsa_seed) noexcept {
  IdentityKey key;
  std::copy(ed25519_seed.begin(), ed25519_seed.end(), key.seeds_.data());
  std::copy(mldsa_seed.begin(), mldsa_seed.end(), key.seeds_.data() + 32);
  Ed25519KeyPair ed = ed25519_keypair_from_seed(ed25519_seed);
  key.ed25519_secret_ = ed.secret;
  std::array<std::uint8_t, kMlDsa65PublicKeyLen> mldsa_public;
  SecretArray<kMlDsa65SecretKeyLen> mldsa_secret;
  mldsa65::keygen_internal(mldsa_seed, mldsa_public, mldsa_secret.writable());
  key.mldsa_key_ = mldsa65::ExpandedSigningKey(mldsa_secret.view());
  std::copy(ed.public_key.begin(), ed.public_key.end(), key.public_key_.bytes.begin());
  std::copy(mldsa_public.begin(), mldsa_public.end(),
            key.public_key_.bytes.begin() + kEd25519PublicKeyLen);
  return key;
}

IdentityKey identity_key_from_seeds(
    std::span<const std::uint8_t, kIdentitySeedsLen> seeds) noexcept {
  return identity_key_from_parts(seeds.first<32>(), seeds.last<32>());
}

CryptoResult<IdentityKey> generate_identity_key() noexcept {
  SecretArray<kIdentitySeedsLen> seeds;
  if (auto r = random_fill(seeds.writable()); !r) return std::unexpected(r.error());
  return identity_key_from_seeds(seeds.view());
}

std::array<std::uint8_t, kHybridPublicKeyLen> identity_public_key_bytes(
    const IdentityKey& key) noexcept {
  return key.public_key().bytes;
}

CryptoResult<HybridSignature> sign_hybrid(const IdentityKey& key, ByteView message) noexcept {
  SecretArray<mldsa65::kRandomnessLen> rnd;
  if (auto r = random_fill(rnd.writable()); !r) return std::unexpected(r.error());
  HybridSignature sig;
  const Ed25519Signature ed = ed25519_sign(key.ed25519_secret_, message);
  std::copy(ed.begin(), ed.end(), sig.bytes.begin());
  const auto mldsa_part =
      std::span<std::uint8_t, kHybridSignatureLen>(sig.bytes).last<kMlDsa65SignatureLen>();
  if (!key.mldsa_key_.sign(message, {}, rnd.view(), mldsa_part)) {
    return std::unexpected(CryptoError::SigningFailed);
  }
  return sig;
}

namespace {

// The ML-DSA keys of the latest signers, expanded (about 30 KiB each): a process checks the
// signatures of a few peers over and over (each receipt, each message), and the expansion of A
// and the key's hash are most of a verification's cost. A key not held is expanded and takes
// the slot of the oldest one.
class VerifyingKeyCache {
 public:
  std::shared_ptr<const mldsa65::ExpandedVerifyingKey> get(mldsa65::PublicKey pk) {
    {
      const std::lock_guard lock(mutex_);
      for (const auto& slot : slots_) {
        if (slot && slot->expands(pk)) return slot;
      }
    }
    // Expanded outside the lock, so a new key holds up no other verification.
    auto made = std::make_shared<const mldsa65::ExpandedVerifyingKey>(pk);
    const std::lock_guard lock(mutex_);
    slots_[next_] = made;
    next_ = (next_ + 1) % slots_.size();
    return made;
  }

 private:
  std::mutex mutex_;
  std::array<std::shared_ptr<const mldsa65::ExpandedVerifyingKey>, 32> slots_;
  std::size_t next_ = 0;
};

VerifyingKeyCache& verifying_keys() {
  static VerifyingKeyCache cache;
  return cache;
}

bool mldsa_verify_cached(mldsa65::PublicKey pk, ByteView message,
                         std::span<const std::uint8_t> signature) noexcept {
  try {
    return verifying_keys().get(pk)->verify(message, {}, signature);
  } catch (const std::exception&) {
    // No memory for the expansion (or the mutex failed): check without keeping the key.
    return mldsa65::verify(pk, message, {}, signature);
  }
}

}  // namespace

CryptoResult<void> verify_hybrid_signature(const HybridPublicKey& key, ByteView message,
                                           const HybridSignature& signature) noexcept {
  const auto key_bytes = key.view();
  const auto sig_bytes = signature.view();
  // Both halves are checked whatever the first one gives.
  const bool ed_ok =
      ed25519_verify_strict(key_bytes.first<32>(), message, sig_bytes.first<64>()).has_value();
  const bool mldsa_ok = mldsa_verify_cached(key_bytes.last<kMlDsa65PublicKeyLen>(), message,
                                            sig_bytes.last<kMlDsa65SignatureLen>());
  return ensure(ed_ok && mldsa_ok, CryptoError::BadSignature);
}

CryptoResult<KemPublicKey> kem_public_key_from_bytes(ByteView bytes) noexcept {
  if (bytes.size() != kKemPublicKeyLen) return std::unexpected(CryptoError::InvalidLength);
  const auto key = bytes.first<kKemPublicKeyLen>();
  if (!mlkem768::encapsulation_key_valid(key)) {
    return std::unexpected(CryptoError::InvalidPublicKey);
  }
  return copy_into<KemPublicKey>(key);
}

CryptoResult<KemCiphertext> kem_ciphertext_from_bytes(ByteView bytes) noexcept {
  if (bytes.size() != kKemCiphertextLen) return std::unexpected(CryptoError::InvalidLength);
  return copy_into<KemCiphertext>(bytes.first<kKemCiphertextLen>());
}

std::array<std::uint8_t, kKemCiphertextLen> kem_ciphertext_to_bytes(
    const KemCiphertext& ciphertext) noexcept {
  return ciphertext.bytes;
}

KemKeyPair kem_keypair_from_seed(std::span<const std::uint8_t, kKemSeedLen> seed) noexcept {
  KemKeyPair kp;
  kp.seed_ = SecretArray<kKemSeedLen>(seed);
  mlkem768::keygen_internal(seed.first<32>(), seed.last<32>(), kp.public_key_.bytes,
                            kp.secret_key_.writable());
  return kp;
}

CryptoResult<KemEncapsulation> kem_encapsulate_deterministic(
    const KemPublicKey& key, std::span<const std::uint8_t, 32> randomness) noexcept {
  if (!mlkem768::encapsulation_key_valid(key.view())) {
    return std::unexpected(CryptoError::InvalidPublicKey);
  }
  KemEncapsulation out;
  mlkem768::encaps_internal(key.view(), randomness, out.ciphertext.bytes,
                            out.shared_secret.writable());
  return out;
}

CryptoResult<KemEncapsulation> kem_encapsulate(const KemPublicKey& key) noexcept {
  SecretArray<32> m;
  if (auto r = random_fill(m.writable()); !r) return std::unexpected(r.error());
  return kem_encapsulate_deterministic(key, m.view());
}

SharedSecret32 kem_decapsulate(const KemKeyPair& key_pair,
                               const KemCiphertext& ciphertext) noexcept {
  SharedSecret32 out;
  mlkem768::decaps_internal(key_pair.decapsulation_key().view(), ciphertext.view(), out.writable());
  return out;
}

}  // namespace vantrel::crypto
