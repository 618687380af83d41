/*
 * Builds, signs, seals, opens and verifies org anchors, which carry an org's name, signing key and
 * admin keys. Building goes from the org record to a signed anchor and then to a sealed record;
 * opening runs the other way and ends with the signature and field checks. The org id is the
 * BLAKE3 hash of the identity public key, which ties an anchor to the key that may sign it. The
 * same field check runs before signing and after verifying, so both sides hold to one set of
 * rules.
 */
#include "vantrel/crypto/org/org_anchor.hpp"

#include <array>
#include <utility>
#include <vector>

#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::crypto {

namespace {

PolicyError anchor_err(PolicyErrorKind k) noexcept { return PolicyError::of(k); }

constexpr std::array<std::uint8_t, 32> kAnchorZeroKey{};

}  // namespace

std::expected<void, PolicyError> check_org_anchor(const proto::OrgAnchor& a) {
  // Version 0 and an empty admin key list are never valid in an anchor.
  if (a.anchor_version == 0 || a.admin_keys.empty())
    return std::unexpected(PolicyError::invalid("anchor"));
  // Only the success or the error matters here, and the identity built is dropped. There is no
  // shared key at this point; org_identity_from_anchor makes the same call with the real one.
  auto identity = org_identity_check(a.org_id, a.org_name.view(), a.signing_key->bytes,
                                     a.admin_keys.items(), kAnchorZeroKey);
  if (!identity) return std::unexpected(identity.error());
  return {};
}

std::expected<proto::SignedOrgAnchor, PolicyError> sign_org_anchor(const IdentityKey& identity_key,
                                                                   proto::OrgAnchor anchor) {
  const auto& pub = identity_key.public_key();
  if (!hybrid_public_key_from_bytes(pub.bytes))
    return std::unexpected(anchor_err(PolicyErrorKind::BadKey));
  // An identity key can sign only for the org whose id is its own hash; for another org the result
  // is Foreign.
  if (blake3_hash(pub.bytes) != anchor.org_id)
    return std::unexpected(anchor_err(PolicyErrorKind::Foreign));
  if (auto c = check_org_anchor(anchor); !c) return std::unexpected(c.error());
  auto message = proto::org_anchor_signing_bytes(anchor);
  if (!message) return std::unexpected(anchor_err(PolicyErrorKind::EncodeFailed));
  auto sig = sign_hybrid(identity_key, *message);
  if (!sig) return std::unexpected(anchor_err(PolicyErrorKind::EncodeFailed));
  proto::SignedOrgAnchor out;
  out.signer_key = proto::Boxed<proto::HybridPublicKey>(pub);
  // Moved only after the message has been built and signed, since both steps depend on the body's
  // contents.
  out.body = std::move(anchor);
  out.signature = proto::Boxed<proto::HybridSignature>(*sig);
  return out;
}

std::expected<void, PolicyError> verify_signed_anchor(const proto::SignedOrgAnchor& a,
                                                      const proto::OrgId& expected_org) {
  // An anchor for another org is turned away before any signature work.
  if (a.body.org_id != expected_org) return std::unexpected(anchor_err(PolicyErrorKind::Foreign));
  auto message = proto::org_anchor_signing_bytes(a.body);
  if (!message) return std::unexpected(anchor_err(PolicyErrorKind::EncodeFailed));
  if (auto v = verify_org_identity_signature(expected_org, a.signer_key->bytes, *message,
                                             a.signature->bytes);
      !v)
    return std::unexpected(v.error());
  // Runs after the signature check, so a body that is both forged and badly formed is reported by
  // its signature error.
  return check_org_anchor(a.body);
}

std::expected<proto::SealedOrgRecord, PolicyError> seal_org_anchor(
    KeyView shared_key, const proto::SignedOrgAnchor& a) {
  auto plaintext = proto::encode_signed_org_anchor(a);
  if (!plaintext) return std::unexpected(anchor_err(PolicyErrorKind::EncodeFailed));
  // The org id and version are handed over beside the plaintext, which lets open_org_anchor
  // compare the outer record with the signed body.
  return seal_org_record(proto::SealedOrgKind::Anchor, shared_key, a.body.org_id,
                         a.body.anchor_version, *plaintext);
}

std::expected<proto::SignedOrgAnchor, PolicyError> open_org_anchor(
    KeyView shared_key, const proto::OrgId& expected_org, const proto::SealedOrgRecord& sealed) {
  auto plaintext = open_org_record(proto::SealedOrgKind::Anchor, shared_key, sealed, expected_org);
  if (!plaintext) return std::unexpected(plaintext.error());
  auto a = proto::decode_signed_org_anchor(*plaintext);
  if (!a) return std::unexpected(anchor_err(PolicyErrorKind::Malformed));
  // The signed body must agree with the record around it. A record marked version 5 that holds an
  // anchor of version 4 gives HeaderMismatch, even if the anchor's signature is good.
  if (a->body.org_id != expected_org || a->body.anchor_version != sealed.version)
    return std::unexpected(anchor_err(PolicyErrorKind::HeaderMismatch));
  if (auto v = verify_signed_anchor(*a, expected_org); !v) return std::unexpected(v.error());
  return std::move(*a);
}

// Reads the outer record only; nothing is decrypted or verified until open_org_anchor.
std::expected<proto::SealedOrgRecord, PolicyError> org_anchor_decode(proto::ByteView bytes) {
  auto r = proto::decode_sealed_org_record(proto::SealedOrgKind::Anchor, bytes);
  if (!r) return std::unexpected(anchor_err(PolicyErrorKind::Malformed));
  return std::move(*r);
}

std::expected<proto::OrgIdentity, PolicyError> org_identity_from_anchor(const proto::OrgAnchor& a,
                                                                        KeyView shared_key) {
  return org_identity_check(a.org_id, a.org_name.view(), a.signing_key->bytes, a.admin_keys.items(),
                            shared_key);
}

std::expected<BuiltAnchor, PolicyError> build_org_anchor(const proto::OrgRecord& record,
                                                         const IdentityKey& identity_key,
                                                         KeyView shared_key, std::uint64_t time) {
  // The record's name may be longer than an anchor allows; it is then refused, not cut short.
  auto name = proto::BoundedString<proto::kAnchorOrgNameMax>::from(std::string(record.name.view()));
  if (!name) return std::unexpected(PolicyError::invalid("org name"));
  std::vector<proto::HybridPublicKey> keys;
  keys.reserve(record.admins.size());
  // Keeps the admins in the record's order and takes only their keys.
  for (const auto& admin : record.admins) keys.push_back(admin.admin_key);
  auto admin_keys =
      proto::BoundedList<proto::HybridPublicKey, proto::kAnchorAdminKeysMax>::from(std::move(keys));
  if (!admin_keys) return std::unexpected(anchor_err(PolicyErrorKind::TooLarge));
  proto::OrgAnchor anchor;
  anchor.org_id = record.org_id;
  // The anchor shares the record's version, so a record at version 0 fails in sign_org_anchor.
  anchor.anchor_version = record.version;
  anchor.issued_at = time;
  anchor.org_name = std::move(*name);
  // This key, inside the signed body, comes from the record, while signer_key outside the body
  // comes from identity_key.
  anchor.signing_key = proto::Boxed<proto::HybridPublicKey>(record.org_key);
  anchor.admin_keys = std::move(*admin_keys);
  auto signed_anchor = sign_org_anchor(identity_key, std::move(anchor));
  if (!signed_anchor) return std::unexpected(signed_anchor.error());
  auto sealed = seal_org_anchor(shared_key, *signed_anchor);
  if (!sealed) return std::unexpected(sealed.error());
  // The version is read from the signed anchor because the local one has been moved from.
  return BuiltAnchor{signed_anchor->body.anchor_version, std::move(*sealed)};
}

}  // namespace vantrel::crypto
