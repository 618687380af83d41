#pragma once
// Signing and verifying organisation admin requests, and checking an admin's approval of a
// pending change. The records and their byte strings are vantrel/proto/org/org_admin.hpp.

#include <cstdint>
#include <expected>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/keys/statement_signature.hpp"
#include "vantrel/proto/org/org_admin.hpp"

namespace vantrel::crypto {

// NotAuthentic when the address's fingerprint is not that of the identity key; Invalid when the
// canonical address is 48 bytes or more or signing fails. The admin and P-256 keys are taken as
// given (verification checks them).
std::expected<proto::OrgAdminRequest, proto::AdminRequestError> sign_org_admin_request(
    const IdentityKey& identity, const proto::UserAddress& address, const proto::OrgId& org_id,
    const HybridPublicKey& admin_key, const proto::ChipPublicKey& seal_key,
    std::uint64_t issued_at);

// The checks in order, the first failure deciding: a canonical address (Invalid); its fingerprint
// is the identity key's (NotAuthentic); the admin key parses and differs from the identity key,
// and the P-256 key begins with 0x04 (Invalid); issued at most 300 s ahead of `now` and at most
// 14 days behind it (Stale); the signature (a bad identity key is Invalid, a bad signature
// NotAuthentic). Returns the requester's address.
std::expected<proto::UserAddress, proto::AdminRequestError> verify_org_admin_request(
    const proto::OrgAdminRequest& request, std::uint64_t now);

// The approval bytes checked against the admin's key.
std::expected<void, StatementSignatureError> verify_org_approval(ByteView admin_key,
                                                                 const proto::OrgId& org_id,
                                                                 const Id16& change_id,
                                                                 const Digest32& change_hash,
                                                                 ByteView signature);

}  // namespace vantrel::crypto
