#pragma once
// The organisation changes that wait for a second administrator: adding and removing
// administrators, changing a role, changing the protected part of the policy, and rotating the
// keys. A proposal stores the change with the proposer's signed approval; other administrators
// sign it too; the application pass, run after every proposal and approval on the acting device,
// puts into effect every change whose valid approvals reach its threshold.
//
// The operations work on the business state in place: the caller holds the business lock and
// saves afterwards. Every refusal leaves the state as it was. The administrator's signing seed is
// opened for one operation and wiped on every path.

#include <cstdint>
#include <string_view>
#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/ipc/org/org.hpp"
#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/proto/org/org_record.hpp"
#include "vantrel/proto/org/org_rekey.hpp"
#include "vantrel/proto/org/org_secret.hpp"

namespace vantrel::api::business {

using PendingList = proto::BoundedList<proto::PendingChange, proto::kPendingChangesMax>;

// The keys whose approvals count: every administrator's key but the auditors', in list order.
std::vector<const proto::HybridPublicKey*> approver_keys(const proto::OrgRecord& record);

// Duplicates: the same kind naming the same user (roles not compared) for the administrator
// kinds; any two policy changes; any two rotations.
bool same_change(const proto::AdminChange& a, const proto::AdminChange& b) noexcept;

// BLAKE3 of the change's stored form (kind index and fields, no format version); internal when
// it does not encode.
KindResult<proto::Digest32> change_digest(const proto::AdminChange& change);

// The rekey proposal a rotation change carries.
proto::RekeyProposal rotation_proposal(const proto::KeyRotation& rotation);

// The approval `key` gives to change `id`: a policy approval of the proposed document and its
// version; a rekey approval of a rotation (value: its epoch); else the signature over the
// approval statement (value 0). crypto_failed when signing fails, internal when encoding does.
KindResult<proto::ChangeApproval> sign_change_approval(const crypto::IdentityKey& key,
                                                       const proto::OrgId& org_id,
                                                       const proto::Id16& id,
                                                       const proto::AdminChange& change);

// The approvals of `change` that count, each signer once, in list order: signed by an approver
// key, with the value the change's kind asks, and verifying.
std::vector<const proto::ChangeApproval*> valid_approvals(const proto::OrgRecord& record,
                                                          const proto::PendingChange& change);

// This administrator's own signing key: the device key named by the state (hardware_unavailable
// when it does not open), then the sealed seed (its error). not_admin without an own entry.
KindResult<crypto::IdentityKey> open_admin_key(const proto::BusinessState& state,
                                               platform::SecureChip& key_store);

// A "vantrel-org-admin:" text read and checked at `now`: invalid_link when it does not read;
// verification_failed when it does not verify or names another organisation.
KindResult<proto::OrgAdminRequest> check_admin_request(const proto::OrgRecord& record,
                                                       std::string_view text, std::uint64_t now);

// Each answers whether the application pass put at least one change into effect.
//
// The common tail of every proposal: not_admin without an own entry; needs_approval when eight
// changes wait or the same change waits already; then the id drawn, the change signed, stored
// with the proposer's approval, and the pass run.
KindResult<bool> propose_change(proto::BusinessState& state, platform::SecureChip& key_store,
                                proto::AdminChange change, std::uint64_t now);
// Owners only. invalid_link, verification_failed (check_admin_request); already_initialized for
// an administrator already listed; not_found unless the requester holds a seat.
KindResult<bool> propose_admin(proto::BusinessState& state, platform::SecureChip& key_store,
                               std::string_view request_text, proto::AdminRole role,
                               std::uint64_t now);
// Owners only. invalid_user_id over 47 bytes; not_found unless it names an administrator
// exactly; invalid_settings when no other owner would remain.
KindResult<bool> propose_remove_admin(proto::BusinessState& state, platform::SecureChip& key_store,
                                      std::string_view user_text, std::uint64_t now);
// Owners only, the same refusals; invalid_settings when the change would leave no owner.
KindResult<bool> propose_role(proto::BusinessState& state, platform::SecureChip& key_store,
                              std::string_view user_text, proto::AdminRole role, std::uint64_t now);

// An owner or policy administrator sets a new policy document. rotation_required from three days
// after an administrator was removed until the keys are rotated; invalid_settings when the
// document does not validate; needs_approval while a policy change waits. A document whose
// protected part is unchanged takes effect at once (answering true); otherwise it waits as a
// policy change for the next version.
KindResult<bool> business_policy_change(proto::BusinessState& state,
                                        platform::SecureChip& key_store,
                                        proto::PolicyDocument document, std::uint64_t now);
// The basic form applied to the current document, then as business_policy_change
// (invalid_settings for a form value the document cannot hold).
KindResult<bool> set_org_policies(proto::BusinessState& state, platform::SecureChip& key_store,
                                  const ipc::BasicPolicies& form, std::uint64_t now);

// Any role but auditor. not_found for an id that is not 32 hexadecimal digits or names no
// waiting change; needs_approval when this administrator approved it already.
KindResult<bool> approve_change(proto::BusinessState& state, platform::SecureChip& key_store,
                                std::string_view id_text, std::uint64_t now);
// The proposer or an owner withdraws a waiting change: not_admin for anyone else; not_found as
// for approve_change.
KindResult<void> cancel_change(proto::BusinessState& state, std::string_view id_text,
                               std::uint64_t now);

// Key rotation. `org_key_part` keeps the organisation key and the sponsorship key of `current`
// and draws a new signing key, shared key and second key (crypto_failed).
KindResult<proto::OrgSecret> org_key_part(const proto::OrgSecret& current);
// True when the rotation still fits the record: its proposal checks, names this organisation and
// the next epoch, lists the record's approver keys in order, brings a new signing key, and seals
// the new secret to exactly the record's administrators.
bool rotation_fits(const proto::OrgRecord& record, const proto::KeyRotation& rotation);
// An owner proposes replacing the signing, shared and second keys, the new secret sealed to every
// administrator's device key for the next epoch: second_admin_required with fewer than two
// approvers; needs_approval while any change but a policy change waits; the key store's and the
// seals' failures.
KindResult<bool> propose_rotation(proto::BusinessState& state, platform::SecureChip& key_store,
                                  std::uint64_t now);

// The application pass. `snapshot` is the pending list before the caller's change; an early
// refusal puts it back. A change that reaches its threshold leaves the list: it takes effect when
// the organisation keeps an owner and its own checks pass, and is otherwise dropped, logged as
// "org_change_dropped" with its digest and the reason.
//
// A rotation with two valid approvals is first prepared on this device: its own sealed secret
// opened and matched against the proposal, the rotation record for the member devices signed with
// the organisation key and sealed with the outgoing shared key. A preparation that fails fails the
// pass (verification_failed when the rotation no longer fits or its secret does not match) with
// the snapshot put back. Once the rotation took effect, this device's secret is sealed again, the
// sealed rotation record and the outgoing shared key are kept in the rotation state, and
// "org_keys_rotated" is logged.
KindResult<bool> apply_pending_changes(proto::BusinessState& state, platform::SecureChip& key_store,
                                       std::uint64_t now, PendingList snapshot);

}  // namespace vantrel::api::business
