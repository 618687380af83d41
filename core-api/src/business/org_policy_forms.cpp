/*
 * Reads and edits the organisation's policy document through two smaller forms, the basic policies
 * and the signature section. Each edit starts from the document in the current record and replaces
 * just the part its form covers. basic_policies_apply returns the new document and leaves storing
 * it to its caller, while set_org_signature passes its document on to business_policy_change. The
 * two views write nothing.
 */
#include "vantrel/api/business/org_policy_forms.hpp"

#include <utility>
#include <vector>

#include "vantrel/api/business/org_changes.hpp"
#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/api/business/org_signature.hpp"
#include "vantrel/api/offsite/offsite_records.hpp"
#include "vantrel/api/signature/blocks.hpp"
#include "vantrel/crypto/org/policy_validation.hpp"

namespace vantrel::api::business {

namespace {

using proto::ErrorKind;

std::unexpected<ErrorKind> form_fail(ErrorKind k) { return std::unexpected(k); }

}  // namespace

KindResult<ipc::BasicPolicies> basic_policies_view(const proto::BusinessState& state) {
  auto admin = ensure_org_admin(state);
  if (!admin) return form_fail(admin.error());
  return ipc::basic_policies_of((*admin)->org.policy.document);
}

// The record is const and the result is a separate document, so a refused form leaves the policy
// in force as it was.
KindResult<proto::PolicyDocument> basic_policies_apply(const proto::OrgRecord& record,
                                                       const ipc::BasicPolicies& form) {
  auto document = ipc::apply_basic_policies(form, record.policy.document);
  if (!document) return form_fail(ErrorKind::InvalidSettings);
  if (const auto& enforced = document->offsite.enforced) {
    // The enforced configuration is what each member's device copies with: it must pass the
    // check a member's own settings pass (its path template included), as switched on and
    // copying existing mail.
    proto::OffsiteConfig as_member{true, enforced->destination, enforced->settings, 0};
    if (auto checked = offsite::offsite_settings_check(as_member); !checked)
      return form_fail(checked.error());
  }
  // This check comes last and covers the whole document, because a form that is valid by itself
  // may not fit the parts it was merged with.
  if (!crypto::validate_policy(*document)) return form_fail(ErrorKind::InvalidSettings);
  return std::move(*document);
}

KindResult<bool> set_org_signature(proto::BusinessState& state, platform::SecureChip& key_store,
                                   const ipc::OrgSignatureInput& input, std::uint64_t now) {
  // Roles are named directly here instead of through a permission code, so a change to
  // admin_role_allows does not alter who may set the signature.
  auto own = require_own_role(state, {proto::AdminRole::Owner, proto::AdminRole::PolicyAdmin});
  if (!own) return form_fail(own.error());
  auto section = org_signature_from_input(input);
  if (!section) return form_fail(section.error());
  // The full document is copied and one section replaced, so the other policies go through the
  // change with their present values.
  proto::PolicyDocument document = own->record().policy.document;
  document.signature = std::move(*section);
  return business_policy_change(state, key_store, std::move(document), now);
}

KindResult<ipc::OrgSignatureView> org_signature_get(const proto::BusinessState& state) {
  // Reading needs an own administrator entry but no particular role, so an Auditor can see the
  // signature too.
  auto own = own_org_membership(state);
  if (!own) return form_fail(own.error());
  const proto::OrgRecord& record = own->record();
  std::vector<signature::DirectoryMember> directory;
  for (const auto& m : record.members) {
    // Removed members are left out, and so are invited ones that have no user id yet, since a
    // directory entry needs that id.
    if (m.removed_at != 0 || !m.user_id) continue;
    directory.push_back({m.user_id->str(), m.address.str()});
  }
  return signature::org_signature_view_build(record.policy.document.signature, directory);
}

}  // namespace vantrel::api::business
