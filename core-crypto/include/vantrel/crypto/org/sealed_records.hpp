#pragma once
// Sealing, signing and opening the records an organisation publishes (proto/org/sealed_records):
// the one sealer and opener every kind goes through, and the policy bundle's operations on them.
//
// A seal is XChaCha20-Poly1305 under the organisation's 32-byte shared key, with the kind's label,
// the org id and the version as associated data. Plaintexts live in buffers that wipe their whole
// allocation when released, on success and on every error path.

#include <cstdint>
#include <expected>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/org/policy_state.hpp"
#include "vantrel/crypto/primitives/aead.hpp"
#include "vantrel/proto/org/sealed_records.hpp"

namespace vantrel::crypto {

// Seals `plaintext` as a record of `kind`. A ciphertext over the kind's bound is TooLarge, found
// before any randomness is drawn; an all-zero key or a failed nonce draw is EncodeFailed (no
// record is ever sealed under a zero key or a zero nonce).
std::expected<proto::SealedOrgRecord, PolicyError> seal_org_record(proto::SealedOrgKind kind,
                                                                   KeyView shared_key,
                                                                   const proto::OrgId& org_id,
                                                                   std::uint64_t version,
                                                                   ByteView plaintext);

// Opens a record of `kind`: its org id must be `expected_org` (else Foreign, before any
// decryption), its ciphertext within the kind's bound (else Malformed); a failed authenticated
// decryption is OpenFailed.
std::expected<SecretBytes, PolicyError> open_org_record(proto::SealedOrgKind kind,
                                                        KeyView shared_key,
                                                        const proto::SealedOrgRecord& record,
                                                        const proto::OrgId& expected_org);

// Checks a hybrid signature: the key parses (1,984 bytes, the Ed25519 half a valid point; else
// BadKey), the signature is 3,373 bytes and both halves verify (else BadSignature). Shared by
// bundles, approvals and receipts.
std::expected<void, PolicyError> verify_policy_signature(ByteView public_key, ByteView message,
                                                         ByteView signature);
// The same for a record signed by the organisation identity key: the key's BLAKE3 must be
// `expected_org` first (else Foreign).
std::expected<void, PolicyError> verify_org_identity_signature(const proto::OrgId& expected_org,
                                                               ByteView signer_key,
                                                               ByteView message,
                                                               ByteView signature);

// "vantrel/v1/policy-bundle" and the body, written at the lowest level that carries its
// document, in a buffer that wipes itself. EncodeFailed when it cannot be written.
std::expected<proto::WipedBytes, PolicyError> policy_bundle_signing_bytes(
    const proto::PolicyBundleBody& body);
// Signs the body with the organisation signing key.
std::expected<proto::SignedPolicyBundle, PolicyError> sign_policy_bundle(
    const IdentityKey& signing_key, proto::PolicyBundleBody body);
// The bundle's signature checked against the signing key the device holds.
std::expected<void, PolicyError> verify_policy_bundle(const proto::SignedPolicyBundle& bundle,
                                                      const proto::HybridPublicKey& signing_key);

// The signed bundle written at its lowest level and sealed under the policy key, with the body's
// org id and version in the header. EncodeFailed, TooLarge (a ciphertext over 524,288 bytes).
std::expected<proto::PolicyBundle, PolicyError> seal_policy_bundle(
    KeyView policy_key, const proto::SignedPolicyBundle& bundle);
// Opens and reads a policy seal (levels 11, 10, 9, 8): Foreign (another org id than expected),
// OpenFailed, Malformed, HeaderMismatch (the content names another org id or version than the
// header). The signature and approvals are the caller's to check.
std::expected<proto::SignedPolicyBundle, PolicyError> open_policy_seal(
    KeyView policy_key, const proto::PolicyBundle& bundle, const proto::OrgId& expected_org);

// The sealed bundle as the policy service hands it out: every failure is Malformed.
std::expected<proto::PolicyBundle, PolicyError> policy_bundle_decode(ByteView bytes);
// Its versioned wire form; EncodeFailed.
std::expected<proto::Bytes, PolicyError> policy_bundle_build(const proto::PolicyBundle& bundle);

}  // namespace vantrel::crypto
