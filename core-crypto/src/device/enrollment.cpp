#include "vantrel/crypto/device/enrollment.hpp"

#include <algorithm>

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

Digest32 enroll_transcript(const EnrollTranscriptParts& p) noexcept {
  std::array<std::uint8_t, 8> expires{};
  for (int i = 0; i < 8; ++i)
    expires[i] = static_cast<std::uint8_t>(p.pairing.expires_at >> (56 - 8 * i));
  const Key32 digest = blake3_derive_key_parts(
      kEnrollTranscriptLabel,
      {ByteView(p.pairing.device_id), ByteView(p.pairing.endpoint_key), ByteView(expires),
       ByteView(p.ephemeral_key.bytes), ByteView(p.new_device_x25519.bytes),
       ByteView(p.new_device_kem_key.bytes), ByteView(p.kem_ciphertext.bytes)});
  return digest.bytes();
}

EnrollResult<EnrollExchangeKeys> enroll_key(const Digest32& transcript, const Key32& pairing_secret,
                                            const SharedSecret32& x25519_secret,
                                            const SharedSecret32& kem_secret) noexcept {
  SecretArray<96> ikm;
  std::copy(pairing_secret.bytes().begin(), pairing_secret.bytes().end(), ikm.data());
  std::copy(x25519_secret.bytes().begin(), x25519_secret.bytes().end(), ikm.data() + 32);
  std::copy(kem_secret.bytes().begin(), kem_secret.bytes().end(), ikm.data() + 64);
  SecretArray<64> okm;
  if (!hkdf_sha256_into(ByteView(transcript), ikm.view(), bytes_of(kEnrollKeyLabel),
                        okm.writable())) {
    return std::unexpected(code(EnrollError::kCrypto));
  }
  EnrollExchangeKeys keys;
  keys.transcript = transcript;
  std::copy(okm.data(), okm.data() + 32, keys.sealing_key.data());
  std::copy(okm.data() + 32, okm.data() + 64, keys.confirmation_key.data());
  return keys;
}

Digest32 enroll_confirm_mac(const EnrollExchangeKeys& keys, bool accepted) noexcept {
  const std::uint8_t decision = accepted ? 0x01 : 0x00;
  return hmac_sha256_parts(
      keys.confirmation_key.view(),
      {bytes_of(kEnrollConfirmLabel), ByteView(keys.transcript), ByteView(&decision, 1)});
}

EnrollResult<proto::PreKeyBundle> enroll_confirm_verify(
    const EnrollMessage& message, const EnrollExchangeKeys& keys,
    const proto::HybridPublicKey& new_device_key, const Digest32& expected_fp_digest) {
  const auto* confirm = as<proto::EnrollConfirm>(message);
  if (confirm == nullptr) return std::unexpected(code(EnrollError::kUnexpected));
  const Digest32 mac = enroll_confirm_mac(keys, confirm->accepted);
  if (!constant_time_eq(mac, confirm->mac)) return std::unexpected(code(EnrollError::kFailed));
  if (!confirm->accepted) return std::unexpected(code(EnrollError::kDeclined));
  if (!confirm->prekeys ||
      !verify_prekey_bundle(*confirm->prekeys, new_device_key, expected_fp_digest)) {
    return std::unexpected(code(EnrollError::kFailed));
  }
  return *confirm->prekeys;
}

EnrollResult<EnrolledAccount> enroll_check_payload(proto::EnrollPayload& payload,
                                                   const DeviceKeySet& own) {
  // The payload's copy of the seeds goes whichever way the checks end.
  struct DropSeeds {
    proto::EnrollPayload& p;
    ~DropSeeds() { p.identity_seeds = proto::EnrollSeeds{}; }
  } drop{payload};
  const auto failed = std::unexpected(code(EnrollError::kFailed));

  if (payload.identity_seeds.size() != kIdentitySeedsLen) return failed;
  std::string lowered(payload.handle.view());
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
  account.fp_digest = user_fp_digest(account.identity.public_key(), account.handle);

  if (!verify_device_list(account.device_list, account.identity.public_key(), account.fp_digest,
                          std::nullopt)) {
    return failed;
  }
  const proto::DeviceId own_id = device_id(own);
  const X25519Public own_dh = x25519_public_key(own.identity_dh_secret.view());
  const bool listed =
      std::any_of(account.device_list.devices.begin(), account.device_list.devices.end(),
                  [&](const proto::DeviceListEntry& e) {
                    return e.device_id == own_id && e.identity_key == own.identity.public_key() &&
                           e.dh_identity.bytes == own_dh;
                  });
  if (!listed) return failed;
  if (!verify_prekey_bundle_in_list(account.enrolling_prekeys, account.device_list,
                                    account.fp_digest)) {
    return failed;
  }
  return account;
}

// ---------------------------------------------------------------------------------------------
// The enrolling device.

EnrollingSide::EnrollingSide(PairingSecrets pairing, EnrollingAccount account, std::uint64_t now)
    : pairing_(std::move(pairing)), account_(std::move(account)), now_(now) {
  fp_digest_ = user_fp_digest(account_.identity.public_key(), account_.handle);
}

EnrollFailure EnrollingSide::fail(std::uint8_t c, bool abort) {
  state_ = State::Done;
  keys_.reset();
  EnrollFailure f{code(c), std::nullopt};
  if (abort) f.reply = EnrollMessage{proto::EnrollAbort{}};
  return f;
}

EnrollStep<EnrollMessage> EnrollingSide::begin() {
  if (state_ != State::Start) return std::unexpected(fail(EnrollError::kUnexpected, false));
  state_ = State::AwaitRequest;
  return EnrollMessage{proto::EnrollBegin{}};
}

EnrollStep<EnrollMessage> EnrollingSide::on_request(const EnrollMessage& message) {
  const auto* request = as<proto::EnrollRequest>(message);
  if (state_ != State::AwaitRequest || request == nullptr) {
    return std::unexpected(fail(EnrollError::kUnexpected, false));
  }
  const proto::DeviceListEntry& entry = request->entry;
  if (entry.device_id != pairing_.device_id ||
      device_id_of_key(entry.identity_key) != pairing_.device_id) {
    return std::unexpected(fail(EnrollError::kInvalidPairing, true));
  }
  if (!verify_prekey_bundle(request->prekeys, entry.identity_key, kNoAccount)) {
    return std::unexpected(fail(EnrollError::kFailed, true));
  }

  // The account's list with the new device added, signed afresh.
  std::vector<proto::DeviceListEntry> devices = account_.device_list.devices.items();
  devices.push_back(entry);
  auto entries = proto::DeviceEntries::from(std::move(devices));
  if (!entries) return std::unexpected(fail(EnrollError::kTooManyDevices, true));
  auto list = sign_device_list(account_.identity, fp_digest_, account_.device_list.version + 1,
                               now_, std::move(*entries));
  if (!list) {
    const bool duplicate = list.error().kind == DeviceStatementError::Kind::DuplicateDevice;
    return std::unexpected(fail(duplicate ? EnrollError::kFailed : EnrollError::kCrypto, true));
  }
  auto own_bundle = sign_prekey_bundle(account_.own_keys, fp_digest_, now_);
  if (!own_bundle) return std::unexpected(fail(EnrollError::kCrypto, true));

  // The payload, with every bound tested before anything is sealed.
  proto::EnrollPayload payload;
  auto handle = proto::BoundedString<proto::kEnrollHandleMaxLen>::copy(account_.handle);
  auto text = proto::BoundedString<proto::kEnrollAccountTextMaxLen>::copy(account_.account_text);
  auto seeds = proto::EnrollSeeds::copy(account_.identity.seeds().view());
  if (!handle || !text || !seeds) return std::unexpected(fail(EnrollError::kFailed, true));
  payload.handle = std::move(*handle);
  payload.account_text = std::move(*text);
  payload.identity_seeds = std::move(*seeds);
  payload.device_list = *list;
  payload.prekeys = std::move(*own_bundle);
  payload.reach = account_.reach;
  if (account_.account_blob) {
    auto blob = proto::BoundedBytes<proto::kEnrollAccountBlobMaxLen>::copy(*account_.account_blob);
    if (!blob) return std::unexpected(fail(EnrollError::kFailed, true));
    payload.account_blob = std::move(*blob);
  }

  // Agreement, encapsulation, keys.
  auto ephemeral = x25519_generate();
  if (!ephemeral) return std::unexpected(fail(EnrollError::kCrypto, true));
  auto x25519_secret = x25519_agree(ephemeral->secret.view(), entry.dh_identity.view());
  if (!x25519_secret) return std::unexpected(fail(EnrollError::kCrypto, true));
  auto encapsulation = kem_encapsulate(request->prekeys.kem_prekey);
  if (!encapsulation) return std::unexpected(fail(EnrollError::kCrypto, true));
  proto::EnrollSealed sealed;
  sealed.ephemeral_key.bytes = ephemeral->public_key;
  sealed.kem_ciphertext = encapsulation->ciphertext;
  const Digest32 transcript =
      enroll_transcript({pairing_, sealed.ephemeral_key, entry.dh_identity,
                         request->prekeys.kem_prekey, sealed.kem_ciphertext});
  auto keys =
      enroll_key(transcript, pairing_.pairing_secret, *x25519_secret, encapsulation->shared_secret);
  if (!keys) return std::unexpected(fail(keys.error().code, true));

  SecretBytes plaintext;
  {
    auto encoded = proto::encode_versioned(payload);
    if (!encoded) return std::unexpected(fail(EnrollError::kFailed, true));
    plaintext.assign(encoded->begin(), encoded->end());
    encoded->resize(encoded->capacity());
    wipe(encoded->data(), encoded->size());
  }
  if (plaintext.size() + kAeadTagSize > proto::kEnrollCiphertextMaxLen) {
    return std::unexpected(fail(EnrollError::kFailed, true));
  }
  auto nonce = random_nonce24();
  if (!nonce) return std::unexpected(fail(EnrollError::kCrypto, true));
  sealed.nonce = *nonce;
  auto ciphertext = aead_seal(keys->sealing_key.view(), *nonce, transcript, plaintext);
  if (!ciphertext) return std::unexpected(fail(EnrollError::kCrypto, true));
  sealed.ciphertext =
      proto::BoundedBytes<proto::kEnrollCiphertextMaxLen>::from(std::move(*ciphertext)).value();

  keys_ = std::move(*keys);
  new_device_key_ = entry.identity_key;
  new_list_ = std::move(*list);
  state_ = State::AwaitConfirm;
  return EnrollMessage{std::move(sealed)};
}

EnrollStep<proto::PreKeyBundle> EnrollingSide::on_confirm(const EnrollMessage& message) {
  if (state_ != State::AwaitConfirm || !keys_) {
    return std::unexpected(fail(EnrollError::kUnexpected, false));
  }
  auto bundle = enroll_confirm_verify(message, *keys_, new_device_key_, fp_digest_);
  if (!bundle) {
    // No Abort after a decline or a message out of turn; a wrong MAC or bundle gets one.
    const std::uint8_t c = bundle.error().code;
    return std::unexpected(fail(c, c == EnrollError::kFailed));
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

EnrollFailure NewDeviceSide::fail(std::uint8_t c) {
  state_ = State::Done;
  account_.reset();
  return EnrollFailure{code(c), EnrollMessage{proto::EnrollAbort{}}};
}

EnrollStep<EnrollMessage> NewDeviceSide::on_begin(const EnrollMessage& message) {
  if (state_ != State::AwaitBegin || as<proto::EnrollBegin>(message) == nullptr) {
    return std::unexpected(fail(EnrollError::kUnexpected));
  }
  auto bundle = sign_prekey_bundle(own_, kNoAccount, now_);
  if (!bundle) return std::unexpected(fail(EnrollError::kCrypto));
  request_prekeys_ = *bundle;
  state_ = State::AwaitSealed;
  return EnrollMessage{proto::EnrollRequest{entry_, std::move(*bundle)}};
}

EnrollStep<EnrollMessage> NewDeviceSide::on_sealed(const EnrollMessage& message, bool accept) {
  const auto* sealed = as<proto::EnrollSealed>(message);
  if (state_ != State::AwaitSealed || sealed == nullptr) {
    return std::unexpected(fail(EnrollError::kUnexpected));
  }
  auto x25519_secret = x25519_agree(own_.identity_dh_secret.view(), sealed->ephemeral_key.view());
  if (!x25519_secret) return std::unexpected(fail(EnrollError::kFailed));
  const KemKeyPair* kem = kem_prekey_by_id(own_, request_prekeys_.kem_prekey_id);
  if (kem == nullptr) return std::unexpected(fail(EnrollError::kFailed));
  const SharedSecret32 kem_secret = kem_decapsulate(*kem, sealed->kem_ciphertext);
  const Digest32 transcript =
      enroll_transcript({pairing_, sealed->ephemeral_key, entry_.dh_identity,
                         request_prekeys_.kem_prekey, sealed->kem_ciphertext});
  auto keys = enroll_key(transcript, pairing_.pairing_secret, *x25519_secret, kem_secret);
  if (!keys) return std::unexpected(fail(keys.error().code));

  if (!accept) {
    state_ = State::Done;
    return EnrollMessage{
        proto::EnrollConfirm{false, enroll_confirm_mac(*keys, false), std::nullopt}};
  }
  auto plaintext =
      aead_open(keys->sealing_key.view(), sealed->nonce, transcript, sealed->ciphertext.view());
  if (!plaintext) return std::unexpected(fail(EnrollError::kFailed));
  proto::EnrollPayload payload;  // its seeds wipe themselves, also when reading stops half-way
  if (!proto::decode_versioned_into(*plaintext, payload))
    return std::unexpected(fail(EnrollError::kFailed));
  auto account = enroll_check_payload(payload, own_);
  if (!account) return std::unexpected(fail(account.error().code));
  auto bundle = sign_prekey_bundle(own_, account->fp_digest, now_);
  if (!bundle) return std::unexpected(fail(EnrollError::kCrypto));
  account_ = std::move(*account);
  state_ = State::Done;
  return EnrollMessage{
      proto::EnrollConfirm{true, enroll_confirm_mac(*keys, true), std::move(*bundle)}};
}

}  // namespace vantrel::crypto
