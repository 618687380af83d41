#pragma once
// PQXDH session agreement: the initiator agrees a 32-byte secret with a responder that need not
// be online, from the responder's X25519 identity key, its X25519 signed pre-key and its
// ML-KEM-768 pre-key. Three X25519 agreements and one encapsulation feed one HKDF-SHA512
// derivation; both sides build the same 162-byte associated data, which binds the session to the
// two devices and the two accounts. There are no one-time pre-keys: the responder's caller
// refuses a repeated initial message by its replay tag.
//
// Every operation is a pure function of its arguments (and, for the initiator, fresh
// randomness); the responder's key set is only read. Every intermediate secret is wiped on every
// path; the results carry secrets that wipe themselves.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vantrel/crypto/base/crypto_error.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/delivery/ratchet_message.hpp"
#include "vantrel/proto/device/device.hpp"
#include "vantrel/proto/encoding/key_types.hpp"

namespace vantrel::crypto {

inline constexpr std::string_view kPqxdhLabel = "vantrel/v1/pqxdh";
inline constexpr std::size_t kPqxdhAssociatedDataLen = 162;
inline constexpr std::uint64_t kInitialMessageMaxAge = 2'592'000;  // 30 days
inline constexpr std::uint64_t kInitialMessageMaxAhead = 86'400;   // one day

using PqxdhAssociatedData = SecretArray<kPqxdhAssociatedDataLen>;
using ReplayTag = std::array<std::uint8_t, 16>;

// What the initiator knows of the responder: its verified device-list entry and pre-key bundle.
struct PqxdhPeer {
  proto::KemPublicKey kem_prekey;
  Digest32 fingerprint_digest{};  // the responder account's user digest
  proto::DeviceId device_id{};
  proto::X25519PublicKey identity_dh_key;
  proto::X25519PublicKey signed_prekey;
  std::uint32_t signed_prekey_id = 0;
  std::uint32_t kem_prekey_id = 0;
};

struct PqxdhInitiation {
  PqxdhAssociatedData associated_data;
  SharedSecret32 shared_secret;
  proto::InitialMessage initial_message;
};

struct PqxdhAcceptance {
  PqxdhAssociatedData associated_data;
  SharedSecret32 shared_secret;
  Key32 signed_prekey_secret;  // the responder's first own ratchet secret
};

// One side of the associated data.
struct PqxdhParty {
  Digest32 fingerprint_digest{};
  proto::DeviceId device_id{};
  std::array<std::uint8_t, 32> identity_dh_key{};
};

// Draws the ephemeral secret, then the encapsulation randomness (Rng when a draw fails).
CryptoResult<PqxdhInitiation> pqxdh_initiate(
    std::span<const std::uint8_t, 32> own_identity_dh_secret, const proto::DeviceId& own_device_id,
    const Digest32& own_fingerprint_digest, const PqxdhPeer& peer, std::uint64_t sent_at);
// The deterministic core. NonContributory when an agreement gives all zeros; InvalidPublicKey
// when the peer's KEM pre-key fails the key check.
CryptoResult<PqxdhInitiation> pqxdh_initiate_with(
    std::span<const std::uint8_t, 32> own_identity_dh_secret, const proto::DeviceId& own_device_id,
    const Digest32& own_fingerprint_digest, const PqxdhPeer& peer, std::uint64_t sent_at,
    std::span<const std::uint8_t, 32> ephemeral_secret,
    std::span<const std::uint8_t, 32> encapsulation_randomness);

// The responder's side. `expected_identity_key` is the sending device's X25519 identity key as
// its verified device list gives it (`dh_identity`). Checks, in this order: the age (Expired
// when older than 30 days or more than a day ahead), the KEM ciphertext's length
// (MalformedSession unless 1,088), the signed and KEM pre-key ids (UnknownPreKey unless current
// or retained), the initiator's identity key (Decryption unless it is the expected one), then
// the agreements (NonContributory).
CryptoResult<PqxdhAcceptance> pqxdh_accept(const DeviceKeySet& key_set,
                                           const Digest32& own_fingerprint_digest,
                                           const Digest32& peer_fingerprint_digest,
                                           const proto::DeviceId& peer_device_id,
                                           const proto::X25519PublicKey& expected_identity_key,
                                           const proto::InitialMessage& message, std::uint64_t now);

// HKDF-SHA512 over 32 bytes of 0xFF and the four secrets, salt 64 zero bytes, info
// "vantrel/v1/pqxdh", 32 bytes.
CryptoResult<SharedSecret32> pqxdh_kdf(const SharedSecret32& dh1, const SharedSecret32& dh2,
                                       const SharedSecret32& dh3,
                                       const SharedSecret32& kem_secret) noexcept;

// 0x05, A's identity key, 0x05, B's identity key, A's and B's device ids, A's and B's digests.
PqxdhAssociatedData pqxdh_associated_data(const PqxdhParty& initiator,
                                          const PqxdhParty& responder) noexcept;

// The first 16 bytes of BLAKE3 over the ephemeral key and the KEM ciphertext.
ReplayTag initial_message_replay_tag(const proto::InitialMessage& message) noexcept;

}  // namespace vantrel::crypto
