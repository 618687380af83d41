/*
 * Seals organisation records under a shared key, and signs and checks the policy bundles carried
 * in them. Outbound, sign_policy_bundle signs a body, seal_policy_bundle encrypts the signed
 * result and policy_bundle_build turns the record into bytes; inbound, policy_bundle_decode,
 * open_policy_seal and verify_policy_bundle undo this in that order. seal_org_record and
 * open_org_record are the encryption step underneath, with the record kind as a parameter.
 * Failures of codecs and primitives become PolicyErrorKind values, and no state is kept between
 * calls.
 */
#include "vantrel/crypto/org/sealed_records.hpp"

#include <sodium.h>

#include <utility>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::crypto {

namespace {

PolicyError err(PolicyErrorKind k) noexcept { return PolicyError::of(k); }

}  // namespace

std::expected<proto::SealedOrgRecord, PolicyError> seal_org_record(proto::SealedOrgKind kind,
                                                                   KeyView shared_key,
                                                                   const proto::OrgId& org_id,
                                                                   std::uint64_t version,
                                                                   ByteView plaintext) {
  const std::size_t max = proto::sealed_org_ciphertext_max(kind);
  // The per-kind limit counts ciphertext, so the tag is taken off first: a plaintext of exactly
  // max - kSealTagLen bytes still fits, one byte more is TooLarge.
  if (plaintext.size() > max - proto::kSealTagLen)
    return std::unexpected(err(PolicyErrorKind::TooLarge));
  // An all-zero key is refused before a nonce is drawn or anything is encrypted.
  if (sodium_is_zero(shared_key.data(), shared_key.size()) == 1)
    return std::unexpected(err(PolicyErrorKind::EncodeFailed));
  auto nonce = random_nonce24();
  if (!nonce) return std::unexpected(err(PolicyErrorKind::EncodeFailed));
  // The kind is not written into the record; it enters only through this associated data.
  // open_org_record has to rebuild the same bytes from the same kind, org and version, or the tag
  // check fails.
  const proto::Bytes ad = proto::sealed_org_ad(kind, org_id, version);
  auto sealed = aead_seal(shared_key, *nonce, ad, plaintext);
  if (!sealed) return std::unexpected(err(PolicyErrorKind::EncodeFailed));
  auto ciphertext = proto::BoundedBytes<proto::kSealedOrgCiphertextMax>::from(std::move(*sealed));
  if (!ciphertext) return std::unexpected(err(PolicyErrorKind::TooLarge));
  proto::SealedOrgRecord out;
  out.org_id = org_id;
  out.version = version;
  out.nonce = *nonce;
  out.ciphertext = std::move(*ciphertext);
  return out;
}

std::expected<SecretBytes, PolicyError> open_org_record(proto::SealedOrgKind kind,
                                                        KeyView shared_key,
                                                        const proto::SealedOrgRecord& record,
                                                        const proto::OrgId& expected_org) {
  // Checked before any decryption, so a record for another org reports Foreign whatever the key
  // is.
  if (record.org_id != expected_org) return std::unexpected(err(PolicyErrorKind::Foreign));
  // Only the upper bound is tested here. A ciphertext shorter than the tag, say 10 bytes, is
  // turned down by aead_open and so comes back as OpenFailed, not Malformed.
  if (record.ciphertext.size() > proto::sealed_org_ciphertext_max(kind))
    return std::unexpected(err(PolicyErrorKind::Malformed));
  const proto::Bytes ad = proto::sealed_org_ad(kind, record.org_id, record.version);
  auto opened = aead_open(shared_key, record.nonce, ad, record.ciphertext.view());
  if (!opened) return std::unexpected(err(PolicyErrorKind::OpenFailed));
  return std::move(*opened);
}

std::expected<void, PolicyError> verify_policy_signature(ByteView public_key, ByteView message,
                                                         ByteView signature) {
  auto key = hybrid_public_key_from_bytes(public_key);
  if (!key) return std::unexpected(err(PolicyErrorKind::BadKey));
  auto sig = hybrid_signature_from_bytes(signature);
  // A signature that does not parse and one that does not match the message give the same
  // BadSignature; only a key that does not parse is told apart, as BadKey.
  if (!sig) return std::unexpected(err(PolicyErrorKind::BadSignature));
  if (!verify_hybrid_signature(*key, message, *sig))
    return std::unexpected(err(PolicyErrorKind::BadSignature));
  return {};
}

std::expected<void, PolicyError> verify_org_identity_signature(const proto::OrgId& expected_org,
                                                               ByteView signer_key,
                                                               ByteView message,
                                                               ByteView signature) {
  // An org id is the BLAKE3 hash of the signer's raw key bytes, which ties the key to the org
  // without a lookup. The hash is compared before the key is parsed, so BadKey can only appear for
  // bytes that already hash to expected_org.
  if (blake3_hash(signer_key) != expected_org)
    return std::unexpected(err(PolicyErrorKind::Foreign));
  return verify_policy_signature(signer_key, message, signature);
}

std::expected<proto::WipedBytes, PolicyError> policy_bundle_signing_bytes(
    const proto::PolicyBundleBody& body) {
  // Signing and verifying both get their message here, with the level derived from the body
  // itself. A change to this encoding changes what existing signatures are checked against.
  auto bytes = proto::policy_bundle_body_signing_bytes(body, proto::policy_bundle_level(body));
  if (!bytes) return std::unexpected(err(PolicyErrorKind::EncodeFailed));
  return std::move(*bytes);
}

std::expected<proto::SignedPolicyBundle, PolicyError> sign_policy_bundle(
    const IdentityKey& signing_key, proto::PolicyBundleBody body) {
  // The message has to be encoded before body is moved into the result below; after the move there
  // would be no intact body left to sign.
  auto message = policy_bundle_signing_bytes(body);
  if (!message) return std::unexpected(message.error());
  auto sig = sign_hybrid(signing_key, *message);
  if (!sig) return std::unexpected(err(PolicyErrorKind::EncodeFailed));
  proto::SignedPolicyBundle out;
  out.body = std::move(body);
  out.signature = proto::Boxed<proto::HybridSignature>(*sig);
  return out;
}

std::expected<void, PolicyError> verify_policy_bundle(const proto::SignedPolicyBundle& bundle,
                                                      const proto::HybridPublicKey& signing_key) {
  // The message is re-encoded from the body, so this can also fail with EncodeFailed. The caller
  // picks signing_key; it is not compared with the bundle's org_id here.
  auto message = policy_bundle_signing_bytes(bundle.body);
  if (!message) return std::unexpected(message.error());
  return verify_policy_signature(signing_key.bytes, *message, bundle.signature->bytes);
}

std::expected<proto::PolicyBundle, PolicyError> seal_policy_bundle(
    KeyView policy_key, const proto::SignedPolicyBundle& bundle) {
  // The plaintext's buffer has exactly its size and wipes it when released, on every path.
  auto plaintext =
      proto::encode_signed_policy_bundle(bundle, proto::policy_bundle_level(bundle.body));
  if (!plaintext) return std::unexpected(err(PolicyErrorKind::EncodeFailed));
  // The outer header takes its org and version from the signed body, which is the equality
  // open_policy_seal insists on.
  return seal_org_record(proto::SealedOrgKind::PolicyBundle, policy_key, bundle.body.org_id,
                         bundle.body.version, *plaintext);
}

std::expected<proto::SignedPolicyBundle, PolicyError> open_policy_seal(
    KeyView policy_key, const proto::PolicyBundle& bundle, const proto::OrgId& expected_org) {
  auto plaintext =
      open_org_record(proto::SealedOrgKind::PolicyBundle, policy_key, bundle, expected_org);
  if (!plaintext) return std::unexpected(plaintext.error());
  auto content = proto::decode_signed_policy_bundle(*plaintext);
  if (!content) return std::unexpected(err(PolicyErrorKind::Malformed));
  // The tag covers the header as sealed, but does not show that it agrees with the signed body
  // inside. A header at version 7 around a body at version 6 decrypts and decodes, then stops
  // here. The signature itself is not checked in this function; that is left to
  // verify_policy_bundle.
  if (content->body.org_id != bundle.org_id || content->body.version != bundle.version)
    return std::unexpected(err(PolicyErrorKind::HeaderMismatch));
  return std::move(*content);
}

std::expected<proto::PolicyBundle, PolicyError> policy_bundle_decode(ByteView bytes) {
  // Parses the outer record only: no key is involved, so success says nothing about whether the
  // ciphertext will open.
  auto r = proto::decode_sealed_org_record(proto::SealedOrgKind::PolicyBundle, bytes);
  if (!r) return std::unexpected(err(PolicyErrorKind::Malformed));
  return std::move(*r);
}

std::expected<proto::Bytes, PolicyError> policy_bundle_build(const proto::PolicyBundle& bundle) {
  auto r = proto::encode_sealed_org_record(bundle);
  if (!r) return std::unexpected(err(PolicyErrorKind::EncodeFailed));
  return std::move(*r);
}

}  // namespace vantrel::crypto
