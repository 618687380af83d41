#pragma once
// The plain forms administrators edit the policy through: the basic policies (retention,
// attachments, app lock, external contacts, devices, offsite copies, the send limit) and the
// organisation signature. Both changing operations end in the ordinary policy change, so a
// change of the protected part waits for a second administrator.

#include <cstdint>

#include "vantrel/api/account/account.hpp"
#include "vantrel/ipc/org/org.hpp"
#include "vantrel/ipc/sso/sso.hpp"
#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/proto/org/business_state.hpp"

namespace vantrel::api::business {

// The basic form of the current policy; not_admin without an administrator state.
KindResult<ipc::BasicPolicies> basic_policies_view(const proto::BusinessState& state);

// The record's document with the form applied: invalid_settings for a name outside its set
// (attachment classes, device kinds, lock types, the external-contacts choice), a value past its
// stored bound, an enforced offsite configuration that a member's own settings could not be
// (`offsite::offsite_settings_check`: destination, Entra application, rules, path template,
// delete days), or a document the policy's validation refuses.
KindResult<proto::PolicyDocument> basic_policies_apply(const proto::OrgRecord& record,
                                                       const ipc::BasicPolicies& form);

// An owner or policy administrator replaces the organisation signature: the section built from
// the input (its own refusals), then business_policy_change.
KindResult<bool> set_org_signature(proto::BusinessState& state, platform::SecureChip& key_store,
                                   const ipc::OrgSignatureInput& input, std::uint64_t now);

// The signature as the administrators' screen shows it, with one entry per joined seat: any
// administrator; not_admin otherwise.
KindResult<ipc::OrgSignatureView> org_signature_get(const proto::BusinessState& state);

}  // namespace vantrel::api::business
