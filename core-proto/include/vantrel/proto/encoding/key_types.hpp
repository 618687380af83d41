#pragma once
// The public key, signature and ciphertext values that records carry, as bare fixed-size byte
// arrays. Records in this library hold these types; core-crypto parses, checks and uses them
// (and owns every private key).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

// A fixed-size byte value; `Self` is the named type built on it, so `from` gives that type.
template <class Self, std::size_t N>
struct FixedBytes {
  static constexpr std::size_t size = N;
  std::array<std::uint8_t, N> bytes{};
  VANTREL_FIELDS(bytes)

  std::span<const std::uint8_t, N> view() const noexcept { return bytes; }
  static Self from(std::span<const std::uint8_t, N> b) noexcept {
    Self f;
    std::copy(b.begin(), b.end(), f.bytes.begin());
    return f;
  }
  friend bool operator==(const FixedBytes&, const FixedBytes&) = default;
  friend auto operator<=>(const FixedBytes&, const FixedBytes&) = default;
};

inline constexpr std::size_t kEd25519PublicKeyLen = 32;
inline constexpr std::size_t kEd25519SignatureLen = 64;
inline constexpr std::size_t kMlDsa65PublicKeyLen = 1952;
inline constexpr std::size_t kMlDsa65SignatureLen = 3309;
inline constexpr std::size_t kHybridPublicKeyLen =
    kEd25519PublicKeyLen + kMlDsa65PublicKeyLen;  // 1984
inline constexpr std::size_t kHybridSignatureLen =
    kEd25519SignatureLen + kMlDsa65SignatureLen;  // 3373
inline constexpr std::size_t kKemPublicKeyLen = 1184;
inline constexpr std::size_t kKemCiphertextLen = 1088;
inline constexpr std::size_t kX25519KeyLen = 32;

// Ed25519 key (32), then ML-DSA-65 key (1952).
struct HybridPublicKey : FixedBytes<HybridPublicKey, kHybridPublicKeyLen> {};
// Ed25519 signature (64), then ML-DSA-65 signature (3309).
struct HybridSignature : FixedBytes<HybridSignature, kHybridSignatureLen> {};
// An ML-KEM-768 encapsulation key and ciphertext.
struct KemPublicKey : FixedBytes<KemPublicKey, kKemPublicKeyLen> {};
struct KemCiphertext : FixedBytes<KemCiphertext, kKemCiphertextLen> {};
// An X25519 public key.
struct X25519PublicKey : FixedBytes<X25519PublicKey, kX25519KeyLen> {};

}  // namespace vantrel::proto
