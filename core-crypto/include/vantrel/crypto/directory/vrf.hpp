#pragma once
// ECVRF-EDWARDS25519-SHA512-TAI (RFC 9381, suite 0x03) on libsodium's Ed25519 arithmetic: the
// key directory's verifiable random function, which turns an account's label into the position
// of its leaf. The intermediate steps are exposed for the RFC's test vectors.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::crypto {

using VrfPoint = std::array<std::uint8_t, 32>;
using VrfScalar = std::array<std::uint8_t, 32>;
using VrfProof = std::array<std::uint8_t, 80>;  // Gamma (32), c (16), s (32)
using VrfOutput = std::array<std::uint8_t, 64>;

// A VRF public key that decodes to a curve point in its canonical encoding and is not of small
// order.
struct VrfPublicKey {
  VrfPoint bytes{};
  friend bool operator==(const VrfPublicKey&, const VrfPublicKey&) = default;
};
CryptoResult<VrfPublicKey> vrf_public_key_from_bytes(ByteView bytes) noexcept;

// The secret key: the 32-byte seed and what RFC 8032 expands it to (the clamped scalar x and
// the nonce prefix). Wipes itself.
class VrfSecretKey {
 public:
  static VrfSecretKey from_seed(std::span<const std::uint8_t, 32> seed) noexcept;
  const VrfPublicKey& public_key() const noexcept { return public_; }
  std::span<const std::uint8_t, 32> scalar() const noexcept { return x_.view(); }
  std::span<const std::uint8_t, 32> nonce_prefix() const noexcept { return prefix_.view(); }

 private:
  VrfSecretKey() = default;
  SecretArray<32> x_;
  SecretArray<32> prefix_;
  VrfPublicKey public_;
};

// encode_to_curve by try-and-increment: the point H (cofactor cleared) and the counter used.
struct VrfHashToCurve {
  VrfPoint h{};
  std::uint8_t ctr = 0;
};
std::optional<VrfHashToCurve> vrf_encode_to_curve(const VrfPublicKey& pk, ByteView alpha) noexcept;

// The nonce: SHA-512 of the nonce prefix and H (k_string), and that reduced mod L (k).
std::array<std::uint8_t, 64> vrf_nonce_string(std::span<const std::uint8_t, 32> prefix,
                                              const VrfPoint& h) noexcept;
VrfScalar vrf_nonce(std::span<const std::uint8_t, 32> prefix, const VrfPoint& h) noexcept;

// The 16-byte challenge over five points.
std::array<std::uint8_t, 16> vrf_challenge(const VrfPoint& p1, const VrfPoint& p2,
                                           const VrfPoint& p3, const VrfPoint& p4,
                                           const VrfPoint& p5) noexcept;

// Proving; the intermediate points U = kB and V = kH are returned for the vectors.
struct VrfProveResult {
  VrfProof pi{};
  VrfPoint u{};
  VrfPoint v{};
};
CryptoResult<VrfProveResult> vrf_prove_detailed(const VrfSecretKey& key, ByteView alpha) noexcept;
CryptoResult<VrfProof> vrf_prove(const VrfSecretKey& key, ByteView alpha) noexcept;

// beta: SHA-512 over the suite, 0x03, the cofactor times Gamma, and 0x00.
std::optional<VrfOutput> vrf_proof_to_hash(const VrfProof& pi) noexcept;

// The output when `pi` is a valid proof for `alpha` under `pk`; none otherwise.
std::optional<VrfOutput> vrf_verify(const VrfPublicKey& pk, const VrfProof& pi,
                                    ByteView alpha) noexcept;

}  // namespace vantrel::crypto
