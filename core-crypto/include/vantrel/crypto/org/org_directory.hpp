#pragma once
// The organisation's member directory (proto/org/sealed_records.hpp): its content check, signing
// by the organisation identity key, verification, and sealing and opening through the one sealer
// of org/sealed_records.hpp under the label "vantrel/v1/org-directory-seal". A directory that
// fails any check is never returned.

#include <expected>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/org/policy_state.hpp"
#include "vantrel/crypto/org/sealed_records.hpp"
#include "vantrel/proto/org/policy_state.hpp"
#include "vantrel/proto/org/sealed_records.hpp"

namespace vantrel::crypto {

// Every failure is Invalid "directory": version 0; an empty or unclean org name; a domain not in
// its normalised form or repeated; an entry whose mail address is not canonical, whose domain is
// not listed, or which is not above the previous entry's in byte order; a user address that is
// not canonical or repeated; an unclean display name (empty is allowed).
std::expected<void, PolicyError> check_org_directory(const proto::OrgDirectory& body);

// Signs with the owner key: the key's BLAKE3 must be the body's org id (else Foreign), the body
// must pass the check; EncodeFailed when the bytes cannot be written or signed.
std::expected<proto::SignedOrgDirectory, PolicyError> sign_org_directory(const IdentityKey& owner,
                                                                         proto::OrgDirectory body);

// The signer key's BLAKE3 and the body's org id must be `expected_org` (Foreign); the key must
// parse (BadKey) and the signature verify (BadSignature); then the content check.
std::expected<void, PolicyError> verify_org_directory(const proto::SignedOrgDirectory& d,
                                                      const proto::OrgId& expected_org);

// EncodeFailed, TooLarge (a ciphertext over 524,288 bytes).
std::expected<proto::SealedOrgRecord, PolicyError> seal_org_directory(
    KeyView shared_key, const proto::SignedOrgDirectory& d);

// The sealed org id must be `expected_org` before any decryption (Foreign); then OpenFailed,
// Malformed, HeaderMismatch (the body names another org id or version than the header), and the
// failures of verify_org_directory.
std::expected<proto::SignedOrgDirectory, PolicyError> open_org_directory(
    KeyView shared_key, const proto::OrgId& expected_org, const proto::SealedOrgRecord& sealed);
// The same with the organisation as the device holds it.
std::expected<proto::SignedOrgDirectory, PolicyError> open_org_directory_with(
    const proto::OrgIdentity& identity, const proto::SealedOrgRecord& sealed);

// The sealed directory as the policy service hands it out; every failure is Malformed.
std::expected<proto::SealedOrgRecord, PolicyError> org_directory_decode(ByteView bytes);

}  // namespace vantrel::crypto
