/*
 * Turns sealed organisation records into publications signed by an admin, and derives the access
 * key and wake token from the shared key. Each publisher takes the same path: published encodes
 * the record and hashes both the bytes and the access key, the hashes go into an action with the
 * record's version, and the action is signed inside an admin statement and returned with the
 * bytes. Rotations also sign a digest of their device slots, while compliance_access signs a
 * statement with no record behind it.
 */
#include "vantrel/crypto/org/policy_access.hpp"

#include <algorithm>
#include <utility>

#include "vantrel/crypto/org/sealed_records.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/text/base64.hpp"

namespace vantrel::crypto {

namespace {

PolicyError access_err(PolicyErrorKind k) noexcept { return PolicyError::of(k); }

// The encoded record, its digest and the access key's hash, for one publication.
struct Published {
  proto::Bytes body;
  proto::Digest32 body_digest{};
  proto::Digest32 access_hash{};
};

std::expected<Published, PolicyError> published(KeyView shared_key,
                                                const proto::SealedOrgRecord& record) {
  auto body = proto::encode_sealed_org_record(record);
  if (!body) return std::unexpected(access_err(PolicyErrorKind::EncodeFailed));
  Published out;
  // The digest is taken while body still holds the bytes, since the next line moves them out.
  out.body_digest = blake3_hash(*body);
  out.body = std::move(*body);
  // The access key wipes itself when it goes; only its hash leaves.
  const Key32 access = policy_access_key(shared_key, record.org_id);
  out.access_hash = blake3_hash(access.view());
  return out;
}

std::expected<proto::PolicyPublication, PolicyError> publication(
    const IdentityKey& admin_key, const proto::OrgId& org_id, std::uint64_t signed_at,
    proto::PolicyAdminAction action, proto::Bytes body, std::size_t bound) {
  proto::PolicyAdminStatement statement;
  statement.org_id = org_id;
  statement.signed_at = signed_at;
  statement.action = std::move(action);
  auto authority = sign_policy_admin_statement(admin_key, std::move(statement));
  if (!authority) return std::unexpected(authority.error());
  // Two limits apply: bound is the one for this kind of record, and the BoundedBytes type below
  // sets the one shared by the kinds that use this helper. Going over either gives TooLarge.
  if (body.size() > bound) return std::unexpected(access_err(PolicyErrorKind::TooLarge));
  auto bytes = proto::BoundedBytes<proto::kPublishedRecordMax>::from(std::move(body));
  if (!bytes) return std::unexpected(access_err(PolicyErrorKind::TooLarge));
  proto::PolicyPublication out;
  out.authority = std::move(*authority);
  out.published = std::move(*bytes);
  return out;
}

}  // namespace

// Derived from the shared key and the org id, so it changes when a rekey changes the shared key,
// and an access hash published under the old key no longer matches.
Key32 policy_access_key(KeyView shared_key, const proto::OrgId& org_id) noexcept {
  return blake3_derive_key_parts(kPolicyAccessLabel, {org_id, ByteView(shared_key)});
}

Key32 policy_access_key_of(const proto::OrgIdentity& identity) noexcept {
  return policy_access_key(identity.policy_key.view(), identity.org_id);
}

// Uses the same inputs as policy_access_key under its own label; the two labels must differ for
// the values to be independent. The token is the start of the 32 derived bytes, so WakeToken must
// not be longer than that.
WakeToken policy_wake_token(KeyView shared_key, const proto::OrgId& org_id) noexcept {
  const Key32 derived = blake3_derive_key_parts(kPolicyWakeLabel, {org_id, ByteView(shared_key)});
  WakeToken out{};
  std::copy_n(derived.data(), out.size(), out.begin());
  return out;
}

WakeToken policy_wake_token(const proto::OrgIdentity& identity) noexcept {
  return policy_wake_token(identity.policy_key.view(), identity.org_id);
}

std::string base64url_nopad(proto::ByteView bytes) { return proto::base64url_encode(bytes); }

std::expected<proto::HybridPublicKey, PolicyError> admin_public_key_bytes(const IdentityKey& key) {
  const auto& pub = key.public_key();
  if (!hybrid_public_key_from_bytes(pub.bytes))
    return std::unexpected(access_err(PolicyErrorKind::BadKey));
  return pub;
}

// Signing and verifying both get their message here, so a change to the label or encoding makes
// statements signed earlier fail to verify.
std::expected<proto::Bytes, PolicyError> policy_admin_signing_bytes(
    const proto::PolicyAdminStatement& statement) {
  auto bytes = proto::labelled_encoding(kPolicyAdminSigningLabel, statement);
  if (!bytes) return std::unexpected(access_err(PolicyErrorKind::EncodeFailed));
  return std::move(*bytes);
}

std::expected<proto::SignedAdminStatement, PolicyError> sign_policy_admin_statement(
    const IdentityKey& admin_key, proto::PolicyAdminStatement statement) {
  auto pub = admin_public_key_bytes(admin_key);
  if (!pub) return std::unexpected(pub.error());
  auto message = policy_admin_signing_bytes(statement);
  if (!message) return std::unexpected(message.error());
  auto sig = sign_hybrid(admin_key, *message);
  if (!sig) return std::unexpected(access_err(PolicyErrorKind::EncodeFailed));
  proto::SignedAdminStatement out;
  out.admin_key = std::move(*pub);
  out.statement = std::move(statement);
  out.signature = *sig;
  return out;
}

// Checks the signature against the key carried in the statement itself. Whether that key belongs
// to an admin of the org is left to the caller.
std::expected<void, PolicyError> verify_policy_admin_statement(
    const proto::SignedAdminStatement& signed_statement) {
  auto message = policy_admin_signing_bytes(signed_statement.statement);
  if (!message) return std::unexpected(message.error());
  return verify_policy_signature(signed_statement.admin_key.bytes, *message,
                                 signed_statement.signature.bytes);
}

// The count goes in ahead of the slots, and order matters: the same slots in another order give
// another digest. An empty list hashes its zero count alone.
proto::Digest32 rekey_slots_digest(std::span<const proto::DeviceSlot> slots) {
  proto::Bytes list;
  proto::BufferSink sink(list);
  (void)proto::put_varint(sink, static_cast<std::uint64_t>(slots.size()));
  for (const auto& slot : slots) (void)proto::encode_value(sink, slot);
  return blake3_hash(list);
}

std::expected<proto::PolicyPublication, PolicyError> bundle_publication(
    const IdentityKey& admin_key, KeyView shared_key, const proto::PolicyBundle& bundle,
    std::uint64_t signed_at) {
  auto p = published(shared_key, bundle);
  if (!p) return std::unexpected(p.error());
  proto::PublishBundle action;
  action.version = bundle.version;
  action.bundle_digest = p->body_digest;
  action.access_hash = p->access_hash;
  // Of the publishers here, this is the one that sets a wake token; anchors, directories and
  // rotations go without.
  action.wake_token = policy_wake_token(shared_key, bundle.org_id);
  return publication(admin_key, bundle.org_id, signed_at, action, std::move(p->body),
                     kBundlePublicationMax);
}

std::expected<proto::PolicyPublication, PolicyError> anchor_access(
    const IdentityKey& admin_key, KeyView shared_key, const proto::SealedOrgRecord& anchor,
    std::uint64_t signed_at) {
  auto p = published(shared_key, anchor);
  if (!p) return std::unexpected(p.error());
  // Both hashes are Digest32 values, so the compiler may not notice if they change places; the
  // order has to follow the struct's fields.
  const proto::PublishAnchor action{anchor.version, p->body_digest, p->access_hash};
  return publication(admin_key, anchor.org_id, signed_at, action, std::move(p->body),
                     kAnchorPublicationMax);
}

std::expected<proto::PolicyPublication, PolicyError> directory_access(
    const IdentityKey& admin_key, KeyView shared_key, const proto::SealedOrgRecord& directory,
    std::uint64_t signed_at) {
  auto p = published(shared_key, directory);
  if (!p) return std::unexpected(p.error());
  const proto::PublishDirectory action{directory.version, p->body_digest, p->access_hash};
  return publication(admin_key, directory.org_id, signed_at, action, std::move(p->body),
                     kDirectoryPublicationMax);
}

std::expected<proto::RotationPublication, PolicyError> rotation_access(
    const IdentityKey& admin_key, KeyView shared_key, const proto::SealedOrgRecord& rotation,
    std::vector<proto::DeviceSlot> slots, std::uint64_t signed_at) {
  auto p = published(shared_key, rotation);
  if (!p) return std::unexpected(p.error());
  // The slot digest is taken here because slots is moved into the result further down. It ties the
  // slot list to the signed statement, so replacing or reordering a slot no longer matches what
  // was signed.
  const proto::PublishRotation action{rotation.version, p->body_digest, p->access_hash,
                                      rekey_slots_digest(slots)};
  proto::PolicyAdminStatement statement;
  statement.org_id = rotation.org_id;
  statement.signed_at = signed_at;
  statement.action = action;
  auto authority = sign_policy_admin_statement(admin_key, std::move(statement));
  if (!authority) return std::unexpected(authority.error());
  if (p->body.size() > kRotationPublicationMax || slots.size() > kRotationSlotsMax)
    return std::unexpected(access_err(PolicyErrorKind::TooLarge));
  auto body = proto::BoundedBytes<proto::kRekeyRecordMax>::from(std::move(p->body));
  auto list =
      proto::BoundedList<proto::DeviceSlot, proto::kRotationSlotsMax>::from(std::move(slots));
  if (!body || !list) return std::unexpected(access_err(PolicyErrorKind::TooLarge));
  proto::RotationPublication out;
  out.authority = std::move(*authority);
  out.rotation = std::move(*body);
  out.slots = std::move(*list);
  return out;
}

// Signs a statement that covers the org, the time and the kind of request. With no record to
// publish, it needs no shared key and goes straight to the signing step.
std::expected<proto::SignedAdminStatement, PolicyError> compliance_access(
    const IdentityKey& admin_key, const proto::OrgId& org_id, std::uint64_t signed_at) {
  proto::PolicyAdminStatement statement;
  statement.org_id = org_id;
  statement.signed_at = signed_at;
  statement.action = proto::ComplianceRead{};
  return sign_policy_admin_statement(admin_key, std::move(statement));
}

std::expected<RekeyFetchReply, PolicyError> read_rekey_fetch_reply(proto::ByteView bytes) {
  auto reply = proto::decode_rotation_record(bytes);
  // The size is read after the decode has succeeded, thanks to the short circuit. A reply that is
  // too big is reported as Malformed, like one that doesn't decode.
  if (!reply || reply->rotation.size() > kRotationPublicationMax)
    return std::unexpected(access_err(PolicyErrorKind::Malformed));
  return std::move(*reply);
}

}  // namespace vantrel::crypto
