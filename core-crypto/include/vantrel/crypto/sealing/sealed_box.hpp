#pragma once
// Hybrid sealed boxes: a message encrypted to a recipient's X25519 and ML-KEM-768 keys without a
// prior session. An ephemeral X25519 agreement and an ML-KEM encapsulation give one box key
// (HKDF-SHA256 over both secrets), and XChaCha20-Poly1305 seals under it. The box stays
// confidential while either agreement holds. Two kinds exist, alike but for their label: the
// organisation key sealed to a member device, and a mail copy sealed to an archive node.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/proto/encoding/key_types.hpp"

namespace vantrel::crypto {

inline constexpr std::string_view kOrgRekeyDeviceLabel = "vantrel/v1/org-rekey-device";
inline constexpr std::string_view kArchiveSealLabel = "vantrel/v1/archive-seal";

enum class SealKind : std::uint8_t { OrgRekeyDevice = 0, Archive = 1 };
std::string_view seal_label(SealKind kind) noexcept;

// What the sender needs of the recipient.
struct SealRecipient {
  proto::KemPublicKey kem_key;
  proto::X25519PublicKey x25519_key;
};

// The box has no byte form of its own: the records that carry it place the four fields.
struct HybridSealedBox {
  proto::X25519PublicKey ephemeral_key;
  proto::KemCiphertext kem_ciphertext;
  Nonce24 nonce{};
  std::vector<std::uint8_t> ciphertext;  // plaintext length + 16
  friend bool operator==(const HybridSealedBox&, const HybridSealedBox&) = default;
};

// The box key: HKDF-SHA256 with `salt` (BLAKE3 of the recipient's X25519 key then KEM key),
// input the X25519 then the ML-KEM shared secret, info the label, the ephemeral key, the
// recipient's X25519 key, the BLAKE3 of its KEM key and the KEM ciphertext.
CryptoResult<Key32> hybrid_seal_kdf(std::string_view label, std::span<const std::uint8_t, 32> salt,
                                    const proto::X25519PublicKey& x25519_key,
                                    const proto::KemPublicKey& kem_key,
                                    const SharedSecret32& x25519_secret,
                                    const SharedSecret32& kem_secret,
                                    const proto::X25519PublicKey& ephemeral_key,
                                    const proto::KemCiphertext& kem_ciphertext) noexcept;

// The salt of a recipient's box keys.
Digest32 hybrid_seal_salt(const proto::X25519PublicKey& x25519_key,
                          const proto::KemPublicKey& kem_key) noexcept;
// The digest that names an archive node's key pair (offsite item keys, archive copy headers):
// the same hash as the salt of its box keys.
inline Digest32 archive_key_digest(const proto::X25519PublicKey& x25519_key,
                                   const proto::KemPublicKey& kem_key) noexcept {
  return hybrid_seal_salt(x25519_key, kem_key);
}

// Seals with caller-drawn randomness: the ephemeral X25519 secret, the encapsulation randomness
// and the nonce. Deterministic; every secret is wiped on return.
CryptoResult<HybridSealedBox> hybrid_seal_with(SealKind kind, const SealRecipient& recipient,
                                               ByteView associated_data, ByteView plaintext,
                                               std::span<const std::uint8_t, 32> encaps_randomness,
                                               std::span<const std::uint8_t, 32> ephemeral_secret,
                                               std::span<const std::uint8_t, 24> nonce);

// Opens a box of `kind` with the recipient's X25519 secret and ML-KEM key pair. A wrong key,
// associated data, label or any changed field is Decryption; an all-zero agreement is
// NonContributory.
CryptoResult<SecretBytes> hybrid_open(SealKind kind,
                                      std::span<const std::uint8_t, 32> x25519_secret,
                                      const KemKeyPair& kem_key_pair, ByteView associated_data,
                                      const HybridSealedBox& box);

// The organisation key to a member device. Draws the encapsulation randomness, the ephemeral
// secret and the nonce first (in this order; Rng and nothing sealed when the source fails).
CryptoResult<HybridSealedBox> org_rekey_device_seal(const SealRecipient& recipient,
                                                    ByteView associated_data, ByteView plaintext);
CryptoResult<HybridSealedBox> org_rekey_device_seal_with(
    const SealRecipient& recipient, ByteView associated_data, ByteView plaintext,
    std::span<const std::uint8_t, 32> encaps_randomness,
    std::span<const std::uint8_t, 32> ephemeral_secret, std::span<const std::uint8_t, 24> nonce);
CryptoResult<SecretBytes> org_rekey_device_open(std::span<const std::uint8_t, 32> x25519_secret,
                                                const KemKeyPair& kem_key_pair,
                                                ByteView associated_data,
                                                const HybridSealedBox& box);

// A copy to an archive node: draws the ephemeral secret, agrees, encapsulates (drawing its own
// randomness), derives the key and only then draws the nonce.
CryptoResult<HybridSealedBox> archive_seal(const SealRecipient& recipient, ByteView associated_data,
                                           ByteView plaintext);

}  // namespace vantrel::crypto
