/*
 * Serves both kinds of organisation standing: a member checks a received binding and marks the
 * membership as bound, an administrator builds the identity used for a session, and a session's
 * policy verdict becomes a result code. Checking and marking are separate steps, so check_binding
 * leaves the state as it was.
 */
#include "vantrel/api/business/org_enrolment.hpp"

#include <utility>
#include <vector>

#include "vantrel/api/business/org_changes.hpp"
#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/api/session/policy/slot.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/crypto/org/policy_state.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/platform/org_admin_keys.hpp"

namespace vantrel::api::business {
namespace {

using proto::ErrorKind;

// Null both without an organisation and when the standing is an administrator's.
proto::MemberState* membership_of(proto::BusinessState& state) noexcept {
  return state.org ? std::get_if<proto::MemberState>(&*state.org) : nullptr;
}

}  // namespace

KindResult<proto::OrgBinding> check_binding(const proto::BusinessState& state,
                                            std::string_view text,
                                            const proto::UserAddress& own_user) {
  const auto* member = state.org ? std::get_if<proto::MemberState>(&*state.org) : nullptr;
  if (member == nullptr) return std::unexpected(ErrorKind::NotFound);
  auto binding = crypto::parse_binding_text(text);
  if (!binding) return std::unexpected(binding.error());
  const proto::OrgMembershipRecord& joined = member->membership;
  // The organisation id is compared with the BLAKE3 hash of the key inside the binding, which ties
  // that key to the organisation joined. The mail and user addresses must match too, so a binding
  // issued to another member fails.
  const proto::Digest32 digest = crypto::blake3_hash(proto::ByteView(binding->org_key.bytes));
  if (digest != joined.org_id || binding->mail_address.view() != joined.address.view() ||
      binding->user_address.view() != proto::fmt_user_address(own_user)) {
    return std::unexpected(ErrorKind::VerificationFailed);
  }
  return std::move(*binding);
}

KindResult<void> binding_flag(proto::BusinessState& state) {
  proto::MemberState* member = membership_of(state);
  if (member == nullptr) return std::unexpected(ErrorKind::NotFound);
  // admin_request_text refuses with NotRegistered until this is set. Setting it again changes
  // nothing.
  member->membership.bound = true;
  return {};
}

KindResult<proto::OrgIdentity> org_identity_for_session(const proto::BusinessState& state,
                                                        platform::SecureChip& key_store) {
  auto own = own_org_membership(state);
  if (!own) return std::unexpected(own.error());
  auto keys = platform::admin_signing_key(state, key_store);
  if (!keys) return std::unexpected(keys.error());
  const proto::OrgRecord& record = own->record();
  // The identity names the keys whose approvals count: every administrator but the auditors.
  std::vector<proto::HybridPublicKey> admin_keys;
  for (const proto::HybridPublicKey* key : approver_keys(record)) admin_keys.push_back(*key);
  auto identity = crypto::org_identity_check(
      record.org_id, record.name.view(), record.org_key.bytes, admin_keys, keys->shared_key.view());
  if (!identity) return std::unexpected(ErrorKind::Internal);
  return std::move(*identity);
}

KindResult<void> policy_device_check(Session& session, std::uint64_t now) {
  switch (OrgPolicySlot(session).device_lock_check(now)) {
    case LockVerdict::None:
      return {};
    case LockVerdict::Revoked:
      return std::unexpected(ErrorKind::DeviceRemoved);
    case LockVerdict::Wipe:
      return std::unexpected(ErrorKind::DataWiped);
    // Both verdicts share PolicyLocked with any value the switch does not name; without a default
    // label the compiler can warn about a new verdict.
    case LockVerdict::OutOfDate:
    case LockVerdict::AppTooOld:
      break;
  }
  return std::unexpected(ErrorKind::PolicyLocked);
}

}  // namespace vantrel::api::business
