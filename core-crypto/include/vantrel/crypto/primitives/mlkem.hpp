#pragma once
// ML-KEM-768 (FIPS 203): the internal algorithms over fixed-size byte strings. Callers outside
// this library use the checked types of keys/hybrid_keys.hpp; the sealed boxes use the
// deterministic encapsulation with randomness they draw themselves.
//
// Everything that touches the decapsulation key, the seeds, the encapsulation randomness or the
// shared secret runs in constant time: no branch and no memory index depends on them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel::crypto::mlkem768 {

inline constexpr std::size_t kEncapsulationKeyLen = 1184;
inline constexpr std::size_t kDecapsulationKeyLen = 2400;
inline constexpr std::size_t kCiphertextLen = 1088;
inline constexpr std::size_t kSharedSecretLen = 32;

using EncapsulationKey = std::span<const std::uint8_t, kEncapsulationKeyLen>;
using DecapsulationKey = std::span<const std::uint8_t, kDecapsulationKeyLen>;
using Ciphertext = std::span<const std::uint8_t, kCiphertextLen>;

// ML-KEM.KeyGen_internal(d, z).
void keygen_internal(std::span<const std::uint8_t, 32> d, std::span<const std::uint8_t, 32> z,
                     std::span<std::uint8_t, kEncapsulationKeyLen> ek,
                     std::span<std::uint8_t, kDecapsulationKeyLen> dk) noexcept;

// The encapsulation-key check: every 12-bit coefficient of the key lies below q = 3329, so that
// decoding and encoding again gives the same bytes.
bool encapsulation_key_valid(EncapsulationKey ek) noexcept;

// The decapsulation-key check: the hash stored in the key matches the encapsulation key it
// embeds.
bool decapsulation_key_valid(DecapsulationKey dk) noexcept;

// ML-KEM.Encaps_internal(ek, m): the ciphertext and shared secret for randomness m. The key must
// have passed encapsulation_key_valid.
void encaps_internal(EncapsulationKey ek, std::span<const std::uint8_t, 32> m,
                     std::span<std::uint8_t, kCiphertextLen> c,
                     std::span<std::uint8_t, kSharedSecretLen> shared_secret) noexcept;

// ML-KEM.Decaps_internal(dk, c) with implicit rejection: a ciphertext that does not re-encrypt to
// itself gives J(z || c) instead, without revealing which case occurred.
void decaps_internal(DecapsulationKey dk, Ciphertext c,
                     std::span<std::uint8_t, kSharedSecretLen> shared_secret) noexcept;

}  // namespace vantrel::crypto::mlkem768
