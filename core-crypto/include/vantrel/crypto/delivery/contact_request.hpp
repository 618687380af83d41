#pragma once
// Contact requests: a one-shot sealed message to a device the sender has never talked to, made
// of one session agreement and the first message of a ratchet session, which neither side keeps.
// The plaintext is the label "vantrel/v1/contact-request" followed by the request body.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/delivery/pqxdh.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/proto/delivery/ratchet_message.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/identity/contact_card.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::crypto {

inline constexpr std::string_view kContactRequestLabel = "vantrel/v1/contact-request";

struct OpenedContactRequest {
  SecretBytes body;
  SharedSecret32 shared_secret;  // of the agreement
};

// Seals `body` to the device the agreement was made with: `peer_signed_prekey` is its first ratchet
// key, the KEM pre-key its KEM key. Draws the sender's ratchet secret (Rng when the draw fails).
CryptoResult<proto::SealedContactRequest> contact_request_seal(
    const PqxdhInitiation& agreement, const proto::X25519PublicKey& peer_signed_prekey,
    std::uint32_t peer_kem_prekey_id, const proto::KemPublicKey& peer_kem_prekey, ByteView body,
    std::uint64_t now);
CryptoResult<proto::SealedContactRequest> contact_request_seal_with(
    const PqxdhInitiation& agreement, const proto::X25519PublicKey& peer_signed_prekey,
    std::uint32_t peer_kem_prekey_id, const proto::KemPublicKey& peer_kem_prekey, ByteView body,
    std::uint64_t now, const Key32& ratchet_secret);

// Accepts the agreement (every error of pqxdh_accept passes through, Expired first), then opens
// the first message; a plaintext without the label is Decryption. `expected_identity_key` is the
// sending device's X25519 identity key from its verified device list.
CryptoResult<OpenedContactRequest> contact_request_open(
    const DeviceKeySet& key_set, const Digest32& own_fingerprint_digest,
    const Digest32& peer_fingerprint_digest, const proto::DeviceId& peer_device_id,
    const proto::X25519PublicKey& expected_identity_key, const proto::SealedContactRequest& request,
    std::uint64_t now);

// ---- the proofs a request carries --------------------------------------------------------------
//
// What entitles a request from someone who is not yet a contact to be looked at: a proof of work
// over the request and its recipient, or a tag made with an invite key the recipient issued
// (over the sender's address, or over both parties' addresses and digests). The personal code is
// an invite key that never expires, derived from the account's secret and a generation.

// The failures, numbered as the contact layer's errors of the same names.
enum class RequestProofError : std::uint8_t {
  InvalidProof = 1,  // a difficulty above 26, or no counter solves it
  Encoding = 8,      // a note over 280 bytes, a card or an address text that does not encode
  Crypto = 9,        // the key derivation failed
};
template <class T>
using RequestProofResult = std::expected<T, RequestProofError>;

inline constexpr std::string_view kPowContext = "vantrel/v1/pow";
inline constexpr std::string_view kInviteTagLabel = "vantrel/v1/invite";
inline constexpr std::string_view kInviteAcceptLabel = "vantrel/v1/invite-accept";
inline constexpr std::string_view kPersonalCodeLabel = "vantrel/v1/personal-code";
inline constexpr std::uint8_t kRequestPowMinBits = 20;
inline constexpr std::uint8_t kRequestPowMaxBits = 26;
using InviteKey = SecretArray<16>;

// BLAKE3 of the card's fields (wire order, no version, the signature included) followed by the
// note as a byte string. Encoding for a note over 280 bytes (checked first) or a card that does
// not encode.
RequestProofResult<Digest32> request_digest(const proto::ContactCard& card, std::string_view note);

// The hash a proof-of-work counter is judged by: BLAKE3 derive_key "vantrel/v1/pow" over the
// digest, the recipient's address text and the counter as 8 bytes little-endian.
Digest32 request_pow_hash(const Digest32& digest, std::string_view recipient,
                          std::uint64_t counter) noexcept;

// The first counter whose hash has max(difficulty, 20) leading zero bits. InvalidProof for a
// difficulty above 26 (before any work) or when every counter fails; a digest failure as it is.
// CPU-bound for seconds: run it on the blocking pool.
RequestProofResult<std::uint64_t> solve_pow(const proto::ContactCard& card, std::string_view note,
                                            const proto::UserAddress& recipient,
                                            std::uint8_t difficulty);

// HMAC-SHA256 with the invite key over "vantrel/v1/invite" and the sender's address text.
Digest32 invite_tag(std::span<const std::uint8_t, 16> key, std::string_view address) noexcept;

// HMAC-SHA256 with the invite key over "vantrel/v1/invite-accept", the two digests, then each
// address text after its length as 2 bytes big-endian. The first party issued the key. Encoding
// for a text over 65,535 bytes.
RequestProofResult<Digest32> invite_accept_tag(std::span<const std::uint8_t, 16> key,
                                               std::string_view first_address,
                                               const Digest32& first_digest,
                                               std::string_view second_address,
                                               const Digest32& second_digest) noexcept;

// The personal code's key: HKDF-SHA256 (empty salt) of the 64-byte account secret with the info
// "vantrel/v1/personal-code" and the generation as 4 bytes big-endian. Crypto on failure, the
// output wiped.
RequestProofResult<InviteKey> personal_code_digest(std::span<const std::uint8_t, 64> secret,
                                                   std::uint32_t generation) noexcept;

}  // namespace vantrel::crypto
