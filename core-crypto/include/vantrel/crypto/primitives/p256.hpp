#pragma once
// NIST P-256 (secp256r1) through OpenSSL 3: point and scalar checks, public keys of scalars, key
// generation and ECDH. Points are SEC1 uncompressed only (0x04, X, Y: 65 bytes); the compressed
// and hybrid forms are refused. Scalars are 32 bytes big-endian with 0 < d < n.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::crypto {

inline constexpr std::size_t kP256PointSize = 65;
inline constexpr std::size_t kP256ScalarSize = 32;

using P256Point = std::array<std::uint8_t, kP256PointSize>;
using P256ScalarView = std::span<const std::uint8_t, kP256ScalarSize>;

// A generated key pair: the secret scalar (wiped with the pair) and its public point.
struct P256KeyPair {
  Key32 secret;
  P256Point public_key{};
};

// InvalidPublicKey unless `point` is 65 bytes, starts with 0x04 and lies on the curve.
CryptoResult<void> p256_check_point(ByteView point) noexcept;

// True when the 32 bytes, read big-endian, are a scalar d with 0 < d < n.
bool p256_is_valid_scalar(P256ScalarView scalar) noexcept;

// d·G, uncompressed; InvalidLength when the scalar is outside 0 < d < n.
CryptoResult<P256Point> p256_public_key(P256ScalarView scalar) noexcept;

// A fresh key pair: 32 random bytes, drawn again (at most 64 draws) until they form a valid
// scalar. Rng when the random source fails or no draw gave a scalar.
CryptoResult<P256KeyPair> p256_generate() noexcept;

// The big-endian X coordinate of d·peer, 32 bytes left-padded. InvalidPublicKey for a peer point
// that fails p256_check_point, InvalidLength for a scalar outside 0 < d < n.
CryptoResult<SharedSecret32> p256_ecdh(P256ScalarView scalar, ByteView peer) noexcept;

// True when `der` is a strict DER ECDSA signature: a SEQUENCE of exactly two INTEGERs r and s,
// each in minimal form, positive and below the group order n, short-form lengths only (a P-256
// signature is at most 72 bytes), nothing after the sequence.
bool p256_is_strict_der_signature(ByteView der) noexcept;

// ECDSA P-256 over SHA-256 of `message`. InvalidPublicKey for a point that fails
// p256_check_point, InvalidLength for a signature that is not strict DER, BadSignature when it
// does not verify.
CryptoResult<void> p256_ecdsa_verify_sha256(ByteView point, ByteView message,
                                            ByteView der) noexcept;

}  // namespace vantrel::crypto
