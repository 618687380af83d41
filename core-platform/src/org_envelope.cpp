/*
 * Seals data to a P-256 public key and opens it with the matching chip key, in two layers: a
 * random content key encrypts the payload, and the chip form of the master key wrap protects that
 * content key. The organisation id and a seal context go into the associated data, so opening must
 * name the same ones as sealing. Thin wrappers fix the context for organisation secrets, their
 * epoch copies and identity seeds. Other functions create, rotate and compare organisation
 * secrets, or encrypt the organisation record under a symmetric key.
 */
#include "vantrel/platform/org_envelope.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/org/org_record.hpp"
#include "vantrel/crypto/org/policy_validation.hpp"
#include "vantrel/crypto/primitives/p256.hpp"
#include "vantrel/platform/master_key_wrap.hpp"

namespace vantrel::platform {

namespace {

using proto::ErrorKind;

std::unexpected<ErrorKind> org_fail(ErrorKind k) { return std::unexpected(k); }

// The wrap's failures: a random source that failed is crypto_failed, anything else internal.
ErrorKind wrap_error_kind(const PlatformKeyError& e) noexcept {
  if (e.kind == PlatformKeyError::Kind::Crypto) return ErrorKind::CryptoFailed;
  // wrap_master_key_chip gives Malformed for a recipient key of the wrong size, so it is reported
  // as bad input and not as an internal fault.
  if (e.kind == PlatformKeyError::Kind::Malformed) return ErrorKind::VerificationFailed;
  return ErrorKind::Internal;
}

// Takes the result of open_from_p256 as it is, so a failed open passes through unchanged. Bytes
// that open but do not decode as a secret give CryptoFailed as well.
OrgResult<proto::OrgSecret> read_secret(const OrgResult<crypto::SecretBytes>& opened) {
  if (!opened) return org_fail(opened.error());
  auto secret = proto::decode_org_secret(*opened);
  if (!secret) return org_fail(ErrorKind::CryptoFailed);
  return std::move(*secret);
}

OrgResult<proto::P256Envelope> seal_secret(ByteView recipient, const proto::OrgId& context_value,
                                           const SealContext& context,
                                           const proto::OrgSecret& secret) {
  // A buffer of exactly the record's size, wiped when it goes.
  auto bytes = proto::encode_org_secret(secret);
  if (!bytes) return org_fail(ErrorKind::Internal);
  // Declared after the buffer, so it runs before the buffer is freed, on success and on failure
  // alike.
  const proto::WipeOnExit wipe{*bytes};
  return seal_to_p256(recipient, context_value, context, *bytes);
}

}  // namespace

OrgResult<proto::P256Envelope> seal_to_p256(ByteView recipient, const proto::OrgId& context_value,
                                            const SealContext& context, ByteView plaintext) {
  // The wrap carries exactly 32 bytes, so it holds this one-time key and the payload is encrypted
  // under it. That lets the payload have any length up to the envelope's limit.
  auto content_key = crypto::random_key32();
  if (!content_key) return org_fail(ErrorKind::CryptoFailed);
  // The wrap itself compares only the size and leaves the point to the agreement. Testing both
  // here gives VerificationFailed for either fault.
  if (recipient.size() != crypto::kP256PointSize || !crypto::p256_check_point(recipient))
    return org_fail(ErrorKind::VerificationFailed);
  auto wrap = wrap_master_key_chip(recipient, *content_key);
  if (!wrap) return org_fail(wrap_error_kind(wrap.error()));
  const std::vector<std::uint8_t> wrapped = encode_master_key_wrap(*wrap);
  // The copy into out.wrapped_key does not resize it, so the lengths must be equal.
  if (wrapped.size() != proto::kChipWrappedKeyLen) return org_fail(ErrorKind::Internal);
  auto nonce = crypto::random_nonce24();
  if (!nonce) return org_fail(ErrorKind::CryptoFailed);
  const proto::Bytes ad = proto::org_key_seal_associated_data(context_value, context);
  auto sealed = crypto::aead_seal(content_key->view(), *nonce, ad, plaintext);
  if (!sealed) return org_fail(ErrorKind::CryptoFailed);
  // The limit is applied to the ciphertext, which is longer than the plaintext by the
  // authentication tag.
  auto ciphertext = proto::BoundedBytes<proto::kChipCiphertextMax>::from(std::move(*sealed));
  if (!ciphertext) return org_fail(ErrorKind::Internal);
  proto::P256Envelope out;
  std::copy(wrapped.begin(), wrapped.end(), out.wrapped_key.begin());
  out.nonce = *nonce;
  out.ciphertext = std::move(*ciphertext);
  return out;
}

// Every failure comes back as CryptoFailed, so a caller cannot tell a damaged envelope from a
// wrong key or a wrong context.
OrgResult<crypto::SecretBytes> open_from_p256(ChipKey& key, const proto::OrgId& context_value,
                                              const SealContext& context,
                                              const proto::P256Envelope& envelope) {
  auto wrap = decode_master_key_wrap(envelope);
  // Decoding also accepts the passphrase form, which a chip key cannot open.
  if (!wrap || !wrap->is_chip()) return org_fail(ErrorKind::CryptoFailed);
  auto content_key = unwrap_with_default_kdf(*wrap, UnwrapSource::chip(key));
  if (!content_key) return org_fail(ErrorKind::CryptoFailed);
  // Has to come out byte for byte as in seal_to_p256, or the open below fails.
  const proto::Bytes ad = proto::org_key_seal_associated_data(context_value, context);
  auto opened =
      crypto::aead_open(content_key->view(), envelope.nonce, ad, envelope.ciphertext.view());
  if (!opened) return org_fail(ErrorKind::CryptoFailed);
  return std::move(*opened);
}

OrgResult<proto::P256Envelope> seal_to_p256_record(ByteView recipient,
                                                   const proto::OrgId& context_value,
                                                   const proto::OrgSecret& secret) {
  return seal_secret(recipient, context_value, proto::KeySealRecord{}, secret);
}

// The epoch selects the seal context and is not stored in the envelope by this function, so
// open_epoch_record_from_p256 must be given the same number.
OrgResult<proto::P256Envelope> seal_to_p256_epoch(ByteView recipient,
                                                  const proto::OrgId& context_value,
                                                  std::uint64_t epoch,
                                                  const proto::OrgSecret& secret) {
  return seal_secret(recipient, context_value, proto::key_seal_purpose_for_version(epoch), secret);
}

OrgResult<proto::OrgSecret> open_from_p256_record(ChipKey& key, const proto::OrgId& context_value,
                                                  const proto::P256Envelope& envelope) {
  return read_secret(open_from_p256(key, context_value, proto::KeySealRecord{}, envelope));
}

OrgResult<proto::OrgSecret> open_epoch_record_from_p256(ChipKey& key,
                                                        const proto::OrgId& context_value,
                                                        std::uint64_t epoch,
                                                        const proto::P256Envelope& envelope) {
  return read_secret(
      open_from_p256(key, context_value, proto::key_seal_purpose_for_version(epoch), envelope));
}

// The fixed-length span lets only a complete set of seeds be sealed; org_key_decrypt tests for the
// same length on the way back.
OrgResult<proto::P256Envelope> seal_to_p256_bound(
    ByteView recipient, const proto::OrgId& context_value,
    std::span<const std::uint8_t, crypto::kIdentitySeedsLen> seeds) {
  return seal_to_p256(recipient, context_value, proto::KeySealBound{}, seeds);
}

OrgResult<crypto::IdentityKey> org_key_decrypt(ChipKey& key, const proto::OrgId& context_value,
                                               const proto::P256Envelope& envelope) {
  auto opened = open_from_p256(key, context_value, proto::KeySealBound{}, envelope);
  if (!opened) return org_fail(opened.error());
  // The decrypted length is known only at run time, while the fixed-extent span below is undefined
  // for any other size.
  if (opened->size() != crypto::kIdentitySeedsLen) return org_fail(ErrorKind::CryptoFailed);
  return crypto::identity_key_from_seeds(
      std::span<const std::uint8_t, crypto::kIdentitySeedsLen>(opened->data(), opened->size()));
}

proto::ChipPublicKey p256_public_key_of(const ChipKey& key) noexcept { return key.public_key(); }

// Rebuilds both identity keys from their seeds and copies the symmetric keys. The last three
// values have the same type, so swapping two of them would still compile.
OrgKeys org_keys_from_secret(const proto::OrgSecret& secret) {
  return OrgKeys{crypto::identity_key_from_seeds(secret.org_seed.bytes.bytes),
                 crypto::identity_key_from_seeds(secret.signing_seed.bytes.bytes),
                 crypto::Key32(secret.shared_key.view()),
                 crypto::Key32(secret.sponsorship_key.view()),
                 crypto::Key32(secret.second_key.view())};
}

// The sponsorship key comes from the caller and the rest is freshly random. All generators are
// checked together before anything is filled in, so no partial secret is returned.
OrgResult<proto::OrgSecret> org_key_set_new(crypto::KeyView sponsorship_key) {
  auto org_key = crypto::generate_identity_key();
  auto signing_key = crypto::generate_identity_key();
  auto shared = crypto::random_key32();
  auto second = crypto::random_key32();
  if (!org_key || !signing_key || !shared || !second) return org_fail(ErrorKind::CryptoFailed);
  proto::OrgSecret s;
  s.org_seed.bytes = proto::WipedArray<proto::kOrgSeedLen>(org_key->seeds().view());
  s.signing_seed.bytes = proto::WipedArray<proto::kOrgSeedLen>(signing_key->seeds().view());
  s.shared_key = proto::WipedArray<32>(shared->view());
  s.sponsorship_key = proto::WipedArray<32>(sponsorship_key);
  s.second_key = proto::WipedArray<32>(second->view());
  return s;
}

// Carries over the organisation seed and the sponsorship key and renews the signing seed, the
// shared key and the second key. The two kept values are the ones same_org_key_secret compares, so
// a rotated secret still matches its predecessor.
OrgResult<proto::OrgSecret> rotate_org_key_secret(const proto::OrgSecret& old) {
  auto signing_key = crypto::generate_identity_key();
  auto shared = crypto::random_key32();
  auto second = crypto::random_key32();
  if (!signing_key || !shared || !second) return org_fail(ErrorKind::CryptoFailed);
  proto::OrgSecret s;
  s.org_seed = old.org_seed;
  s.signing_seed.bytes = proto::WipedArray<proto::kOrgSeedLen>(signing_key->seeds().view());
  s.shared_key = proto::WipedArray<32>(shared->view());
  s.sponsorship_key = old.sponsorship_key;
  s.second_key = proto::WipedArray<32>(second->view());
  return s;
}

// A different signing seed, shared key or second key does not count as a difference, since
// rotation replaces those.
bool same_org_key_secret(const proto::OrgSecret& a, const proto::OrgSecret& b) noexcept {
  return crypto::constant_time_eq(a.org_seed.bytes.view(), b.org_seed.bytes.view()) &&
         crypto::constant_time_eq(a.sponsorship_key.view(), b.sponsorship_key.view());
}

OrgResult<proto::OrgSyncRecord> seal_org_sync(crypto::KeyView key, const proto::OrgRecord& record) {
  auto plaintext = proto::encode_org_record(record);
  if (!plaintext) return org_fail(ErrorKind::Internal);
  const proto::WipeOnExit wipe{*plaintext};
  auto nonce = crypto::random_nonce24();
  if (!nonce) return org_fail(ErrorKind::CryptoFailed);
  // The id and version travel unencrypted in the output. Binding them here means that changing
  // either one makes the record fail to open.
  const proto::Bytes ad = proto::org_sync_associated_data(record.org_id, record.version);
  auto sealed = crypto::aead_seal(key, *nonce, ad, *plaintext);
  if (!sealed) return org_fail(ErrorKind::CryptoFailed);
  auto ciphertext = proto::BoundedBytes<proto::kOrgSyncCiphertextMax>::from(std::move(*sealed));
  if (!ciphertext) return org_fail(ErrorKind::Internal);
  proto::OrgSyncRecord out;
  out.org_id = record.org_id;
  out.version = record.version;
  out.nonce = *nonce;
  out.ciphertext = std::move(*ciphertext);
  return out;
}

OrgResult<proto::OrgRecord> open_sealed_org_record(crypto::KeyView key,
                                                   const proto::OrgSyncRecord& sealed) {
  // Built from the outer id and version, before anything inside the ciphertext is known.
  const proto::Bytes ad = proto::org_sync_associated_data(sealed.org_id, sealed.version);
  auto plaintext = crypto::aead_open(key, sealed.nonce, ad, sealed.ciphertext.view());
  if (!plaintext || plaintext->size() > proto::kOrgSyncCiphertextMax)
    return org_fail(ErrorKind::VerificationFailed);
  auto record = proto::read_org_record_tolerant(*plaintext);
  if (!record) return org_fail(ErrorKind::VerificationFailed);
  // The reader above is tolerant, so a record that decodes must still pass the state check, with
  // validate_policy judging its policy documents.
  const auto check = crypto::business_state_check(*record, [](const proto::PolicyDocument& d) {
    return crypto::validate_policy(d).has_value();
  });
  if (!check) return org_fail(ErrorKind::VerificationFailed);
  // The values inside the record must repeat the outer ones. A record that says version 8 inside a
  // wrapper marked 7 is refused, even though it decrypted.
  if (record->org_id != sealed.org_id || record->version != sealed.version)
    return org_fail(ErrorKind::VerificationFailed);
  return std::move(*record);
}

}  // namespace vantrel::platform
