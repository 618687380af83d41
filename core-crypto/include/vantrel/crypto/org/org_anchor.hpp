#pragma once
// The organisation anchor (proto/org/org_anchor.hpp): its content check, signing by the
// organisation identity key, sealing under the shared key as the anchor kind, and the enrolling
// device's opening and verification. No anchor is returned before every check has passed.

#include <cstdint>
#include <expected>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/org/policy_state.hpp"
#include "vantrel/crypto/org/sealed_records.hpp"
#include "vantrel/crypto/primitives/aead.hpp"
#include "vantrel/proto/org/org_anchor.hpp"
#include "vantrel/proto/org/org_record.hpp"
#include "vantrel/proto/org/policy_state.hpp"

namespace vantrel::crypto {

// Anchor version 0 or no admin keys is Invalid "anchor"; then the identity check of the name and
// keys (Invalid "org name", BadKey, Invalid "admin keys", TooLarge).
std::expected<void, PolicyError> check_org_anchor(const proto::OrgAnchor& a);

// BadKey (the identity key's public form is not a key), Foreign (its BLAKE3 is not the anchor's
// org id), the anchor check, EncodeFailed.
std::expected<proto::SignedOrgAnchor, PolicyError> sign_org_anchor(const IdentityKey& identity_key,
                                                                   proto::OrgAnchor anchor);
// The signer's BLAKE3 and the anchor's org id must be `expected_org` (Foreign); BadKey,
// BadSignature; then the anchor check.
std::expected<void, PolicyError> verify_signed_anchor(const proto::SignedOrgAnchor& a,
                                                      const proto::OrgId& expected_org);
// Sealed under the shared key with the anchor version as the record version. EncodeFailed,
// TooLarge (a ciphertext over 65,536 bytes).
std::expected<proto::SealedOrgRecord, PolicyError> seal_org_anchor(KeyView shared_key,
                                                                   const proto::SignedOrgAnchor& a);
// Foreign (before any decryption), OpenFailed, Malformed, HeaderMismatch (the anchor names
// another org id or version than the header), then verify_signed_anchor.
std::expected<proto::SignedOrgAnchor, PolicyError> open_org_anchor(
    KeyView shared_key, const proto::OrgId& expected_org, const proto::SealedOrgRecord& sealed);
// The sealed anchor as the policy service hands it out; every failure is Malformed.
std::expected<proto::SealedOrgRecord, PolicyError> org_anchor_decode(proto::ByteView bytes);

// The device's organisation identity from an opened anchor and the shared key of its link (the
// name trimmed).
std::expected<proto::OrgIdentity, PolicyError> org_identity_from_anchor(const proto::OrgAnchor& a,
                                                                        KeyView shared_key);

struct BuiltAnchor {
  std::uint64_t anchor_version = 0;
  proto::SealedOrgRecord sealed;
};

// The administrator side: the anchor of an organisation record (its id, version, name, current
// signing key and the administrators' keys in list order, issued at `time`), signed with the
// identity key and sealed under the shared key. A name over 64 bytes is Invalid "org name", more
// than 16 administrators TooLarge; then the failures of signing and sealing.
std::expected<BuiltAnchor, PolicyError> build_org_anchor(const proto::OrgRecord& record,
                                                         const IdentityKey& identity_key,
                                                         KeyView shared_key, std::uint64_t time);

}  // namespace vantrel::crypto
