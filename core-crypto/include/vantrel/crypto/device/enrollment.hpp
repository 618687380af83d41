#pragma once
// Device enrolment: the exchange by which a new device joins an account through a device that
// already belongs to it, over one peer stream (messages in vantrel/proto/device/enrollment.hpp).
//
//   enrolling device                         new device
//   Begin                          ------>
//                                  <------   Request (its entry and pre-key bundle)
//   Sealed (the account, sealed)   ------>
//                                  <------   Confirm (decision, MAC, bundle for the account)
//
// Both sides hold the pairing code's secret. The enrolling device agrees an ephemeral X25519 key
// with the new device's X25519 identity key and encapsulates to its ML-KEM pre-key; the
// transcript digest and HKDF over the pairing secret and both shared secrets give the sealing
// key and the confirmation key. Each side is a small state machine that takes the messages in
// order and refuses any other.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/proto/device/enrollment.hpp"

namespace vantrel::crypto {

inline constexpr std::string_view kEnrollTranscriptLabel = "vantrel/v1/enroll-transcript";
inline constexpr std::string_view kEnrollKeyLabel = "vantrel/v1/enroll-key";
inline constexpr std::string_view kEnrollConfirmLabel = "vantrel/v1/enroll-confirm";

// The failure codes of an enrolment; the number is what the session maps to an error kind.
struct EnrollError {
  static constexpr std::uint8_t kInvalidPairing = 0;  // the entry is not the paired device
  static constexpr std::uint8_t kFailed = 1;          // a check failed, a wrong MAC, an abort
  static constexpr std::uint8_t kTooManyDevices = 3;
  static constexpr std::uint8_t kDeclined = 5;    // the new device declined
  static constexpr std::uint8_t kUnexpected = 6;  // a message other than the one expected
  static constexpr std::uint8_t kCrypto = 10;     // a primitive failed

  std::uint8_t code = kFailed;
  friend bool operator==(const EnrollError&, const EnrollError&) = default;
};

template <class T>
using EnrollResult = std::expected<T, EnrollError>;

// What the pairing code gives both sides.
struct PairingSecrets {
  proto::DeviceId device_id{};                  // the new device
  std::array<std::uint8_t, 32> endpoint_key{};  // its transport key
  std::uint64_t expires_at = 0;
  Key32 pairing_secret;
};

// The public values the transcript digest binds.
struct EnrollTranscriptParts {
  const PairingSecrets& pairing;
  const proto::X25519PublicKey& ephemeral_key;  // the enrolling device's
  const proto::X25519PublicKey& new_device_x25519;
  const proto::KemPublicKey& new_device_kem_key;
  const proto::KemCiphertext& kem_ciphertext;
};

struct EnrollExchangeKeys {
  Digest32 transcript{};
  Key32 sealing_key;
  Key32 confirmation_key;
};

// BLAKE3 key derivation under "vantrel/v1/enroll-transcript" over the new device's id, its
// endpoint key, the code's expiry as a big-endian u64, the ephemeral key, the new device's
// X25519 and KEM keys, and the KEM ciphertext.
Digest32 enroll_transcript(const EnrollTranscriptParts& parts) noexcept;
// HKDF-SHA256 (salt the transcript; input the pairing secret, the X25519 and the ML-KEM shared
// secrets; info "vantrel/v1/enroll-key"): the sealing key, then the confirmation key.
EnrollResult<EnrollExchangeKeys> enroll_key(const Digest32& transcript, const Key32& pairing_secret,
                                            const SharedSecret32& x25519_secret,
                                            const SharedSecret32& kem_secret) noexcept;
// HMAC-SHA256 under the confirmation key over the label, the transcript and the decision byte.
Digest32 enroll_confirm_mac(const EnrollExchangeKeys& keys, bool accepted) noexcept;
// The enrolling device's check of the answer: only a Confirm (else kUnexpected); the MAC for the
// decision it names, in constant time (else kFailed); declined is kDeclined; accepted needs the
// bundle, verified with the new device's key for the account (else kFailed).
EnrollResult<proto::PreKeyBundle> enroll_confirm_verify(
    const proto::EnrollMessage& message, const EnrollExchangeKeys& keys,
    const proto::HybridPublicKey& new_device_key, const Digest32& expected_fp_digest);

// What the new device takes from an accepted payload.
struct EnrolledAccount {
  IdentityKey identity;  // rebuilt from the payload's seeds
  std::string handle;    // normalised
  Digest32 fp_digest{};
  proto::DeviceList device_list;
  proto::PreKeyBundle enrolling_prekeys;
  proto::PeerEndpoint enrolling_reach;
  std::string account_text;
  std::optional<proto::Bytes> account_blob;
};

// The new device's checks of a decoded payload (every failure kFailed): 64 seed bytes, a handle
// that normalises, a device list that verifies under the rebuilt key and names this device
// exactly, and the enrolling device's bundle verifying with its entry's key. The seeds' copies
// are wiped whichever way it ends.
EnrollResult<EnrolledAccount> enroll_check_payload(proto::EnrollPayload& payload,
                                                   const DeviceKeySet& own);

// What the enrolling device knows of its account.
struct EnrollingAccount {
  const IdentityKey& identity;  // the account's root identity key
  std::string handle;
  proto::DeviceList device_list;  // the current, verified list
  const DeviceKeySet& own_keys;   // the enrolling device's own key set
  proto::PeerEndpoint reach;
  std::string account_text;
  std::optional<proto::Bytes> account_blob;
};

// A failed step: the code, and the message to send before stopping (an Abort), if any.
struct EnrollFailure {
  EnrollError error;
  std::optional<proto::EnrollMessage> reply;
  friend bool operator==(const EnrollFailure&, const EnrollFailure&) = default;
};

template <class T>
using EnrollStep = std::expected<T, EnrollFailure>;

class EnrollingSide {
 public:
  EnrollingSide(PairingSecrets pairing, EnrollingAccount account, std::uint64_t now);

  // The first message.
  EnrollStep<proto::EnrollMessage> begin();
  // Takes the Request and answers Sealed.
  EnrollStep<proto::EnrollMessage> on_request(const proto::EnrollMessage& message);
  // Takes the Confirm: the new device's bundle for the account when it accepted.
  EnrollStep<proto::PreKeyBundle> on_confirm(const proto::EnrollMessage& message);

  // The device list that names the new device (valid once the Sealed was sent).
  const proto::DeviceList& new_device_list() const noexcept { return new_list_; }

 private:
  enum class State : std::uint8_t { Start, AwaitRequest, AwaitConfirm, Done };
  EnrollFailure fail(std::uint8_t code, bool abort);

  PairingSecrets pairing_;
  EnrollingAccount account_;
  std::uint64_t now_;
  Digest32 fp_digest_{};
  State state_ = State::Start;
  std::optional<EnrollExchangeKeys> keys_;
  proto::HybridPublicKey new_device_key_;
  proto::DeviceList new_list_;
};

class NewDeviceSide {
 public:
  // `entry` is this device's own device-list entry, as it will stand in the account's list.
  NewDeviceSide(PairingSecrets pairing, const DeviceKeySet& own, proto::DeviceListEntry entry,
                std::uint64_t now);

  // Takes the Begin and answers Request.
  EnrollStep<proto::EnrollMessage> on_begin(const proto::EnrollMessage& message);
  // Takes the Sealed, checks the payload and answers Confirm; when `accept` is false the answer
  // declines (and the payload is dropped).
  EnrollStep<proto::EnrollMessage> on_sealed(const proto::EnrollMessage& message, bool accept);
  // The account, once a Confirm accepting it was produced.
  std::optional<EnrolledAccount>& account() noexcept { return account_; }

 private:
  enum class State : std::uint8_t { AwaitBegin, AwaitSealed, Done };
  EnrollFailure fail(std::uint8_t code);

  PairingSecrets pairing_;
  const DeviceKeySet& own_;
  proto::DeviceListEntry entry_;
  std::uint64_t now_;
  State state_ = State::AwaitBegin;
  proto::PreKeyBundle request_prekeys_;
  std::optional<EnrolledAccount> account_;
};

}  // namespace vantrel::crypto
