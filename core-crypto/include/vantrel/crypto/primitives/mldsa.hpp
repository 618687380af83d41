#pragma once
// ML-DSA-65 (FIPS 204) over fixed-size byte strings: key generation from a 32-byte seed, the
// pure signing wrapper with a context string and caller-given randomness (all zeros gives the
// deterministic variant, fresh bytes the hedged one), and verification. Callers outside this
// library sign through hybrid_keys.hpp.
//
// Key generation and signing run in constant time on the seed and the secret key. Only
// decisions that are independent of the values kept are revealed: which candidate coefficients
// the rejection samplers drop, whether a signing attempt is rejected and by which of its bounds,
// and the challenge seed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vantrel::crypto::mldsa65 {

inline constexpr std::size_t kPublicKeyLen = 1952;
inline constexpr std::size_t kSecretKeyLen = 4032;
inline constexpr std::size_t kSignatureLen = 3309;
inline constexpr std::size_t kSeedLen = 32;
inline constexpr std::size_t kRandomnessLen = 32;
inline constexpr std::size_t kMuLen = 64;
inline constexpr std::size_t kMaxContextLen = 255;

using PublicKey = std::span<const std::uint8_t, kPublicKeyLen>;
using SecretKey = std::span<const std::uint8_t, kSecretKeyLen>;

// ML-DSA.KeyGen_internal(xi).
void keygen_internal(std::span<const std::uint8_t, kSeedLen> xi,
                     std::span<std::uint8_t, kPublicKeyLen> pk,
                     std::span<std::uint8_t, kSecretKeyLen> sk) noexcept;

// ML-DSA.Sign(sk, message, context) with the given per-signature randomness. False when the
// context is longer than 255 bytes or no attempt was accepted within the loop bound (which a
// key made by keygen_internal reaches with probability far below 2^-128).
bool sign(SecretKey sk, std::span<const std::uint8_t> message,
          std::span<const std::uint8_t> context, std::span<const std::uint8_t, kRandomnessLen> rnd,
          std::span<std::uint8_t, kSignatureLen> signature) noexcept;

// A signing key expanded once (the matrix A and the secret vectors in the transform domain,
// about 47 KiB on the heap, wiped when released), for signing many messages with one key.
// A default-constructed key signs nothing.
class ExpandedSigningKey {
 public:
  ExpandedSigningKey() noexcept;
  explicit ExpandedSigningKey(SecretKey sk);
  ExpandedSigningKey(const ExpandedSigningKey& other);
  ExpandedSigningKey& operator=(const ExpandedSigningKey& other);
  ExpandedSigningKey(ExpandedSigningKey&& other) noexcept;
  ExpandedSigningKey& operator=(ExpandedSigningKey&& other) noexcept;
  ~ExpandedSigningKey();

  // As `sign` below.
  bool sign(std::span<const std::uint8_t> message, std::span<const std::uint8_t> context,
            std::span<const std::uint8_t, kRandomnessLen> rnd,
            std::span<std::uint8_t, kSignatureLen> signature) const noexcept;

  struct Parts;

 private:
  friend bool sign_mu(SecretKey, std::span<const std::uint8_t, kMuLen>,
                      std::span<const std::uint8_t, kRandomnessLen>,
                      std::span<std::uint8_t, kSignatureLen>) noexcept;
  std::unique_ptr<Parts> parts_;
};

// ML-DSA.Sign_internal from the message representative mu = H(tr || M', 64).
bool sign_mu(SecretKey sk, std::span<const std::uint8_t, kMuLen> mu,
             std::span<const std::uint8_t, kRandomnessLen> rnd,
             std::span<std::uint8_t, kSignatureLen> signature) noexcept;

// ML-DSA.Verify(pk, message, signature, context). False for a signature of the wrong length, a
// malformed hint, a context longer than 255 bytes, or a signature that does not verify.
bool verify(PublicKey pk, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> context,
            std::span<const std::uint8_t> signature) noexcept;

// ML-DSA.Verify_internal from mu.
bool verify_mu(PublicKey pk, std::span<const std::uint8_t, kMuLen> mu,
               std::span<const std::uint8_t> signature) noexcept;

// mu = H(H(pk, 64) || 0 || |context| || context || message, 64); false for a long context.
bool message_representative(PublicKey pk, std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> context,
                            std::span<std::uint8_t, kMuLen> mu) noexcept;

}  // namespace vantrel::crypto::mldsa65
