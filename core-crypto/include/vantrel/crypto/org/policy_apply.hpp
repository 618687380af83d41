#pragma once
// A member device taking in its organisation's policy bundles: applying a bundle (only a newer,
// genuine, timely and valid one, and for a change of the protected part one that two listed
// administrators approved), the signed receipt that answers it, the administrators' approvals,
// and the bookkeeping of versions the policy service announces.
//
// Every operation leaves the state as it was when it fails; callers hold the session's
// organisation-state lock around each call and persist the state afterwards.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/org/policy_state.hpp"
#include "vantrel/proto/org/policy_receipt.hpp"
#include "vantrel/proto/org/sealed_records.hpp"

namespace vantrel::crypto {

// How far ahead of the device clock an issue time may lie.
inline constexpr std::uint64_t kPolicyIssueLeewaySeconds = 300;

// Decodes the bundle as the policy service sent it (every failure Malformed) and applies it.
std::expected<proto::PolicyReceipt, PolicyError> apply_bundle_entry(proto::OrgPolicyState& state,
                                                                    ByteView bundle_bytes,
                                                                    const IdentityKey& device_key,
                                                                    std::uint64_t now);

// In this order: another organisation's bundle is Foreign; a version not above the applied one
// (0 when none) Stale; the seal opened with the policy key; the owner's signature checked; an
// issue time more than 300 s ahead IssuedInFuture, one before the applied bundle's Stale; the
// document validated (Invalid with the failing check); when its protected part differs from the
// held one (the default document's when nothing is applied), two approvals counted
// (NotEnoughApprovals); the receipt signed (EncodeFailed). Only then does the state change: the
// new document is held, `newest_seen` raised and, when the bundle is the newest known,
// `confirmed_at` raised to now.
std::expected<proto::PolicyReceipt, PolicyError> apply_policy_bundle(
    proto::OrgPolicyState& state, const proto::PolicyBundle& bundle, const IdentityKey& device_key,
    std::uint64_t now);

// Success when at least two distinct administrator keys of the identity approved: an approval
// counts when its version lies in (lowest_excluded, highest_included], its key is one of
// `admin_keys` byte for byte and has not counted yet, and its signature verifies over `digest`.
// The owner's key is never an administrator key, so it never counts. Else NotEnoughApprovals.
std::expected<void, PolicyError> count_policy_approvals(
    const proto::OrgPolicyState& state, std::span<const proto::PolicyApproval> approvals,
    std::uint64_t lowest_excluded, std::uint64_t highest_included, const proto::Digest32& digest);

// The approval's signature over "vantrel/v1/policy-approval", org id, its own version and the
// protected part's digest: EncodeFailed, BadKey, BadSignature.
std::expected<void, PolicyError> verify_policy_approval(const proto::PolicyApproval& approval,
                                                        const proto::OrgId& org_id,
                                                        const proto::Digest32& digest);

// An administrator's approval of `version` with the protected part of `document`.
std::expected<proto::PolicyApproval, PolicyError> sign_policy_approval(
    const IdentityKey& admin_key, const proto::OrgId& org_id, std::uint64_t version,
    const proto::PolicyDocument& document);

// The device's receipt: its signature over "vantrel/v1/policy-receipt", org id, version and
// device id. EncodeFailed when signing fails.
std::expected<proto::PolicyReceipt, PolicyError> write_policy_receipt(
    const IdentityKey& device_key, const proto::OrgId& org_id, std::uint64_t version,
    const proto::DeviceId& device_id);

// The receipt's signature checked against the device's 1,984-byte public key: BadKey,
// BadSignature.
std::expected<void, PolicyError> policy_receipt_verify(const proto::PolicyReceipt& receipt,
                                                       ByteView device_public_key);

// A receipt for the applied version, none while nothing is applied.
std::expected<std::optional<proto::PolicyReceipt>, PolicyError> receipt_for_applied(
    const proto::OrgPolicyState& state, const IdentityKey& device_key);

// Records that a genuine newer bundle exists without applying it: Foreign for another
// organisation; a version not above `newest_seen` changes nothing; otherwise the seal is opened
// and the owner's signature checked (their errors answered, the state unchanged), then
// `newest_seen` takes the version (and `confirmed_at` now, when the applied version is at least
// that). Issue time, document and approvals are the apply step's.
std::expected<void, PolicyError> note_announced_bundle(proto::OrgPolicyState& state,
                                                       const proto::PolicyBundle& bundle,
                                                       std::uint64_t now);

// The policy service reports `version` as current: `newest_seen` rises to it, and when the
// device holds at least that version, `confirmed_at` rises to now.
void confirm_policy_current(proto::OrgPolicyState& state, std::uint64_t version,
                            std::uint64_t now) noexcept;

}  // namespace vantrel::crypto
