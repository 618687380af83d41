/*
 * Signs and verifies requests that put forward an admin key and a seal key for an org, and
 * verifies approvals of org changes. A request is held together in two steps: the fingerprint ties
 * the identity key to the user address, and the signature ties the remaining fields to that
 * identity key. Verification returns the parsed address only after both steps and the age limits
 * have passed.
 */
#include "vantrel/crypto/org/org_admin.hpp"

#include "vantrel/crypto/identity/user_digest.hpp"

namespace vantrel::crypto {

using proto::AdminRequestError;

std::expected<proto::OrgAdminRequest, AdminRequestError> sign_org_admin_request(
    const IdentityKey& identity, const proto::UserAddress& address, const proto::OrgId& org_id,
    const HybridPublicKey& admin_key, const proto::ChipPublicKey& seal_key,
    std::uint64_t issued_at) {
  const HybridPublicKey& public_key = identity.public_key();
  // Refuses to sign for an address that does not belong to this identity; the verifier would
  // reject such a request anyway.
  if (!verify_user_fingerprint(address, public_key.view())) {
    return std::unexpected(AdminRequestError::NotAuthentic);
  }
  auto text =
      proto::BoundedString<proto::kUserAddressMaxLen>::from(proto::fmt_user_address(address));
  if (!text) return std::unexpected(AdminRequestError::Invalid);

  proto::OrgAdminRequest request;
  request.org_id = org_id;
  request.address = std::move(*text);
  request.identity_key = public_key;
  request.admin_key = admin_key;
  request.seal_key = seal_key;
  request.issued_at = issued_at;
  // Every other field must be set by now, because the verifier rebuilds these bytes from the
  // finished request.
  auto signature = sign_statement_bytes(identity, proto::org_admin_request_signing_bytes(request));
  if (!signature) return std::unexpected(AdminRequestError::Invalid);
  request.signature = *signature;
  return request;
}

std::expected<proto::UserAddress, AdminRequestError> verify_org_admin_request(
    const proto::OrgAdminRequest& r, std::uint64_t now) {
  auto address = proto::parse_canonical_user_address(r.address.view());
  if (!address) return std::unexpected(AdminRequestError::Invalid);
  if (!verify_user_fingerprint(*address, r.identity_key.view())) {
    return std::unexpected(AdminRequestError::NotAuthentic);
  }
  // The admin key must be a valid hybrid key and must differ from the identity key, so one key
  // cannot serve both roles.
  if (!hybrid_public_key_from_bytes(r.admin_key.view()) || r.admin_key == r.identity_key ||
      r.seal_key[0] != 0x04) {
    return std::unexpected(AdminRequestError::Invalid);
  }
  // A request dated ahead of now gets age 0 instead of a wrapped value; how far ahead it may be is
  // decided by the separate test below.
  const std::uint64_t age = now > r.issued_at ? now - r.issued_at : 0;
  if (proto::issued_too_far_ahead(r.issued_at, now) || age > proto::kAdminRequestMaxAge) {
    return std::unexpected(AdminRequestError::Stale);
  }
  auto bytes = proto::org_admin_request_signing_bytes(r);
  if (!bytes) return std::unexpected(AdminRequestError::Invalid);
  if (auto v = verify_statement_signature(r.identity_key.view(), *bytes, r.signature.view()); !v) {
    // A key that cannot be used makes the request Invalid, while any other signature failure means
    // NotAuthentic.
    return std::unexpected(v.error() == StatementSignatureError::BadKey
                               ? AdminRequestError::Invalid
                               : AdminRequestError::NotAuthentic);
  }
  return std::move(*address);
}

// Shows only that the holder of admin_key signed this change for this org. Whether that key
// belongs to one of the org's admins is for the caller to establish.
std::expected<void, StatementSignatureError> verify_org_approval(ByteView admin_key,
                                                                 const proto::OrgId& org_id,
                                                                 const Id16& change_id,
                                                                 const Digest32& change_hash,
                                                                 ByteView signature) {
  const proto::Bytes bytes = proto::org_approval_signing_bytes(org_id, change_id, change_hash);
  return verify_statement_signature(admin_key, bytes, signature);
}

}  // namespace vantrel::crypto
