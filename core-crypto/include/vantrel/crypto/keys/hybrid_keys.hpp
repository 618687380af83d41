#pragma once
// Hybrid identity keys and signatures (Ed25519 + ML-DSA-65) and ML-KEM-768 key encapsulation.
//
// The public values (`HybridPublicKey`, `HybridSignature`, `KemPublicKey`, `KemCiphertext`) are
// the byte types of vantrel/proto/encoding/key_types.hpp that records carry; the parsers here check
// them. A value decoded from a record has not been checked: every operation that uses one checks
// what it relies on again (verification re-checks the Ed25519 key, encapsulation the modulus). The
// private halves (`IdentityKey`, `KemKeyPair`) live only here and wipe themselves.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/crypto/primitives/mldsa.hpp"
#include "vantrel/proto/encoding/key_types.hpp"

namespace vantrel::crypto {

using proto::HybridPublicKey;
using proto::HybridSignature;
using proto::KemCiphertext;
using proto::KemPublicKey;

inline constexpr std::size_t kEd25519PublicKeyLen = proto::kEd25519PublicKeyLen;  // 32
inline constexpr std::size_t kEd25519SignatureLen = proto::kEd25519SignatureLen;  // 64
inline constexpr std::size_t kMlDsa65PublicKeyLen = proto::kMlDsa65PublicKeyLen;  // 1952
inline constexpr std::size_t kMlDsa65SecretKeyLen = 4032;
inline constexpr std::size_t kMlDsa65SignatureLen = proto::kMlDsa65SignatureLen;  // 3309
inline constexpr std::size_t kHybridPublicKeyLen = proto::kHybridPublicKeyLen;    // 1984
inline constexpr std::size_t kHybridSignatureLen = proto::kHybridSignatureLen;    // 3373
inline constexpr std::size_t kKemPublicKeyLen = proto::kKemPublicKeyLen;          // 1184
inline constexpr std::size_t kKemSecretKeyLen = 2400;
inline constexpr std::size_t kKemCiphertextLen = proto::kKemCiphertextLen;  // 1088
inline constexpr std::size_t kIdentitySeedsLen = 64;  // Ed25519 seed, then ML-DSA-65 seed
inline constexpr std::size_t kKemSeedLen = 64;        // d, then z

// The signing half of a hybrid identity: the two seeds it was made from and the keys expanded
// from them once (the ML-DSA-65 key with its matrix, ready for signing). Copyable (each copy
// wipes itself); only the seeds are ever stored.
class IdentityKey {
 public:
  // The 64 stored bytes: the Ed25519 seed, then the ML-DSA-65 seed.
  const SecretArray<kIdentitySeedsLen>& seeds() const noexcept { return seeds_; }
  const HybridPublicKey& public_key() const noexcept { return public_key_; }

 private:
  friend IdentityKey identity_key_from_parts(std::span<const std::uint8_t, 32>,
                                             std::span<const std::uint8_t, 32>) noexcept;
  friend CryptoResult<HybridSignature> sign_hybrid(const IdentityKey&, ByteView) noexcept;
  IdentityKey() = default;

  SecretArray<kIdentitySeedsLen> seeds_;
  SecretArray<64> ed25519_secret_;  // libsodium's form: seed, then public key
  mldsa65::ExpandedSigningKey mldsa_key_;
  HybridPublicKey public_key_;
};

// An ML-KEM-768 key pair from a 64-byte seed. The seed and the decapsulation key are secret.
class KemKeyPair {
 public:
  const SecretArray<kKemSeedLen>& seed() const noexcept { return seed_; }
  const KemPublicKey& public_key() const noexcept { return public_key_; }
  const SecretArray<kKemSecretKeyLen>& decapsulation_key() const noexcept { return secret_key_; }

 private:
  friend KemKeyPair kem_keypair_from_seed(std::span<const std::uint8_t, kKemSeedLen>) noexcept;
  KemKeyPair() = default;

  SecretArray<kKemSeedLen> seed_;
  SecretArray<kKemSecretKeyLen> secret_key_;
  KemPublicKey public_key_;
};

struct KemEncapsulation {
  KemCiphertext ciphertext;
  SharedSecret32 shared_secret;
};

// --- hybrid identity keys and signatures ---

// Exactly 1984 bytes (else InvalidLength); the Ed25519 half must be the canonical encoding of a
// curve point that is not of small order (else InvalidPublicKey). The ML-DSA half is taken as it
// is: a wrong key shows only as a signature that fails.
CryptoResult<HybridPublicKey> hybrid_public_key_from_bytes(ByteView bytes) noexcept;
std::array<std::uint8_t, kHybridPublicKeyLen> hybrid_public_key_to_bytes(
    const HybridPublicKey& key) noexcept;
// Checks only the length (3373).
CryptoResult<HybridSignature> hybrid_signature_from_bytes(ByteView bytes) noexcept;

// 64 fresh random bytes split into the two seeds.
CryptoResult<IdentityKey> generate_identity_key() noexcept;
IdentityKey identity_key_from_parts(std::span<const std::uint8_t, 32> ed25519_seed,
                                    std::span<const std::uint8_t, 32> mldsa_seed) noexcept;
IdentityKey identity_key_from_seeds(
    std::span<const std::uint8_t, kIdentitySeedsLen> seeds) noexcept;
std::array<std::uint8_t, kHybridPublicKeyLen> identity_public_key_bytes(
    const IdentityKey& key) noexcept;

// Ed25519 over the message, then hedged ML-DSA-65 (empty context) with 32 fresh random bytes.
CryptoResult<HybridSignature> sign_hybrid(const IdentityKey& key, ByteView message) noexcept;
// Both halves are always checked; success only when both verify, else BadSignature.
CryptoResult<void> verify_hybrid_signature(const HybridPublicKey& key, ByteView message,
                                           const HybridSignature& signature) noexcept;

// The Ed25519 half's rule on its own: S below the group order, R and the key canonical curve
// points not of small order, and R equal to the recomputed value [S]B - [k]A.
CryptoResult<void> ed25519_verify_strict(std::span<const std::uint8_t, 32> public_key,
                                         ByteView message,
                                         std::span<const std::uint8_t, 64> signature) noexcept;
// The key check of the Ed25519 half: a canonical encoding of a curve point of order not
// dividing 8. Points with a small-order component (mixed order) are accepted.
bool ed25519_public_key_acceptable(std::span<const std::uint8_t, 32> key) noexcept;

// --- ML-KEM-768 ---

// Exactly 1184 bytes (else InvalidLength) whose twelve-bit coefficients all lie below 3329
// (else InvalidPublicKey).
CryptoResult<KemPublicKey> kem_public_key_from_bytes(ByteView bytes) noexcept;
CryptoResult<KemCiphertext> kem_ciphertext_from_bytes(ByteView bytes) noexcept;
std::array<std::uint8_t, kKemCiphertextLen> kem_ciphertext_to_bytes(
    const KemCiphertext& ciphertext) noexcept;

// ML-KEM.KeyGen_internal(d, z) with d = seed[0..32), z = seed[32..64).
KemKeyPair kem_keypair_from_seed(std::span<const std::uint8_t, kKemSeedLen> seed) noexcept;

// Encapsulation with 32 fresh random bytes (Rng when the source fails). A key that fails the
// modulus check (one decoded from a record without kem_public_key_from_bytes) is
// InvalidPublicKey.
CryptoResult<KemEncapsulation> kem_encapsulate(const KemPublicKey& key) noexcept;
// ML-KEM.Encaps_internal with caller-drawn randomness, for the sealed boxes. Same key check.
CryptoResult<KemEncapsulation> kem_encapsulate_deterministic(
    const KemPublicKey& key, std::span<const std::uint8_t, 32> randomness) noexcept;
// Never fails: a tampered ciphertext gives an unrelated secret (implicit rejection).
SharedSecret32 kem_decapsulate(const KemKeyPair& key_pair,
                               const KemCiphertext& ciphertext) noexcept;

}  // namespace vantrel::crypto
