/*
 * Runs changes to an organisation as proposals that administrators sign. The propose functions and
 * business_policy_change check the role and the target, then propose_change adds a pending entry
 * carrying the proposer's own approval, and approve_change adds further ones. Both end in
 * apply_pending_changes, which walks the pending list and applies what has enough valid approvals.
 * They pass it the list as it was before their edit, so a failed check or key preparation can put
 * it back. Approvals are counted by administrator key, and auditors do not count.
 */
#include "vantrel/api/business/org_changes.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "vantrel/api/business/org_policy_forms.hpp"
#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/org/org_admin.hpp"
#include "vantrel/crypto/org/org_rekey.hpp"
#include "vantrel/crypto/org/policy_apply.hpp"
#include "vantrel/crypto/org/policy_state.hpp"
#include "vantrel/crypto/org/policy_validation.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/platform/org_envelope.hpp"
#include "vantrel/proto/org/schema_level.hpp"
#include "vantrel/proto/org/sealed_records.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api::business {

namespace {

using proto::ErrorKind;

constexpr std::string_view kChangesTarget = "vantrel::api::business";
constexpr std::string_view kRotationTarget = "vantrel::api::business::rotation";

std::unexpected<ErrorKind> change_fail(ErrorKind k) { return std::unexpected(k); }

// Sums stop at the largest value: the maximum minus 1 plus 5 gives the maximum. A wrapped sum
// would put the rotation deadline in business_policy_change near zero, and so in the past.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}
std::uint64_t inc_saturating(std::uint64_t v) noexcept { return add_saturating(v, 1); }

bool is_approver(const proto::OrgRecord& record, const proto::HybridPublicKey& key) {
  return std::any_of(record.admins.begin(), record.admins.end(), [&](const proto::OrgAdmin& a) {
    return a.role != proto::AdminRole::Auditor && a.admin_key == key;
  });
}

// The owners the record has once `user` holds `role` (none: `user` removed).
std::size_t owners_with(const proto::OrgRecord& record, std::string_view user,
                        std::optional<proto::AdminRole> role) {
  // Counts as if the change had been made, without making it. With owners A and B, removing B
  // leaves 1, and so does making B an auditor. With A alone, either change to A gives 0, which
  // callers take as a refusal. Giving an owner the owner role again still counts that owner.
  std::size_t owners = 0;
  for (const auto& a : record.admins) {
    const bool target = a.user_id.view() == user;
    if (target && !role) continue;
    if ((target ? *role : a.role) == proto::AdminRole::Owner) ++owners;
  }
  return owners;
}

// The user a change of the administrator kinds names; empty for the others.
std::string_view change_user(const proto::AdminChange& change) noexcept {
  // The returned view points into the change, so it holds only as long as the change is neither
  // moved nor destroyed.
  if (const auto* add = std::get_if<proto::AddAdmin>(&change)) return add->request.address.view();
  if (const auto* remove = std::get_if<proto::RemoveAdmin>(&change)) return remove->user_id.view();
  if (const auto* set = std::get_if<proto::SetRole>(&change)) return set->user_id.view();
  return {};
}

// The owner-only proposals: the own entry with the role owner.
KindResult<OrgAdminAccess> own_owner(proto::BusinessState& state) {
  return require_own_role(state, {proto::AdminRole::Owner});
}

// The administrator named exactly by `user_text`.
KindResult<const proto::OrgAdmin*> named_admin(const proto::OrgRecord& record,
                                               std::string_view user_text) {
  // The result points into the record's administrator list and is good only until that list
  // changes. Callers copy the user id out of it before they propose anything.
  if (user_text.size() > proto::kUserAddressMaxLen) return change_fail(ErrorKind::InvalidUserId);
  const proto::OrgAdmin* target = proto::find_org_admin(record, user_text);
  if (target == nullptr) return change_fail(ErrorKind::NotFound);
  return target;
}

// Unreadable ids and unknown ids give the same NotFound. The index is valid only until the pending
// list is next changed, so callers use it at once or copy the entry's id.
KindResult<std::size_t> pending_index(const proto::OrgRecord& record, std::string_view id_text) {
  const auto id = proto::id16_from_hex_text(id_text);
  if (!id) return change_fail(ErrorKind::NotFound);
  for (std::size_t i = 0; i < record.pending.size(); ++i) {
    if (record.pending[i].id == *id) return i;
  }
  return change_fail(ErrorKind::NotFound);
}

// The value a policy or rotation approval must carry; none for the administrator kinds.
std::optional<std::uint64_t> approval_value(const proto::AdminChange& change) noexcept {
  // Policy approvals carry the policy version and rotation approvals the epoch. For the
  // administrator kinds there is nothing to compare, and sign_change_approval writes 0 there.
  if (const auto* policy = std::get_if<proto::PolicyChange>(&change)) return policy->version;
  if (const auto* rotate = std::get_if<proto::RotateKeys>(&change)) return rotate->rotation.epoch;
  return std::nullopt;
}

// The most approvals that could count, signatures unchecked: distinct approver signers, with
// the value the change asks where it asks one.
std::size_t possible_approvals(const proto::OrgRecord& record, const proto::PendingChange& change) {
  // An upper bound on what valid_approvals can return; if it came out lower, a change with enough
  // signatures would stay pending. Take a policy change for version 5 signed by A for 5, by B for
  // 4, by A again for 5 and by auditor C for 5: the count is 1, because B's version differs, A
  // counts once and C is no approver.
  const auto value = approval_value(change.change);
  const auto fits = [&](const proto::ChangeApproval& a) { return !value || a.version == *value; };
  std::size_t count = 0;
  for (std::size_t i = 0; i < change.approvals.size(); ++i) {
    const auto& a = change.approvals[i];
    if (!fits(a) || !is_approver(record, a.admin_key)) continue;
    // Only an earlier approval that fits hides a later one by the same key. A signature by A for
    // version 4 followed by one for version 5 therefore still counts once.
    const bool earlier = std::any_of(
        change.approvals.begin(), change.approvals.begin() + static_cast<std::ptrdiff_t>(i),
        [&](const proto::ChangeApproval& e) { return fits(e) && e.admin_key == a.admin_key; });
    if (!earlier) ++count;
  }
  return count;
}

void log_dropped(const proto::AdminChange& change, std::string_view reason) {
  // If the change can't be encoded, the event is still logged, with an empty digest.
  const auto digest = change_digest(change);
  const std::string digest_hex = digest ? proto::key32_to_hex(*digest) : std::string();
  VANTREL_EVENT(rt::log::Level::Info, kChangesTarget, "org_change_dropped",
                rt::log::Field("kind", proto::admin_change_kind(change)),
                rt::log::Field("digest", digest_hex), rt::log::Field("reason", reason));
}

// The effect of one change that reached its threshold, on `record` (whose pending list has been
// taken out). Answers the reason it is dropped, or nothing when it took effect.
std::optional<std::string_view> take_effect(proto::OrgRecord& record,
                                            const proto::PendingChange& pending,
                                            const std::vector<const proto::ChangeApproval*>& valid,
                                            std::uint64_t now) {
  // The conditions tested at proposal time are tested again here, because the record may have
  // changed while the proposal waited or earlier in the same walk. A reason is returned before the
  // record is altered, so a dropped change leaves it as it was. The last branch is the key
  // rotation.
  return std::visit(
      [&](const auto& change) -> std::optional<std::string_view> {
        using T = std::decay_t<decltype(change)>;
        if constexpr (std::is_same_v<T, proto::AddAdmin>) {
          const auto& request = change.request;
          // The request is judged at its own issue time, not at now as in check_admin_request, so
          // the time it spent waiting for approvals does not count against it.
          if (!crypto::verify_org_admin_request(request, request.issued_at)) {
            return "request_invalid";
          }
          if (proto::find_org_admin(record, request.address.view()) != nullptr) {
            return "already_admin";
          }
          // Approvals are told apart by key alone. Two administrators with one key would count as
          // one approver, so a key already in use is refused.
          const bool key_taken = request.admin_key == record.org_key ||
                                 std::any_of(record.admins.begin(), record.admins.end(),
                                             [&](const proto::OrgAdmin& a) {
                                               return a.admin_key == request.admin_key;
                                             });
          if (key_taken) return "admin_key_taken";
          proto::OrgAdmin added;
          added.user_id = proto::AddressText::copy(request.address.view()).value();
          added.admin_key = request.admin_key;
          added.chip_key = request.seal_key;
          added.role = change.role;
          added.added_at = now;
          // The address comes from the first active member entry for this user. If there is none
          // any more, the field keeps its default value and the administrator is added all the
          // same.
          for (const auto& m : record.members) {
            if (m.removed_at == 0 && m.user_id && m.user_id->view() == request.address.view()) {
              added.address = m.address;
              break;
            }
          }
          if (!record.admins.push(std::move(added))) return "admins_full";
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, proto::RemoveAdmin>) {
          if (proto::find_org_admin(record, change.user_id.view()) == nullptr) return "target_gone";
          // Two removals can each be acceptable when proposed and not together. With owners A and
          // B and both removals approved, the first takes effect and leaves B, and the second
          // would leave 0 owners and is dropped.
          if (owners_with(record, change.user_id.view(), std::nullopt) == 0) return "owner_lost";
          // The bounded list is edited as a plain vector and then rebuilt. Erasing can't make it
          // longer, so it still fits and value() has a result to return.
          auto admins = std::move(record.admins).into_vector();
          std::erase_if(admins,
                        [&](const proto::OrgAdmin& a) { return a.user_id == change.user_id; });
          record.admins = decltype(record.admins)::from(std::move(admins)).value();
          // A removal makes a key rotation due, as the removed administrator has held the
          // organisation's secret. A date already set is kept, so a second removal does not extend
          // the period. Zero means that nothing is due, which is why a clock value of 0 is stored
          // as 1.
          if (record.rotation.due_since == 0) record.rotation.due_since = now == 0 ? 1 : now;
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, proto::SetRole>) {
          if (proto::find_org_admin(record, change.user_id.view()) == nullptr) return "target_gone";
          if (owners_with(record, change.user_id.view(), change.role) == 0) return "owner_lost";
          auto admins = std::move(record.admins).into_vector();
          for (auto& a : admins) {
            if (a.user_id == change.user_id) a.role = change.role;
          }
          record.admins = decltype(record.admins)::from(std::move(admins)).value();
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, proto::PolicyChange>) {
          // The version must be exactly the next one. With the record at 4, a change for 5
          // applies; once the record stands at 5, a change for 5 is stale. This matters because
          // the approvals were signed for that version.
          if (change.version != inc_saturating(record.policy.version)) return "policy_stale";
          proto::Approvals approvals;
          // If the list is full, the first approvals that fit are kept and the policy still takes
          // effect.
          for (const auto* a : valid) {
            if (!approvals.push(*a)) break;
          }
          record.policy.document = change.document;
          record.policy.approvals = std::move(approvals);
          record.policy.version = change.version;
          record.policy.issued_at = now;
          return std::nullopt;
        } else {
          // The fit is tested again although prepare_rotation has tested it, since a change
          // earlier in the walk may have altered the administrators. Two valid approvals are
          // required here whatever threshold the caller worked with.
          if (!rotation_fits(record, change.rotation) || valid.size() < 2) return "rotation_unfit";
          proto::BoundedList<proto::RotationSignature, proto::kOrgAdminsMax> signatures;
          for (const auto* a : valid) {
            if (!signatures.push(proto::RotationSignature{a->admin_key, a->signature})) break;
          }
          proto::apply_key_rotation(record, change.rotation, std::move(signatures));
          return std::nullopt;
        }
      },
      pending.change);
}

// A rotation prepared on this device, kept for completing it after it took effect.
struct PreparedRotation {
  // Compared with the record's epoch after the walk, to tell whether the prepared rotation is the
  // one that took effect.
  std::uint64_t epoch = 0;
  proto::OrgSecret secret;
  proto::Bytes sealed_rekey;
  crypto::Key32 outgoing_shared_key;
};

// The device key named by the state and the current secret.
struct OpenedSecret {
  // The device key is kept open next to the secret because prepare_rotation needs the same key to
  // open its seal for the new epoch.
  std::unique_ptr<platform::ChipKey> device;
  proto::OrgSecret secret;
};
KindResult<OpenedSecret> open_current_secret(const proto::AdminState& admin,
                                             platform::SecureChip& key_store) {
  auto device = key_store.open_key(admin.chip_key_name.view());
  if (!device) return change_fail(ErrorKind::HardwareUnavailable);
  auto secret = platform::open_from_p256_record(**device, admin.org.org_id, admin.org_secret_seal);
  if (!secret) return change_fail(secret.error());
  return OpenedSecret{std::move(*device), std::move(*secret)};
}

bool same_secret_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Lengths are compared first, then the contents in constant time, so that the time taken does
  // not show where two secrets differ.
  return a.size() == b.size() && crypto::constant_time_eq(a, b);
}

// The new secret opened from this administrator's seal, checked against the current one and
// against the proposal, and the rotation record for the member devices.
KindResult<PreparedRotation> prepare_rotation(
    const proto::AdminState& admin, platform::SecureChip& key_store,
    const proto::KeyRotation& rotation, const std::vector<const proto::ChangeApproval*>& valid,
    std::uint64_t now) {
  // Nothing in the record or the state is changed here, so a failure at any step leaves nothing to
  // undo except the caller's pending list.
  const proto::OrgRecord& record = admin.org;
  if (!rotation_fits(record, rotation)) return change_fail(ErrorKind::VerificationFailed);
  // Each administrator has a seal of its own in the proposal, found by user id. This device can
  // open only the one made for its own key.
  const auto own_seal =
      std::find_if(rotation.admin_seals.begin(), rotation.admin_seals.end(),
                   [&](const proto::AdminSeal& s) { return s.user_id == admin.user_id; });
  if (own_seal == rotation.admin_seals.end()) return change_fail(ErrorKind::VerificationFailed);
  auto current = open_current_secret(admin, key_store);
  if (!current) return change_fail(current.error());
  // The seal is opened for this organisation and this epoch, the same two values propose_rotation
  // used when it was made.
  auto next = platform::open_epoch_record_from_p256(*current->device, record.org_id, rotation.epoch,
                                                    own_seal->seal);
  if (!next) return change_fail(next.error());
  const platform::OrgKeys old_keys = platform::org_keys_from_secret(current->secret);
  const platform::OrgKeys new_keys = platform::org_keys_from_secret(*next);
  // A rotation must carry over the organisation seed and the sponsorship key unchanged.
  // org_key_part copies both, so a difference means that the secret was not derived from the
  // current one.
  const bool kept =
      same_secret_bytes(current->secret.org_seed.bytes.view(), next->org_seed.bytes.view()) &&
      same_secret_bytes(current->secret.sponsorship_key.view(), next->sponsorship_key.view());
  // The approvals cover the commitments and the new signing key, not the seals. Recomputing them
  // from the opened secret shows that this seal holds the very keys the approvers signed for.
  // Without this step, a seal with other keys would leave this device with a secret that differs
  // from the approved one.
  const bool matches =
      same_secret_bytes(
          crypto::shared_key_commit(record.org_id, rotation.epoch, new_keys.shared_key.view()),
          rotation.commit_a) &&
      same_secret_bytes(
          crypto::second_key_commit(record.org_id, rotation.epoch, new_keys.second_key.view()),
          rotation.commit_b) &&
      new_keys.signing_key.public_key() == rotation.new_key;
  if (!kept || !matches) return change_fail(ErrorKind::VerificationFailed);

  proto::RekeyRecord rekey;
  rekey.proposal = rotation_proposal(rotation);
  rekey.issued_at = now;
  rekey.org_name = decltype(rekey.org_name)::copy(record.name.view()).value();
  rekey.anchor_version = inc_saturating(record.version);
  for (const auto* a : valid) {
    if (!rekey.approvals.push(proto::RekeyApproval{a->admin_key, a->signature})) {
      return change_fail(ErrorKind::Internal);
    }
  }
  // Signed with the old organisation key and sealed under the outgoing shared key, because devices
  // that have not yet received the new keys can open only that. The size is tested now, before
  // anything takes effect, since complete_rotation has to store the bytes in a list bounded to the
  // same length.
  auto signed_rekey = crypto::sign_rekey(old_keys.org_key, std::move(rekey));
  if (!signed_rekey) return change_fail(ErrorKind::Internal);
  auto sealed = crypto::seal_rekey(old_keys.shared_key.view(), *signed_rekey);
  if (!sealed) return change_fail(ErrorKind::Internal);
  auto bytes = proto::encode_sealed_org_record(*sealed);
  if (!bytes || bytes->size() > proto::kRekeyRecordMax) return change_fail(ErrorKind::Internal);
  return PreparedRotation{rotation.epoch, std::move(*next), std::move(*bytes),
                          crypto::Key32{old_keys.shared_key.view()}};
}

// After the rotation took effect: this device's secret sealed again, the rotation record and the
// outgoing shared key kept for publication.
KindResult<void> complete_rotation(proto::AdminState& admin, PreparedRotation& prepared) {
  proto::OrgRecord& record = admin.org;
  const proto::OrgAdmin* own = proto::find_org_admin(record, admin.user_id.view());
  if (own == nullptr) return change_fail(ErrorKind::NotAdmin);
  // Sealed again in the plain record form, not the epoch form of the proposal, because
  // open_current_secret reads it back that way.
  auto seal = platform::seal_to_p256_record(own->chip_key, record.org_id, prepared.secret);
  if (!seal) return change_fail(seal.error());
  if (!record.rotation.progress) return change_fail(ErrorKind::Internal);
  auto rekey = proto::BoundedBytes<proto::kRekeyRecordMax>::from(std::move(prepared.sealed_rekey));
  if (!rekey) return change_fail(ErrorKind::Internal);
  // The stored seal and the progress fields are written only after the steps that can fail have
  // passed, so no half of them is replaced alone.
  admin.org_secret_seal = std::move(*seal);
  record.rotation.progress->rekey_record = std::move(*rekey);
  // The stored rotation's last 32 bytes: the outgoing shared key, which addresses the member
  // devices' slots when the rotation is published.
  const auto outgoing = prepared.outgoing_shared_key.view();
  std::copy(outgoing.begin(), outgoing.end(), record.rotation.progress->rekey_digest.begin());
  VANTREL_EVENT(rt::log::Level::Info, kRotationTarget, "org_keys_rotated",
                rt::log::Field("epoch", prepared.epoch));
  return {};
}

}  // namespace

// Keys come in the order of the record's administrators, and rotation_fits relies on that order.
// The pointers lead into the record and are void once its administrator list changes.
std::vector<const proto::HybridPublicKey*> approver_keys(const proto::OrgRecord& record) {
  std::vector<const proto::HybridPublicKey*> keys;
  keys.reserve(record.admins.size());
  for (const auto& a : record.admins) {
    if (a.role != proto::AdminRole::Auditor) keys.push_back(&a.admin_key);
  }
  return keys;
}

// Decides what may not wait twice. Any two policy changes count as the same, and so do any two
// rotations, so at most one of each can be pending. The administrator kinds are compared by user:
// making U an auditor and making U an owner are the same change, while adding U and removing U are
// not.
bool same_change(const proto::AdminChange& a, const proto::AdminChange& b) noexcept {
  if (a.index() != b.index()) return false;
  if (std::holds_alternative<proto::PolicyChange>(a) ||
      std::holds_alternative<proto::RotateKeys>(a)) {
    return true;
  }
  return change_user(a) == change_user(b);
}

KindResult<proto::Digest32> change_digest(const proto::AdminChange& change) {
  // Signing and checking both come through here. The signatures match only if both encode the
  // change at the same schema level, so a different level would give another digest.
  auto bytes = proto::encode_at_level(change, proto::kCurrentSchemaLevel);
  if (!bytes) return change_fail(ErrorKind::Internal);
  return crypto::blake3_hash(*bytes);
}

// This is the part of a rotation that administrators sign. The sealed secrets are left out, so the
// approvals say nothing about them, and prepare_rotation checks this device's seal against the
// commitments instead.
proto::RekeyProposal rotation_proposal(const proto::KeyRotation& rotation) {
  proto::RekeyProposal p;
  p.org_id = rotation.org_id;
  p.epoch = rotation.epoch;
  p.signing_key = proto::Boxed<proto::HybridPublicKey>(rotation.new_key);
  p.admin_keys = decltype(p.admin_keys)::from(rotation.admin_keys.items()).value();
  p.shared_key_commit = rotation.commit_a;
  p.second_key_commit = rotation.commit_b;
  return p;
}

KindResult<proto::ChangeApproval> sign_change_approval(const crypto::IdentityKey& key,
                                                       const proto::OrgId& org_id,
                                                       const proto::Id16& id,
                                                       const proto::AdminChange& change) {
  // There are three signed forms, and valid_approvals has to mirror them exactly. A policy
  // signature covers organisation, version and document, a rotation signature covers the proposal,
  // and any other change is signed by its digest together with the organisation and the pending
  // id. The id is used in the last form only, where it ties the approval to one pending entry.
  if (const auto* policy = std::get_if<proto::PolicyChange>(&change)) {
    auto signed_approval =
        crypto::sign_policy_approval(key, org_id, policy->version, policy->document);
    if (!signed_approval) return change_fail(ErrorKind::CryptoFailed);
    return proto::ChangeApproval{*signed_approval->admin_key, policy->version,
                                 *signed_approval->signature};
  }
  if (const auto* rotate = std::get_if<proto::RotateKeys>(&change)) {
    auto signed_approval = crypto::sign_rekey_approval(key, rotation_proposal(rotate->rotation));
    if (!signed_approval) return change_fail(ErrorKind::CryptoFailed);
    return proto::ChangeApproval{*signed_approval->admin_key, rotate->rotation.epoch,
                                 *signed_approval->signature};
  }
  auto digest = change_digest(change);
  if (!digest) return change_fail(digest.error());
  auto signature = crypto::sign_hybrid(key, proto::org_approval_signing_bytes(org_id, id, *digest));
  if (!signature) return change_fail(ErrorKind::CryptoFailed);
  return proto::ChangeApproval{key.public_key(), 0, *signature};
}

std::vector<const proto::ChangeApproval*> valid_approvals(const proto::OrgRecord& record,
                                                          const proto::PendingChange& change) {
  // The result points into the change's approvals, so the change must not be moved or edited while
  // it is in use. The digest or proposal is worked out once, ahead of the loop. If that fails, the
  // list is empty and the change simply stays below its threshold.
  std::vector<const proto::ChangeApproval*> counted;
  const auto* policy = std::get_if<proto::PolicyChange>(&change.change);
  const auto* rotate = std::get_if<proto::RotateKeys>(&change.change);
  std::optional<proto::Digest32> digest;
  std::optional<proto::RekeyProposal> proposal;
  if (policy != nullptr) {
    auto part = crypto::policy_part_digest(policy->document);
    if (!part) return counted;
    digest = *part;
  } else if (rotate != nullptr) {
    proposal = rotation_proposal(rotate->rotation);
  } else {
    auto whole = change_digest(change.change);
    if (!whole) return counted;
    digest = *whole;
  }
  for (const auto& a : change.approvals) {
    if (!is_approver(record, a.admin_key)) continue;
    // Only approvals that verified are in this list, so a bad signature does not block a later
    // good one by the same key.
    const bool seen = std::any_of(counted.begin(), counted.end(),
                                  [&](const auto* c) { return c->admin_key == a.admin_key; });
    if (seen) continue;
    bool verifies = false;
    if (policy != nullptr) {
      // The version carried by the approval is compared before the costlier signature check.
      verifies =
          a.version == policy->version &&
          crypto::verify_policy_approval(proto::PolicyApproval{a.admin_key, a.version, a.signature},
                                         record.org_id, *digest)
              .has_value();
    } else if (rotate != nullptr) {
      verifies =
          a.version == rotate->rotation.epoch &&
          crypto::verify_rekey_approval(proto::RekeyApproval{a.admin_key, a.signature}, *proposal)
              .has_value();
    } else {
      verifies = crypto::verify_org_approval(a.admin_key.bytes, record.org_id, change.id, *digest,
                                             a.signature.bytes)
                     .has_value();
    }
    if (verifies) counted.push_back(&a);
  }
  return counted;
}

KindResult<crypto::IdentityKey> open_admin_key(const proto::BusinessState& state,
                                               platform::SecureChip& key_store) {
  // The chip key named in the state unseals the administrator key for this organisation. A key
  // that can't be opened gives HardwareUnavailable, while a failed unsealing passes its own error
  // on.
  auto own = own_org_membership(state);
  if (!own) return change_fail(own.error());
  auto device = key_store.open_key(own->state->chip_key_name.view());
  if (!device) return change_fail(ErrorKind::HardwareUnavailable);
  auto key =
      platform::org_key_decrypt(**device, own->state->org.org_id, own->state->admin_key_seal);
  if (!key) return change_fail(key.error());
  return std::move(*key);
}

KindResult<proto::OrgAdminRequest> check_admin_request(const proto::OrgRecord& record,
                                                       std::string_view text, std::uint64_t now) {
  // Text that can't be read gives InvalidLink. A readable request that fails its signature or time
  // check, or that was made for another organisation, gives VerificationFailed.
  auto request = proto::parse_org_admin_text(text);
  if (!request) return change_fail(ErrorKind::InvalidLink);
  if (!crypto::verify_org_admin_request(*request, now))
    return change_fail(ErrorKind::VerificationFailed);
  if (request->org_id != record.org_id) return change_fail(ErrorKind::VerificationFailed);
  return std::move(*request);
}

KindResult<bool> propose_change(proto::BusinessState& state, platform::SecureChip& key_store,
                                proto::AdminChange change, std::uint64_t now) {
  auto own = own_org_membership(state);
  if (!own) return change_fail(own.error());
  proto::OrgRecord& record = own->record();
  // A full list and a duplicate are both refused with NeedsApproval, before the key store is used:
  // something already pending has to be settled or cancelled first.
  if (record.pending.size() >= proto::kPendingChangesMax)
    return change_fail(ErrorKind::NeedsApproval);
  const bool duplicate =
      std::any_of(record.pending.begin(), record.pending.end(),
                  [&](const proto::PendingChange& p) { return same_change(p.change, change); });
  if (duplicate) return change_fail(ErrorKind::NeedsApproval);

  auto key = open_admin_key(state, key_store);
  if (!key) return change_fail(key.error());
  proto::PendingChange pending;
  // The id has to exist before signing, since it is part of what is signed for the administrator
  // kinds.
  if (!crypto::random_fill(pending.id)) return change_fail(ErrorKind::CryptoFailed);
  auto approval = sign_change_approval(*key, record.org_id, pending.id, change);
  if (!approval) return change_fail(approval.error());

  // The snapshot is taken before the new entry goes in, so restoring it removes exactly this
  // proposal. The change is moved only now because signing needed it intact.
  PendingList snapshot = record.pending;
  pending.change = std::move(change);
  pending.proposed_by = own->state->user_id;
  pending.proposed_at = now;
  if (!pending.approvals.push(std::move(*approval))) return change_fail(ErrorKind::Internal);
  if (!record.pending.push(std::move(pending))) return change_fail(ErrorKind::Internal);
  // True means that some change took effect in this pass, which may be an older one. A proposal
  // for which one approval is enough takes effect right here.
  return apply_pending_changes(state, key_store, now, std::move(snapshot));
}

KindResult<bool> propose_admin(proto::BusinessState& state, platform::SecureChip& key_store,
                               std::string_view request_text, proto::AdminRole role,
                               std::uint64_t now) {
  auto own = own_owner(state);
  if (!own) return change_fail(own.error());
  const proto::OrgRecord& record = own->record();
  auto request = check_admin_request(record, request_text, now);
  if (!request) return change_fail(request.error());
  // An existing administrator is refused with AlreadyInitialized. The address must also belong to
  // an active member: an entry that was removed, or one without a user id, does not count.
  if (proto::find_org_admin(record, request->address.view()) != nullptr) {
    return change_fail(ErrorKind::AlreadyInitialized);
  }
  const bool seated =
      std::any_of(record.members.begin(), record.members.end(), [&](const proto::OrgMember& m) {
        return m.removed_at == 0 && m.user_id && m.user_id->view() == request->address.view();
      });
  if (!seated) return change_fail(ErrorKind::NotFound);
  return propose_change(state, key_store, proto::AddAdmin{std::move(*request), role}, now);
}

KindResult<bool> propose_remove_admin(proto::BusinessState& state, platform::SecureChip& key_store,
                                      std::string_view user_text, std::uint64_t now) {
  auto own = own_owner(state);
  if (!own) return change_fail(own.error());
  auto target = named_admin(own->record(), user_text);
  if (!target) return change_fail(target.error());
  // Refused early so that nobody is asked to sign it. take_effect repeats the test, because the
  // owners can change while the proposal waits.
  if (owners_with(own->record(), user_text, std::nullopt) == 0) {
    return change_fail(ErrorKind::InvalidSettings);
  }
  return propose_change(state, key_store, proto::RemoveAdmin{(*target)->user_id}, now);
}

KindResult<bool> propose_role(proto::BusinessState& state, platform::SecureChip& key_store,
                              std::string_view user_text, proto::AdminRole role,
                              std::uint64_t now) {
  auto own = own_owner(state);
  if (!own) return change_fail(own.error());
  auto target = named_admin(own->record(), user_text);
  if (!target) return change_fail(target.error());
  // Making the sole owner an auditor would leave 0 owners and is refused. Proposing the owner role
  // for that same person leaves 1 and passes.
  if (owners_with(own->record(), user_text, role) == 0)
    return change_fail(ErrorKind::InvalidSettings);
  return propose_change(state, key_store, proto::SetRole{(*target)->user_id, role}, now);
}

KindResult<bool> business_policy_change(proto::BusinessState& state,
                                        platform::SecureChip& key_store,
                                        proto::PolicyDocument document, std::uint64_t now) {
  auto own = require_own_role(state, {proto::AdminRole::Owner, proto::AdminRole::PolicyAdmin});
  if (!own) return change_fail(own.error());
  proto::OrgRecord& record = own->record();
  // A rotation that has become due blocks policy changes once its grace period has run out. With a
  // due date of 1000 and a period of G, changes pass up to 999 + G and are refused from 1000 + G
  // on.
  const std::uint64_t due = record.rotation.due_since;
  if (due != 0 && now >= add_saturating(due, platform::kRotationGraceAfterRemoval)) {
    return change_fail(ErrorKind::RotationRequired);
  }
  if (!crypto::validate_policy(document)) return change_fail(ErrorKind::InvalidSettings);
  // This comes before the direct path below too. Raising the version under a waiting policy change
  // would make that change stale, since it was signed for the next version.
  const bool policy_waits =
      std::any_of(record.pending.begin(), record.pending.end(), [](const proto::PendingChange& p) {
        return std::holds_alternative<proto::PolicyChange>(p.change);
      });
  if (policy_waits) return change_fail(ErrorKind::NeedsApproval);
  auto held = crypto::policy_part_digest(record.policy.document);
  auto proposed = crypto::policy_part_digest(document);
  if (!held || !proposed) return change_fail(ErrorKind::Internal);
  const std::uint64_t next = inc_saturating(record.policy.version);
  // Equal digests mean that nothing approvers sign for has changed, so the document is stored at
  // once. The version still rises, say from 4 to 5, and the old approvals are cleared because they
  // were signed for version 4. No administrator key is opened on this path.
  if (*held == *proposed) {
    record.policy.document = std::move(document);
    record.policy.approvals = {};
    record.policy.version = next;
    record.policy.issued_at = now;
    proto::touch_org_record(record, own->state->user_id, now);
    return true;
  }
  return propose_change(state, key_store, proto::PolicyChange{std::move(document), next}, now);
}

KindResult<bool> set_org_policies(proto::BusinessState& state, platform::SecureChip& key_store,
                                  const ipc::BasicPolicies& form, std::uint64_t now) {
  auto own = own_org_membership(state);
  if (!own) return change_fail(own.error());
  // The form is turned into a whole document based on the stored policy. The role is checked
  // afterwards, in business_policy_change.
  auto document = basic_policies_apply(own->record(), form);
  if (!document) return change_fail(document.error());
  return business_policy_change(state, key_store, std::move(*document), now);
}

KindResult<bool> approve_change(proto::BusinessState& state, platform::SecureChip& key_store,
                                std::string_view id_text, std::uint64_t now) {
  auto own = require_own_role(
      state, {proto::AdminRole::Owner, proto::AdminRole::PolicyAdmin, proto::AdminRole::SeatAdmin});
  if (!own) return change_fail(own.error());
  proto::OrgRecord& record = own->record();
  auto index = pending_index(record, id_text);
  if (!index) return change_fail(index.error());
  // Approvals are matched by key, and a second one by the same key would not be counted, so it is
  // refused before the key store is used.
  const proto::HybridPublicKey own_key = own->entry->admin_key;
  const proto::PendingChange& target = record.pending[*index];
  const bool approved =
      std::any_of(target.approvals.begin(), target.approvals.end(),
                  [&](const proto::ChangeApproval& a) { return a.admin_key == own_key; });
  if (approved) return change_fail(ErrorKind::NeedsApproval);

  auto key = open_admin_key(state, key_store);
  if (!key) return change_fail(key.error());
  // target refers into the pending list, so the signature has to be made before that list is moved
  // out below.
  auto approval = sign_change_approval(*key, record.org_id, target.id, target.change);
  if (!approval) return change_fail(approval.error());

  PendingList snapshot = record.pending;
  auto pending = std::move(record.pending).into_vector();
  // The record's list was moved out at this point, so a failed push has to put the snapshot back
  // or every pending change would be lost.
  if (!pending[*index].approvals.push(std::move(*approval))) {
    record.pending = std::move(snapshot);
    return change_fail(ErrorKind::Internal);
  }
  record.pending = PendingList::from(std::move(pending)).value();
  return apply_pending_changes(state, key_store, now, std::move(snapshot));
}

KindResult<void> cancel_change(proto::BusinessState& state, std::string_view id_text,
                               std::uint64_t now) {
  auto own = own_org_membership(state);
  if (!own) return change_fail(own.error());
  proto::OrgRecord& record = own->record();
  auto index = pending_index(record, id_text);
  if (!index) return change_fail(index.error());
  // The id is copied because moving the list out ends the life of the entry it came from. An
  // administrator may withdraw a proposal of their own, and an owner may withdraw anyone's. No key
  // or signature is involved, and no pass over the other changes follows.
  const proto::Id16 id = record.pending[*index].id;
  const bool proposer = record.pending[*index].proposed_by == own->state->user_id;
  if (!proposer && own->entry->role != proto::AdminRole::Owner)
    return change_fail(ErrorKind::NotAdmin);
  auto pending = std::move(record.pending).into_vector();
  std::erase_if(pending, [&](const proto::PendingChange& p) { return p.id == id; });
  record.pending = PendingList::from(std::move(pending)).value();
  proto::touch_org_record(record, own->state->user_id, now);
  return {};
}

KindResult<proto::OrgSecret> org_key_part(const proto::OrgSecret& current) {
  // Three parts are drawn anew: the signing seed, the shared key and the second key. The copy
  // keeps the organisation seed and the sponsorship key, which prepare_rotation insists on. If any
  // draw fails, no partly renewed secret is returned.
  auto signing = crypto::generate_identity_key();
  auto shared = crypto::random_key32();
  auto second = crypto::random_key32();
  if (!signing || !shared || !second) return change_fail(ErrorKind::CryptoFailed);
  proto::OrgSecret next = current;
  next.signing_seed.bytes = proto::WipedArray<proto::kOrgSeedLen>(signing->seeds().view());
  next.shared_key = proto::WipedArray<32>(shared->view());
  next.second_key = proto::WipedArray<32>(second->view());
  return next;
}

bool rotation_fits(const proto::OrgRecord& record, const proto::KeyRotation& rotation) {
  // Tests a rotation against the record as it stands now. Adding or removing an administrator, or
  // moving one to or from the auditor role, changes the expected keys or seals, so a rotation
  // drawn up before that no longer fits.
  if (!crypto::check_rekey_proposal(rotation_proposal(rotation))) return false;
  if (rotation.org_id != record.org_id ||
      rotation.epoch != proto::next_rotation_epoch(record.rotation)) {
    return false;
  }
  const auto approvers = approver_keys(record);
  // Signing keys are listed for the approvers, in record order, while seals are needed for all
  // administrators. Two owners and one auditor make 2 keys and 3 seals.
  if (rotation.admin_keys.size() != approvers.size()) return false;
  for (std::size_t i = 0; i < approvers.size(); ++i) {
    if (rotation.admin_keys[i] != *approvers[i]) return false;
  }
  if (rotation.new_key == record.org_key) return false;
  if (rotation.admin_seals.size() != record.admins.size()) return false;
  return std::all_of(record.admins.begin(), record.admins.end(), [&](const proto::OrgAdmin& a) {
    return std::any_of(rotation.admin_seals.begin(), rotation.admin_seals.end(),
                       [&](const proto::AdminSeal& s) { return s.user_id == a.user_id; });
  });
}

KindResult<bool> propose_rotation(proto::BusinessState& state, platform::SecureChip& key_store,
                                  std::uint64_t now) {
  auto own = own_owner(state);
  if (!own) return change_fail(own.error());
  const proto::OrgRecord& record = own->record();
  const auto approvers = approver_keys(record);
  if (approvers.size() < 2) return change_fail(ErrorKind::SecondAdminRequired);
  // Pending administrator changes could alter the keys and seals gathered below, so they have to
  // be settled first. Another rotation blocks as well. A waiting policy change does not.
  const bool blocked =
      std::any_of(record.pending.begin(), record.pending.end(), [](const proto::PendingChange& p) {
        return !std::holds_alternative<proto::PolicyChange>(p.change);
      });
  if (blocked) return change_fail(ErrorKind::NeedsApproval);
  if (record.admins.size() > proto::kOrgAdminsMax) return change_fail(ErrorKind::InvalidSettings);

  auto current = open_current_secret(*own->state, key_store);
  if (!current) return change_fail(current.error());
  auto next = org_key_part(current->secret);
  if (!next) return change_fail(next.error());
  const platform::OrgKeys keys = platform::org_keys_from_secret(*next);

  proto::KeyRotation rotation;
  rotation.org_id = record.org_id;
  rotation.epoch = proto::next_rotation_epoch(record.rotation);
  rotation.new_key = keys.signing_key.public_key();
  for (const auto* key : approvers) {
    if (!rotation.admin_keys.push(*key)) return change_fail(ErrorKind::Internal);
  }
  // The commitments let an administrator check the keys in their own seal against what was
  // approved, without the proposal showing the keys themselves.
  rotation.commit_a =
      crypto::shared_key_commit(record.org_id, rotation.epoch, keys.shared_key.view());
  rotation.commit_b =
      crypto::second_key_commit(record.org_id, rotation.epoch, keys.second_key.view());
  // Auditors get a seal too, as rotation_fits expects one for each administrator. If one seal
  // fails, nothing is proposed and the record is unchanged.
  for (const auto& a : record.admins) {
    auto seal = platform::seal_to_p256_epoch(a.chip_key, record.org_id, rotation.epoch, *next);
    if (!seal) return change_fail(seal.error());
    if (!rotation.admin_seals.push(proto::AdminSeal{a.user_id, std::move(*seal)})) {
      return change_fail(ErrorKind::Internal);
    }
  }
  return propose_change(state, key_store, proto::RotateKeys{std::move(rotation)}, now);
}

KindResult<bool> apply_pending_changes(proto::BusinessState& state, platform::SecureChip& key_store,
                                       std::uint64_t now, PendingList snapshot) {
  auto admin = ensure_org_admin(state);
  if (!admin) return change_fail(admin.error());
  proto::OrgRecord& record = (*admin)->org;
  // This device's user must still be listed. Restoring the snapshot takes back the proposal or
  // approval the caller has just added.
  if (proto::find_org_admin(record, (*admin)->user_id.view()) == nullptr) {
    record.pending = std::move(snapshot);
    return change_fail(ErrorKind::NotAdmin);
  }

  // A rotation about to take effect is prepared first: its failure fails the whole pass.
  std::optional<PreparedRotation> prepared;
  const auto rotation =
      std::find_if(record.pending.begin(), record.pending.end(), [](const proto::PendingChange& p) {
        return std::holds_alternative<proto::RotateKeys>(p.change);
      });
  if (rotation != record.pending.end()) {
    // These pointers lead into the pending list, so the preparation has to finish before the list
    // is moved out below.
    const auto valid = valid_approvals(record, *rotation);
    if (valid.size() >= 2) {
      auto ready = prepare_rotation(
          **admin, key_store, std::get<proto::RotateKeys>(rotation->change).rotation, valid, now);
      if (!ready) {
        record.pending = std::move(snapshot);
        return change_fail(ready.error());
      }
      prepared = std::move(*ready);
    }
  }

  bool applied = false;
  std::vector<proto::PendingChange> kept;
  // The record's list is emptied for the walk, and what remains undecided is gathered in kept, in
  // the same order. take_effect therefore sees a record without pending changes.
  auto walked = std::move(record.pending).into_vector();
  record.pending = {};
  for (auto& change : walked) {
    // The threshold is worked out against the record as it is at this step, so a change applied
    // earlier in the walk can affect the ones after it.
    const std::uint64_t needed = ipc::approvals_needed(record, change.change);
    // Signatures are checked only when enough approvers signed for the threshold to be reached.
    if (possible_approvals(record, change) < needed) {
      kept.push_back(std::move(change));
      continue;
    }
    const auto valid = valid_approvals(record, change);
    if (valid.size() < needed) {
      kept.push_back(std::move(change));
      continue;
    }
    // A dropped change is neither kept nor counted as applied. A pass can therefore remove a
    // proposal and still return false.
    if (auto dropped = take_effect(record, change, valid, now)) {
      log_dropped(change.change, *dropped);
    } else {
      applied = true;
    }
  }
  record.pending = PendingList::from(std::move(kept)).value();
  // The epochs agree only if the prepared rotation took effect in this walk. If it was dropped,
  // the prepared secret is discarded and the stored seal stays as it is.
  if (prepared && record.rotation.epoch == prepared->epoch) {
    if (auto done = complete_rotation(**admin, *prepared); !done) return change_fail(done.error());
  }
  // The record is touched even when nothing was applied, because a new proposal or approval is
  // itself a change to the record.
  proto::touch_org_record(record, (*admin)->user_id, now);
  return applied;
}

}  // namespace vantrel::api::business
