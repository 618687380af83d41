/*
 * Moves a device's policy state forward when a newer signed bundle arrives, and produces the
 * signed receipt for it. A bundle passes org, version, seal, owner signature, issue time and
 * document checks, and needs approvals from two admins when its document differs from the one in
 * force. Three fields of the state work together: applied is the policy held, newest_seen is the
 * highest version known, and confirmed_at is the latest time the held policy was found to be
 * current. An announcement can push newest_seen ahead of applied.
 */
#include "vantrel/crypto/org/policy_apply.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "vantrel/crypto/org/policy_validation.hpp"
#include "vantrel/crypto/org/sealed_records.hpp"

namespace vantrel::crypto {

namespace {

PolicyError apply_fail(PolicyErrorKind k) noexcept { return PolicyError::of(k); }

// The layout is label, org id, version, digest. Signing and verifying share it, so a change here
// breaks existing approvals. Because the version is signed, an approval for one version can't be
// passed off as one for another.
proto::Bytes approval_bytes(const proto::OrgId& org_id, std::uint64_t version,
                            const proto::Digest32& digest) {
  const std::string_view label = proto::kPolicyApprovalSigningLabel;
  proto::Bytes out;
  // The 10 is the most bytes a 64-bit varint can take at 7 bits per byte. This reserves room and
  // doesn't limit the length.
  out.reserve(label.size() + 32 + 10 + 32);
  proto::BufferSink sink(out);
  sink.put(proto::as_bytes(label));
  sink.put(org_id);
  (void)proto::put_varint(sink, version);
  sink.put(digest);
  return out;
}

proto::Bytes receipt_bytes(const proto::OrgId& org_id, std::uint64_t version,
                           const proto::DeviceId& device_id) {
  const std::string_view label = proto::kPolicyReceiptSigningLabel;
  proto::Bytes out;
  out.reserve(label.size() + 32 + 10 + 16);
  proto::BufferSink sink(out);
  sink.put(proto::as_bytes(label));
  sink.put(org_id);
  (void)proto::put_varint(sink, version);
  sink.put(device_id);
  return out;
}

// Gives 0 when nothing is applied, so a bundle of version 0 counts as stale even on a fresh state.
std::uint64_t applied_or_zero(const proto::OrgPolicyState& state) noexcept {
  return state.applied ? state.applied->version : 0;
}

// The seal opened with the identity's policy key and the owner's signature checked.
std::expected<proto::SignedPolicyBundle, PolicyError> open_and_check(
    const proto::OrgPolicyState& state, const proto::PolicyBundle& bundle) {
  const proto::OrgIdentity& identity = state.identity;
  auto content = open_policy_seal(identity.policy_key.view(), bundle, identity.org_id);
  if (!content) return std::unexpected(content.error());
  if (auto ok = verify_policy_bundle(*content, identity.owner_key); !ok)
    return std::unexpected(ok.error());
  return content;
}

}  // namespace

std::expected<proto::PolicyReceipt, PolicyError> apply_bundle_entry(proto::OrgPolicyState& state,
                                                                    ByteView bundle_bytes,
                                                                    const IdentityKey& device_key,
                                                                    std::uint64_t now) {
  auto bundle = policy_bundle_decode(bundle_bytes);
  if (!bundle) return std::unexpected(bundle.error());
  return apply_policy_bundle(state, *bundle, device_key, now);
}

std::expected<proto::PolicyReceipt, PolicyError> apply_policy_bundle(
    proto::OrgPolicyState& state, const proto::PolicyBundle& bundle, const IdentityKey& device_key,
    std::uint64_t now) {
  const proto::OrgIdentity& identity = state.identity;
  if (bundle.org_id != identity.org_id)
    return std::unexpected(apply_fail(PolicyErrorKind::Foreign));
  const std::uint64_t held = applied_or_zero(state);
  // A repeated bundle is stale as well, and versions may skip: with 5 held, 5 is refused and 8
  // goes on.
  if (bundle.version <= held) return std::unexpected(apply_fail(PolicyErrorKind::Stale));

  auto content = open_and_check(state, bundle);
  if (!content) return std::unexpected(content.error());
  proto::PolicyBundleBody& body = content->body;

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t latest_issue =
      now > kMax - kPolicyIssueLeewaySeconds ? kMax : now + kPolicyIssueLeewaySeconds;
  if (body.issued_at > latest_issue)
    return std::unexpected(apply_fail(PolicyErrorKind::IssuedInFuture));
  // A newer version may carry the same issue time as the applied one but not an earlier one, which
  // is reported as Stale too.
  if (state.applied && body.issued_at < state.applied->issued_at)
    return std::unexpected(apply_fail(PolicyErrorKind::Stale));

  if (auto valid = validate_policy(body.document); !valid) return std::unexpected(valid.error());

  auto new_digest = policy_part_digest(body.document);
  if (!new_digest) return std::unexpected(new_digest.error());
  proto::Digest32 old_digest;
  if (state.applied) {
    old_digest = state.applied->digest;
  } else {
    // Before the first policy, the default document counts as the one in force, so a first bundle
    // that carries the default needs no approvals.
    auto d = policy_part_digest(proto::default_policy_document());
    if (!d) return std::unexpected(d.error());
    old_digest = *d;
  }
  if (*new_digest != old_digest) {
    if (auto counted = count_policy_approvals(state, body.approvals.items(), held, bundle.version,
                                              *new_digest);
        !counted) {
      return std::unexpected(counted.error());
    }
  }

  // The receipt is signed before anything is replaced: a signing failure applies nothing.
  auto receipt = write_policy_receipt(device_key, identity.org_id, bundle.version, state.device_id);
  if (!receipt) return std::unexpected(receipt.error());

  // The old value is kept because the next line overwrites it. With newest_seen at 7, applying
  // version 6 leaves both newest_seen and confirmed_at alone, since a newer policy is known to
  // exist; applying 7 or 8 moves confirmed_at up to now if now is later.
  const std::uint64_t previous_newest = state.newest_seen;
  state.newest_seen = std::max(state.newest_seen, bundle.version);
  if (previous_newest <= bundle.version) state.confirmed_at = std::max(state.confirmed_at, now);
  proto::AppliedPolicy applied;
  applied.version = bundle.version;
  applied.issued_at = body.issued_at;
  applied.document = std::move(body.document);
  applied.digest = *new_digest;
  state.applied = std::move(applied);
  return receipt;
}

// Needs two different admin keys with valid signatures and stops at the second. Entries that don't
// qualify are skipped rather than failing the list, and fewer than two good ones give
// NotEnoughApprovals.
std::expected<void, PolicyError> count_policy_approvals(
    const proto::OrgPolicyState& state, std::span<const proto::PolicyApproval> approvals,
    std::uint64_t lowest_excluded, std::uint64_t highest_included, const proto::Digest32& digest) {
  const auto& admins = state.identity.admin_keys;
  // The keys that have counted so far (at most one before the walk ends).
  std::vector<const proto::HybridPublicKey*> counted;
  for (const auto& approval : approvals) {
    // With 3 held and a bundle at 6, approvals for 4, 5 and 6 go on, and those for 3 and 7 are
    // skipped. An approval for a version in between can count because its signature must still
    // match this document's digest.
    if (approval.version <= lowest_excluded || approval.version > highest_included) continue;
    const proto::HybridPublicKey& key = *approval.admin_key;
    if (std::find(admins.begin(), admins.end(), key) == admins.end()) continue;
    if (std::any_of(counted.begin(), counted.end(),
                    [&](const proto::HybridPublicKey* k) { return *k == key; })) {
      continue;
    }
    if (!verify_policy_approval(approval, state.identity.org_id, digest)) continue;
    counted.push_back(&key);
    if (counted.size() >= 2) return {};
  }
  return std::unexpected(apply_fail(PolicyErrorKind::NotEnoughApprovals));
}

std::expected<void, PolicyError> verify_policy_approval(const proto::PolicyApproval& approval,
                                                        const proto::OrgId& org_id,
                                                        const proto::Digest32& digest) {
  const proto::Bytes message = approval_bytes(org_id, approval.version, digest);
  return verify_policy_signature(approval.admin_key->bytes, message, approval.signature->bytes);
}

std::expected<proto::PolicyApproval, PolicyError> sign_policy_approval(
    const IdentityKey& admin_key, const proto::OrgId& org_id, std::uint64_t version,
    const proto::PolicyDocument& document) {
  auto digest = policy_part_digest(document);
  if (!digest) return std::unexpected(digest.error());
  auto sig = sign_hybrid(admin_key, approval_bytes(org_id, version, *digest));
  if (!sig) return std::unexpected(apply_fail(PolicyErrorKind::EncodeFailed));
  const auto public_bytes = hybrid_public_key_to_bytes(admin_key.public_key());
  auto parsed = hybrid_public_key_from_bytes(public_bytes);
  if (!parsed) return std::unexpected(apply_fail(PolicyErrorKind::BadKey));
  proto::PolicyApproval out;
  out.admin_key = proto::Boxed<proto::HybridPublicKey>(*parsed);
  out.version = version;
  out.signature = proto::Boxed<proto::HybridSignature>(*sig);
  return out;
}

std::expected<proto::PolicyReceipt, PolicyError> write_policy_receipt(
    const IdentityKey& device_key, const proto::OrgId& org_id, std::uint64_t version,
    const proto::DeviceId& device_id) {
  auto sig = sign_hybrid(device_key, receipt_bytes(org_id, version, device_id));
  if (!sig) return std::unexpected(apply_fail(PolicyErrorKind::EncodeFailed));
  proto::PolicyReceipt out;
  out.org_id = org_id;
  out.version = version;
  out.device_id = device_id;
  out.signature = *sig;
  return out;
}

std::expected<void, PolicyError> policy_receipt_verify(const proto::PolicyReceipt& receipt,
                                                       ByteView device_public_key) {
  const proto::Bytes message = receipt_bytes(receipt.org_id, receipt.version, receipt.device_id);
  return verify_policy_signature(device_public_key, message, receipt.signature.bytes);
}

// Writes a receipt again for the policy already applied, changing nothing in the state. An empty
// optional means no policy is applied yet, which is kept apart from a signing error.
std::expected<std::optional<proto::PolicyReceipt>, PolicyError> receipt_for_applied(
    const proto::OrgPolicyState& state, const IdentityKey& device_key) {
  if (!state.applied) return std::optional<proto::PolicyReceipt>{};
  auto r = write_policy_receipt(device_key, state.identity.org_id, state.applied->version,
                                state.device_id);
  if (!r) return std::unexpected(r.error());
  return std::optional<proto::PolicyReceipt>(std::move(*r));
}

// Records that a newer bundle exists without applying it. The seal and the owner's signature are
// checked before newest_seen rises, so a bundle that fails them can't make the held policy look
// outdated.
std::expected<void, PolicyError> note_announced_bundle(proto::OrgPolicyState& state,
                                                       const proto::PolicyBundle& bundle,
                                                       std::uint64_t now) {
  if (bundle.org_id != state.identity.org_id)
    return std::unexpected(apply_fail(PolicyErrorKind::Foreign));
  // A version already seen returns success at once, without opening the bundle, and confirmed_at
  // stays as it was.
  if (bundle.version <= state.newest_seen) return {};
  if (auto content = open_and_check(state, bundle); !content)
    return std::unexpected(content.error());
  state.newest_seen = bundle.version;
  if (applied_or_zero(state) >= bundle.version)
    state.confirmed_at = std::max(state.confirmed_at, now);
  return {};
}

// Works from a bare version number, with no bundle to open. With 5 both applied and newest seen,
// version 5 moves confirmed_at up to now if now is later, while version 6 raises newest_seen to 6
// and leaves confirmed_at alone.
void confirm_policy_current(proto::OrgPolicyState& state, std::uint64_t version,
                            std::uint64_t now) noexcept {
  state.newest_seen = std::max(state.newest_seen, version);
  if (applied_or_zero(state) >= state.newest_seen)
    state.confirmed_at = std::max(state.confirmed_at, now);
}

}  // namespace vantrel::crypto
