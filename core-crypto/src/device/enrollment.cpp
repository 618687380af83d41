/*
 * Runs the exchange by which a device of an account brings in a new device. EnrollingSide goes
 * through begin, on_request and on_confirm, NewDeviceSide through on_begin, on_sealed and confirm;
 * a step that fails ends its side for good. Both sides derive a sealing key and a confirmation key
 * from the pairing secret, two key agreements and a transcript, so both must be given the same
 * offer payload bytes. The first key protects the payload with the account's seeds, and a MAC
 * under the second carries the new device's decision back.
 */
#include "vantrel/crypto/device/enrollment.hpp"

#include <algorithm>
#include <limits>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/primitives/aead.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/crypto/primitives/hkdf.hpp"
#include "vantrel/crypto/primitives/sha2.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::crypto {

namespace {

using proto::EnrollMessage;

ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

EnrollError code(std::uint8_t c) { return EnrollError{c}; }

// The bundle a device sends before it belongs to an account names no account.
constexpr Digest32 kNoAccount{};

template <class T>
const T* as(const EnrollMessage& m) {
  return std::get_if<T>(&m.message);
}

}  // namespace

// Hashes the pairing data, the offer payload and the public halves of both key agreements. Each
// side computes it for itself, so a difference in any part gives other keys and the sealed payload
// does not open. The order of the parts is fixed by the protocol between the two sides.
Digest32 enroll_transcript(const EnrollTranscriptParts& p) noexcept {
  std::array<std::uint8_t, 8> expires{};
  // Writes the time big-endian, so both devices hash the same bytes: 0x0102 becomes six zero
  // bytes, then 01 02.
  for (int i = 0; i < 8; ++i)
    expires[i] = static_cast<std::uint8_t>(p.pairing.expires_at >> (56 - 8 * i));
  const Key32 digest = blake3_derive_key_parts(
      kEnrollTranscriptLabel,
      {ByteView(p.pairing.device_id), ByteView(p.pairing.endpoint_key), ByteView(expires),
       p.offer_payload, ByteView(p.ephemeral_key.bytes), ByteView(p.kem_ciphertext.bytes)});
  return digest.bytes();
}

EnrollResult<EnrollExchangeKeys> enroll_key(const Digest32& transcript, const Key32& pairing_secret,
                                            const SharedSecret32& x25519_secret,
                                            const SharedSecret32& kem_secret) noexcept {
  // Three 32-byte secrets at offsets 0, 32 and 64. Both sides must keep this order, and the keys
  // stay secret as long as one of the inputs does.
  SecretArray<96> ikm;
  std::copy(pairing_secret.bytes().begin(), pairing_secret.bytes().end(), ikm.data());
  std::copy(x25519_secret.bytes().begin(), x25519_secret.bytes().end(), ikm.data() + 32);
  std::copy(kem_secret.bytes().begin(), kem_secret.bytes().end(), ikm.data() + 64);
  SecretArray<64> okm;
  if (!hkdf_sha256_into(ByteView(transcript), ikm.view(), bytes_of(kEnrollKeyLabel),
                        okm.writable())) {
    return std::unexpected(code(EnrollError::kCryptoFailed));
  }
  EnrollExchangeKeys keys;
  keys.transcript = transcript;
  // Bytes 0 to 31 become the sealing key and bytes 32 to 63 the confirmation key, so the MAC is
  // not made with the key that encrypts the payload.
  std::copy(okm.data(), okm.data() + 32, keys.sealing_key.data());
  std::copy(okm.data() + 32, okm.data() + 64, keys.confirmation_key.data());
  return keys;
}

// The decision byte is under the MAC, so a refusal cannot be turned into an acceptance on the way.
// The transcript ties the answer to this one exchange.
Digest32 enroll_confirm_mac(const EnrollExchangeKeys& keys, bool accepted) noexcept {
  const std::uint8_t decision = accepted ? 0x01 : 0x00;
  return hmac_sha256_parts(
      keys.confirmation_key.view(),
      {bytes_of(kEnrollConfirmLabel), ByteView(keys.transcript), ByteView(&decision, 1)});
}

EnrollMessage enroll_confirm_message(const EnrollExchangeKeys& keys, bool accepted,
                                     std::optional<proto::PreKeyBundle> bundle) {
  // A refusal never carries a bundle, even if the caller passes one.
  if (!accepted) bundle.reset();
  return EnrollMessage{
      proto::EnrollConfirm{accepted, enroll_confirm_mac(keys, accepted), std::move(bundle)}};
}

// Checks the MAC before it acts on the decision, so kDeclined is reported only for a refusal that
// really came from the holder of the keys. The MAC does not cover the bundle; that is checked by
// its own signature, under the key the new device offered and for this account's digest.
EnrollResult<proto::PreKeyBundle> enroll_confirm_verify(
    const EnrollMessage& message, const EnrollExchangeKeys& keys,
    const proto::HybridPublicKey& new_device_key, const Digest32& expected_fp_digest) {
  const auto* confirm = as<proto::EnrollConfirm>(message);
  if (confirm == nullptr) return std::unexpected(code(EnrollError::kProtocolViolation));
  const Digest32 mac = enroll_confirm_mac(keys, confirm->accepted);
  if (!constant_time_eq(mac, confirm->mac))
    return std::unexpected(code(EnrollError::kVerifyFailed));
  if (!confirm->accepted) return std::unexpected(code(EnrollError::kDeclined));
  // An acceptance without a bundle fails like one with a bad bundle.
  if (!confirm->prekeys ||
      !verify_prekey_bundle(*confirm->prekeys, new_device_key, expected_fp_digest)) {
    return std::unexpected(code(EnrollError::kVerifyFailed));
  }
  return *confirm->prekeys;
}

// Tests what the enrolling device sent before the new device adopts it: the seeds give the root
// key, the key and handle give the account digest, and the list and bundle must verify against
// these. Every failed check gives the same kVerifyFailed. The payload's seeds are cleared on
// return, so the caller cannot use them afterwards.
EnrollResult<EnrolledAccount> enroll_check_payload(proto::EnrollPayload& payload,
                                                   const DeviceKeySet& own) {
  // The payload's copy of the seeds goes whichever way the checks end.
  struct DropSeeds {
    proto::EnrollPayload& p;
    ~DropSeeds() { p.identity_seeds = proto::EnrollSeeds{}; }
  } drop{payload};
  const auto failed = std::unexpected(code(EnrollError::kVerifyFailed));

  // Must come before first<kIdentitySeedsLen>() below, which is undefined on a shorter span.
  if (payload.identity_seeds.size() != kIdentitySeedsLen) return failed;
  std::string lowered(payload.handle.view());
  // Lowers only ASCII letters, so Bob becomes bob and all other bytes reach normalize_handle
  // unchanged.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  auto handle = proto::normalize_handle(lowered);
  if (!handle) return failed;

  EnrolledAccount account{
      identity_key_from_seeds(payload.identity_seeds.view().first<kIdentitySeedsLen>()),
      std::move(*handle),
      {},
      payload.device_list,
      payload.prekeys,
      payload.reach,
      payload.account_text.str(),
      std::nullopt};
  if (payload.account_blob) account.account_blob = payload.account_blob->bytes();
  // Computed from the seeds and the handle, not read from the payload, so a list signed for
  // another account or handle is refused below.
  account.fp_digest = user_fp_digest(account.identity.public_key(), account.handle);

  if (!verify_device_list(account.device_list, account.identity.public_key(), account.fp_digest,
                          std::nullopt)) {
    return failed;
  }
  const proto::DeviceId own_id = device_id(own);
  const X25519Public own_dh = x25519_public_key(own.identity_dh_secret.view());
  // All three must match in one entry: the id, the identity key and the key-agreement key. A list
  // that holds this device's id with a foreign key-agreement key is therefore refused.
  const bool listed =
      std::any_of(account.device_list.devices.begin(), account.device_list.devices.end(),
                  [&](const proto::DeviceListEntry& e) {
                    return e.device_id == own_id && e.identity_key == own.identity.public_key() &&
                           e.dh_identity.bytes == own_dh;
                  });
  // The bundle must come from the other device; one that names this device's own id is refused.
  if (!listed || account.enrolling_prekeys.device_id == own_id) return failed;
  if (!verify_prekey_bundle_in_list(account.enrolling_prekeys, account.device_list,
                                    account.fp_digest)) {
    return failed;
  }
  return account;
}

// ---------------------------------------------------------------------------------------------
// Sealing and the policy's kinds.

EnrollResult<SealedGrant> seal_enroll_payload(const PairingSecrets& pairing, ByteView offer_payload,
                                              const proto::EnrollRequest& request,
                                              const proto::EnrollPayload& payload) {
  SecretBytes plaintext;
  {
    auto encoded = proto::encode_versioned(payload);
    if (!encoded) return std::unexpected(code(EnrollError::kVerifyFailed));
    plaintext.assign(encoded->begin(), encoded->end());
    // Growing to the capacity keeps the same buffer, so the wipe covers its spare tail as well as
    // the encoded bytes.
    encoded->resize(encoded->capacity());
    wipe(encoded->data(), encoded->size());
  }
  auto ephemeral = x25519_generate();
  if (!ephemeral) return std::unexpected(code(EnrollError::kCryptoFailed));
  auto x25519_secret = x25519_agree(ephemeral->secret.view(), request.entry.dh_identity.view());
  if (!x25519_secret) return std::unexpected(code(EnrollError::kVerifyFailed));
  auto encapsulation = kem_encapsulate(request.prekeys.kem_prekey);
  if (!encapsulation) return std::unexpected(code(EnrollError::kCryptoFailed));
  SealedGrant out;
  out.sealed.ephemeral_key.bytes = ephemeral->public_key;
  out.sealed.kem_ciphertext = encapsulation->ciphertext;
  // The public key and ciphertext must already be in `out`, since the transcript covers them.
  const Digest32 transcript = enroll_transcript(
      {pairing, offer_payload, out.sealed.ephemeral_key, out.sealed.kem_ciphertext});
  auto keys =
      enroll_key(transcript, pairing.pairing_secret, *x25519_secret, encapsulation->shared_secret);
  if (!keys) return std::unexpected(keys.error());
  auto nonce = random_nonce24();
  if (!nonce) return std::unexpected(code(EnrollError::kCryptoFailed));
  out.sealed.nonce = *nonce;
  // The transcript is bound to the ciphertext as well as to the key.
  auto ciphertext = aead_seal(keys->sealing_key.view(), *nonce, transcript, plaintext);
  if (!ciphertext) return std::unexpected(code(EnrollError::kCryptoFailed));
  auto bounded = proto::BoundedBytes<proto::kEnrollCiphertextMaxLen>::from(std::move(*ciphertext));
  // A ciphertext over the limit is reported as too many devices.
  if (!bounded) return std::unexpected(code(EnrollError::kTooManyDevices));
  out.sealed.ciphertext = std::move(*bounded);
  out.keys = std::move(*keys);
  return out;
}

// An "other" kind is refused even without a policy. No list admits every remaining kind, while an
// empty list admits none.
bool enroll_kind_admitted(proto::DeviceKind kind,
                          const std::optional<std::vector<proto::DeviceKind>>& allowed) noexcept {
  if (proto::device_kind_is_other(kind)) return false;
  if (!allowed) return true;
  return std::find(allowed->begin(), allowed->end(), kind) != allowed->end();
}

// ---------------------------------------------------------------------------------------------
// The enrolling device.

EnrollingSide::EnrollingSide(PairingSecrets pairing, EnrollingAccount account,
                             std::optional<std::vector<proto::DeviceKind>> allowed_kinds,
                             std::uint64_t now)
    : pairing_(std::move(pairing)),
      account_(std::move(account)),
      allowed_kinds_(std::move(allowed_kinds)),
      now_(now) {
  fp_digest_ = user_fp_digest(account_.identity.public_key(), account_.handle);
}

// Ends the run and drops the keys, so later calls fail with kProtocolViolation. The Abort is only
// returned; the caller has to send it.
EnrollFailure EnrollingSide::fail(std::uint8_t c, bool abort) {
  state_ = State::Done;
  keys_.reset();
  EnrollFailure f{code(c), std::nullopt};
  if (abort) f.reply = EnrollMessage{proto::EnrollAbort{}};
  return f;
}

EnrollStep<EnrollMessage> EnrollingSide::begin() {
  if (state_ != State::Start) return std::unexpected(fail(EnrollError::kProtocolViolation, false));
  state_ = State::AwaitRequest;
  return EnrollMessage{proto::EnrollBegin{}};
}

// Checks the offered device against the pairing code, the policy and the current list, then signs
// a list with the device added and seals the payload. The device does not count as enrolled yet:
// the new list is kept aside until on_confirm succeeds.
EnrollStep<EnrollMessage> EnrollingSide::on_request(const EnrollMessage& message,
                                                    ByteView offer_payload) {
  const auto* request = as<proto::EnrollRequest>(message);
  if (state_ != State::AwaitRequest || request == nullptr) {
    return std::unexpected(fail(EnrollError::kProtocolViolation, false));
  }
  // The offered device must be the one of the pairing code, its endpoint key the Ed25519 half
  // of its identity key, and its bundle its own.
  const proto::DeviceListEntry& offered = request->entry;
  // The id is checked twice: as the entry states it and as derived from the key, so a foreign key
  // under the right id fails. The bundle has to name no account, since the new device does not
  // know one yet.
  if (!hybrid_public_key_from_bytes(ByteView(offered.identity_key.bytes)) ||
      offered.device_id != pairing_.device_id ||
      device_id_of_key(offered.identity_key) != pairing_.device_id ||
      !std::equal(pairing_.endpoint_key.begin(), pairing_.endpoint_key.end(),
                  offered.identity_key.bytes.begin()) ||
      !verify_prekey_bundle(request->prekeys, offered.identity_key, kNoAccount)) {
    return std::unexpected(fail(EnrollError::kVerifyFailed, true));
  }
  // Tested after the identity checks, so a policy refusal always concerns the device that was
  // paired.
  if (!enroll_kind_admitted(offered.kind, allowed_kinds_)) {
    return std::unexpected(fail(EnrollError::kPolicyRestricted, true));
  }
  const auto& current = account_.device_list.devices;
  if (std::any_of(current.begin(), current.end(), [&](const proto::DeviceListEntry& e) {
        return e.device_id == offered.device_id;
      })) {
    return std::unexpected(fail(EnrollError::kAlreadyEnrolled, true));
  }

  // The account's list with the new device added at this run's time, signed afresh.
  proto::DeviceListEntry entry = offered;
  // Replaces the time that the new device wrote into its own entry.
  entry.added_at = now_;
  std::vector<proto::DeviceListEntry> devices = current.items();
  devices.push_back(entry);
  auto entries = proto::DeviceEntries::from(std::move(devices));
  if (!entries) return std::unexpected(fail(EnrollError::kTooManyDevices, true));
  // At the maximum, adding 1 would wrap to 0 and the new list would look older than the one it
  // replaces.
  if (account_.device_list.version == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(fail(EnrollError::kVerifyFailed, true));
  }
  auto list = sign_device_list(account_.identity, fp_digest_, account_.device_list.version + 1,
                               now_, std::move(*entries));
  if (!list) {
    // Internal means that signing itself failed; other kinds mean that the list could not be put
    // into its signed form.
    const bool invalid = list.error().kind != DeviceStatementError::Kind::Internal;
    return std::unexpected(
        fail(invalid ? EnrollError::kVerifyFailed : EnrollError::kCryptoFailed, true));
  }

  // The payload, with every bound tested before anything is sealed.
  proto::EnrollPayload payload;
  auto handle = proto::BoundedString<proto::kEnrollHandleMaxLen>::copy(account_.handle);
  auto text = proto::BoundedString<proto::kEnrollAccountTextMaxLen>::copy(account_.account_text);
  if (!handle || !text) return std::unexpected(fail(EnrollError::kVerifyFailed, true));
  auto seeds = proto::EnrollSeeds::copy(account_.identity.seeds().view());
  if (!seeds) return std::unexpected(fail(EnrollError::kCryptoFailed, true));
  auto own_bundle = sign_prekey_bundle(account_.own_keys, fp_digest_, now_);
  if (!own_bundle) return std::unexpected(fail(EnrollError::kCryptoFailed, true));
  payload.handle = std::move(*handle);
  payload.account_text = std::move(*text);
  payload.identity_seeds = std::move(*seeds);
  // Copied, not moved, because new_list_ takes the original once sealing has succeeded.
  payload.device_list = *list;
  payload.prekeys = std::move(*own_bundle);
  payload.reach = account_.reach;
  if (account_.account_blob) {
    auto blob = proto::BoundedBytes<proto::kEnrollAccountBlobMaxLen>::copy(*account_.account_blob);
    if (!blob) return std::unexpected(fail(EnrollError::kVerifyFailed, true));
    payload.account_blob = std::move(*blob);
  }

  auto sealed = seal_enroll_payload(pairing_, offer_payload, *request, payload);
  if (!sealed) return std::unexpected(fail(sealed.error().code, true));

  // Stored only now that nothing can fail any more: on_confirm needs the keys for the MAC and the
  // offered key for the bundle.
  keys_ = std::move(sealed->keys);
  new_device_key_ = offered.identity_key;
  new_list_ = std::move(*list);
  new_entry_ = std::move(entry);
  state_ = State::AwaitConfirm;
  return EnrollMessage{std::move(sealed->sealed)};
}

// Returns the new device's bundle for this account, the sign that it accepted. Success and failure
// both end the run and drop the keys, so a confirmation can be tried once.
EnrollStep<proto::PreKeyBundle> EnrollingSide::on_confirm(const EnrollMessage& message) {
  if (state_ != State::AwaitConfirm || !keys_) {
    return std::unexpected(fail(EnrollError::kProtocolViolation, false));
  }
  auto bundle = enroll_confirm_verify(message, *keys_, new_device_key_, fp_digest_);
  if (!bundle) {
    // No Abort after a decline or a message out of turn; a wrong MAC or bundle gets one.
    const std::uint8_t c = bundle.error().code;
    return std::unexpected(
        fail(c, c != EnrollError::kDeclined && c != EnrollError::kProtocolViolation));
  }
  state_ = State::Done;
  keys_.reset();
  return std::move(*bundle);
}

// ---------------------------------------------------------------------------------------------
// The new device.

NewDeviceSide::NewDeviceSide(PairingSecrets pairing, const DeviceKeySet& own,
                             proto::DeviceListEntry entry, std::uint64_t now)
    : pairing_(std::move(pairing)), own_(own), entry_(std::move(entry)), now_(now) {}

// Drops the account, keys and bundle, so nothing from a failed run can be adopted. Unlike the
// enrolling side, every failure here carries an Abort to send.
EnrollFailure NewDeviceSide::fail(std::uint8_t c) {
  state_ = State::Done;
  account_.reset();
  keys_.reset();
  bundle_.reset();
  return EnrollFailure{code(c), EnrollMessage{proto::EnrollAbort{}}};
}

EnrollStep<EnrollMessage> NewDeviceSide::on_begin(const EnrollMessage& message) {
  if (state_ != State::AwaitBegin || as<proto::EnrollBegin>(message) == nullptr) {
    return std::unexpected(fail(EnrollError::kProtocolViolation));
  }
  // Signed without an account, which this device learns only from the sealed payload; on_sealed
  // signs a second bundle that names it.
  auto bundle = sign_prekey_bundle(own_, kNoAccount, now_);
  if (!bundle) return std::unexpected(fail(EnrollError::kCryptoFailed));
  // Kept so that on_sealed can look up the KEM secret by the id that was actually offered.
  request_prekeys_ = *bundle;
  state_ = State::AwaitSealed;
  return EnrollMessage{proto::EnrollRequest{entry_, std::move(*bundle)}};
}

// Repeats the key derivation with this device's secrets, opens the payload and checks it. It ends
// in Opened, where the account waits for confirm; nothing is sent yet, which leaves room for
// asking the user.
EnrollStep<void> NewDeviceSide::on_sealed(const EnrollMessage& message, ByteView offer_payload) {
  const auto* sealed = as<proto::EnrollSealed>(message);
  if (state_ != State::AwaitSealed || sealed == nullptr) {
    return std::unexpected(fail(EnrollError::kProtocolViolation));
  }
  // The same secret that the enrolling side got from its one-time secret key and this device's
  // listed key.
  auto x25519_secret = x25519_agree(own_.identity_dh_secret.view(), sealed->ephemeral_key.view());
  if (!x25519_secret) return std::unexpected(fail(EnrollError::kAgreementFailed));
  const KemKeyPair* kem = kem_prekey_by_id(own_, request_prekeys_.kem_prekey_id);
  if (kem == nullptr) return std::unexpected(fail(EnrollError::kCryptoFailed));
  // Has no failure of its own to report; a wrong ciphertext shows when the payload does not open.
  const SharedSecret32 kem_secret = kem_decapsulate(*kem, sealed->kem_ciphertext);
  const Digest32 transcript =
      enroll_transcript({pairing_, offer_payload, sealed->ephemeral_key, sealed->kem_ciphertext});
  auto keys = enroll_key(transcript, pairing_.pairing_secret, *x25519_secret, kem_secret);
  if (!keys) return std::unexpected(fail(keys.error().code));

  auto plaintext =
      aead_open(keys->sealing_key.view(), sealed->nonce, transcript, sealed->ciphertext.view());
  // A different pairing secret, offer payload or expiry time on the other side also ends here,
  // since each changes the keys.
  if (!plaintext) return std::unexpected(fail(EnrollError::kAgreementFailed));
  proto::EnrollPayload payload;  // its seeds wipe themselves, also when reading stops half-way
  if (!proto::decode_versioned_into(*plaintext, payload))
    return std::unexpected(fail(EnrollError::kVerifyFailed));
  auto account = enroll_check_payload(payload, own_);
  if (!account) return std::unexpected(fail(account.error().code));
  // Names the account this time, as the enrolling side requires when it verifies the confirmation.
  // It uses the signed pre-key's creation time, not the time of this run.
  auto bundle = sign_prekey_bundle(own_, account->fp_digest, own_.signed_prekey.created_at);
  if (!bundle) return std::unexpected(fail(EnrollError::kCryptoFailed));
  // The members are filled only after every check has passed, so a failure above leaves no
  // half-accepted account.
  account_ = std::move(*account);
  keys_ = std::move(*keys);
  bundle_ = std::move(*bundle);
  state_ = State::Opened;
  return {};
}

// Works once, after a successful on_sealed. A refusal drops the account but is still sent with a
// MAC, so the other side can tell it from a forged one; an acceptance leaves the account in place.
EnrollStep<EnrollMessage> NewDeviceSide::confirm(bool accept) {
  if (state_ != State::Opened || !keys_)
    return std::unexpected(fail(EnrollError::kProtocolViolation));
  state_ = State::Done;
  if (!accept) account_.reset();
  return enroll_confirm_message(*keys_, accept, accept ? bundle_ : std::nullopt);
}

}  // namespace vantrel::crypto
