#pragma once
// Contact requests: a one-shot sealed message to a device the sender has never talked to, made
// of one session agreement and the first message of a ratchet session, which neither side keeps.
// The plaintext is the label "vantrel/v1/contact-request" followed by the request body.

#include <cstdint>
#include <string_view>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/delivery/pqxdh.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/proto/delivery/ratchet_message.hpp"
#include "vantrel/proto/encoding/key_types.hpp"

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

}  // namespace vantrel::crypto
