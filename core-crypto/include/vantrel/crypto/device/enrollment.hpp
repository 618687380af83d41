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
#include <vector>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/proto/device/enrollment.hpp"

namespace vantrel::crypto {

inline constexpr std::string_view kEnrollTranscriptLabel = "vantrel/v1/enroll-transcript";
inline constexpr std::string_view kEnrollKeyLabel = "vantrel/v1/enroll-key";
inline constexpr std::string_view kEnrollConfirmLabel = "vantrel/v1/enroll-confirm";

// The failure codes of an enrolment, one byte on both sides; the number is what the session maps
// to an error kind.
struct EnrollError {
  static constexpr std::uint8_t kCodeExpired = 0;      // the pairing code's expiry has passed
  static constexpr std::uint8_t kVerifyFailed = 1;     // a key, id, signature, list or MAC check
  static constexpr std::uint8_t kAgreementFailed = 2;  // an all-zero agreement, a grant not opening
  static constexpr std::uint8_t kTooManyDevices = 3;   // a full list, or a bound exceeded
  static constexpr std::uint8_t kAlreadyEnrolled = 4;  // the new device is in the list already
  static constexpr std::uint8_t kDeclined = 5;         // the new device declined
  static constexpr std::uint8_t kProtocolViolation = 6;  // out of turn, undecodable, or an Abort
  static constexpr std::uint8_t kTimedOut = 7;
  static constexpr std::uint8_t kTransportFailed = 8;
  static constexpr std::uint8_t kPolicyRestricted = 9;  // the organisation does not admit the kind
  static constexpr std::uint8_t kCryptoFailed = 10;     // generation, derivation, sealing, signing
  // The enrolling side's temporary endpoint did not bind: its own failure, never sent, told
  // apart from a transport failure during the exchange (the network, not the pairing, failed).
  static constexpr std::uint8_t kEndpointUnbound = 11;

  std::uint8_t code = kVerifyFailed;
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

// The values the transcript digest binds.
struct EnrollTranscriptParts {
  const PairingSecrets& pairing;
  ByteView offer_payload;  // the Request frame's payload exactly as sent and received
  const proto::X25519PublicKey& ephemeral_key;  // the enrolling device's
  const proto::KemCiphertext& kem_ciphertext;
};

struct EnrollExchangeKeys {
  Digest32 transcript{};
  Key32 sealing_key;
  Key32 confirmation_key;
};

// BLAKE3 key derivation under "vantrel/v1/enroll-transcript" over the new device's id, its
// endpoint key, the code's expiry as a big-endian u64, the Request frame's payload (format byte
// and encoded message), the ephemeral key and the KEM ciphertext.
Digest32 enroll_transcript(const EnrollTranscriptParts& parts) noexcept;
// HKDF-SHA256 (salt the transcript; input the pairing secret, the X25519 and the ML-KEM shared
// secrets; info "vantrel/v1/enroll-key"): the sealing key, then the confirmation key.
EnrollResult<EnrollExchangeKeys> enroll_key(const Digest32& transcript, const Key32& pairing_secret,
                                            const SharedSecret32& x25519_secret,
                                            const SharedSecret32& kem_secret) noexcept;
// HMAC-SHA256 under the confirmation key over the label, the transcript and the decision byte.
Digest32 enroll_confirm_mac(const EnrollExchangeKeys& keys, bool accepted) noexcept;
// The Confirm for a decision under the exchange's keys (the bundle only when accepted).
proto::EnrollMessage enroll_confirm_message(const EnrollExchangeKeys& keys, bool accepted,
                                            std::optional<proto::PreKeyBundle> bundle);
// The enrolling device's check of the answer: only a Confirm (else kProtocolViolation); the MAC
// for the decision it names, in constant time (else kVerifyFailed); declined is kDeclined;
// accepted needs the bundle, verified with the new device's key for the account (else
// kVerifyFailed).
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

// The new device's checks of a decoded payload (every failure kVerifyFailed): 64 seed bytes, a
// handle that normalises, a device list that verifies under the rebuilt key and names this
// device exactly, and the enrolling device's bundle verifying with the key of the first entry of
// its id, which must be another device's. The seeds' copies are wiped whichever way it ends.
EnrollResult<EnrolledAccount> enroll_check_payload(proto::EnrollPayload& payload,
                                                   const DeviceKeySet& own);

// The enrolling device's sealing of a payload for the device of `request`: a fresh ephemeral
// X25519 key agreed with the entry's X25519 key (an all-zero result: kVerifyFailed), an
// encapsulation to the bundle's KEM pre-key, the transcript over `offer_payload`, the keys, and
// the payload sealed under a fresh nonce (a sealed form over its bound: kTooManyDevices). The
// encoded payload is wiped on every path.
struct SealedGrant {
  proto::EnrollSealed sealed;
  EnrollExchangeKeys keys;
};
EnrollResult<SealedGrant> seal_enroll_payload(const PairingSecrets& pairing, ByteView offer_payload,
                                              const proto::EnrollRequest& request,
                                              const proto::EnrollPayload& payload);

// Whether the organisation admits a device kind: never a kind outside the six known ones; every
// known kind when the policy gives no list; otherwise only the kinds it lists (Archive too).
bool enroll_kind_admitted(proto::DeviceKind kind,
                          const std::optional<std::vector<proto::DeviceKind>>& allowed) noexcept;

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
  // `allowed_kinds`: the organisation's list of admitted device kinds, none when it gives none.
  EnrollingSide(PairingSecrets pairing, EnrollingAccount account,
                std::optional<std::vector<proto::DeviceKind>> allowed_kinds, std::uint64_t now);

  // The first message.
  EnrollStep<proto::EnrollMessage> begin();
  // Takes the Request, as decoded from `offer_payload` (the frame's payload as received), and
  // answers Sealed. Checks in order: the entry's key, id and endpoint half against the pairing
  // code and the bundle over no account (kVerifyFailed), the kind (kPolicyRestricted), a device
  // already listed (kAlreadyEnrolled), then the list's bound (kTooManyDevices).
  EnrollStep<proto::EnrollMessage> on_request(const proto::EnrollMessage& message,
                                              ByteView offer_payload);
  // Takes the Confirm: the new device's bundle for the account when it accepted.
  EnrollStep<proto::PreKeyBundle> on_confirm(const proto::EnrollMessage& message);

  // The device list that names the new device, and the new device's entry as added (valid once
  // the Sealed was produced).
  const proto::DeviceList& new_device_list() const noexcept { return new_list_; }
  const proto::DeviceListEntry& new_device_entry() const noexcept { return new_entry_; }

 private:
  enum class State : std::uint8_t { Start, AwaitRequest, AwaitConfirm, Done };
  EnrollFailure fail(std::uint8_t code, bool abort);

  PairingSecrets pairing_;
  EnrollingAccount account_;
  std::optional<std::vector<proto::DeviceKind>> allowed_kinds_;
  std::uint64_t now_;
  Digest32 fp_digest_{};
  State state_ = State::Start;
  std::optional<EnrollExchangeKeys> keys_;
  proto::HybridPublicKey new_device_key_;
  proto::DeviceList new_list_;
  proto::DeviceListEntry new_entry_;
};

class NewDeviceSide {
 public:
  // `entry` is this device's own device-list entry, as it will stand in the account's list.
  NewDeviceSide(PairingSecrets pairing, const DeviceKeySet& own, proto::DeviceListEntry entry,
                std::uint64_t now);

  // Takes the Begin and answers Request (its bundle signed for no account).
  EnrollStep<proto::EnrollMessage> on_begin(const proto::EnrollMessage& message);
  // Takes the Sealed with the Request's payload exactly as it was sent: the agreement (all-zero:
  // kAgreementFailed), the keys, the grant opened (kAgreementFailed) and decoded (kVerifyFailed),
  // the payload's checks, and a second bundle signed for the account at the key set's time.
  EnrollStep<void> on_sealed(const proto::EnrollMessage& message, ByteView offer_payload);
  // The Confirm of the decision: the second bundle goes with an acceptance. Valid after an
  // opened Sealed; declining drops the account.
  EnrollStep<proto::EnrollMessage> confirm(bool accept);

  // Once the Sealed opened: the account, the exchange's keys and the second bundle.
  std::optional<EnrolledAccount>& account() noexcept { return account_; }
  const std::optional<EnrollExchangeKeys>& keys() const noexcept { return keys_; }
  const std::optional<proto::PreKeyBundle>& account_bundle() const noexcept { return bundle_; }

 private:
  enum class State : std::uint8_t { AwaitBegin, AwaitSealed, Opened, Done };
  EnrollFailure fail(std::uint8_t code);

  PairingSecrets pairing_;
  const DeviceKeySet& own_;
  proto::DeviceListEntry entry_;
  std::uint64_t now_;
  State state_ = State::AwaitBegin;
  proto::PreKeyBundle request_prekeys_;
  std::optional<EnrolledAccount> account_;
  std::optional<EnrollExchangeKeys> keys_;
  std::optional<proto::PreKeyBundle> bundle_;
};

}  // namespace vantrel::crypto
