#pragma once
// The organisation's side of bringing a device under its policy: the member's binding text
// checked against its membership and the membership marked bound, the organisation identity an
// administrator's own session enrols with, and the device check made once it holds the state.

#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/proto/identity/org_binding.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/proto/org/policy_state.hpp"

namespace vantrel::api::business {

// not_found unless the state is a membership; the binding text's own refusals (invalid_link,
// verification_failed for a signature that does not verify); verification_failed when the
// binding's organisation key is not the membership's organisation, or its address or user is
// not the member's.
KindResult<proto::OrgBinding> check_binding(const proto::BusinessState& state,
                                            std::string_view text,
                                            const proto::UserAddress& own_user);

// Marks the membership's address bound; not_found unless the state is a membership.
KindResult<void> binding_flag(proto::BusinessState& state);

// The organisation as this administrator's session follows it: the record's id, name, key and
// approver keys (every administrator's but the auditors') with the key set's shared key (opened
// with the device's key). not_admin unless an administrator; the key set's failures; internal for a
// record that fails the identity's check.
KindResult<proto::OrgIdentity> org_identity_for_session(const proto::BusinessState& state,
                                                        platform::SecureChip& key_store);

// Whether this device may follow the organisation's policy now: device_removed for a revoked
// device, data_wiped for one ordered to erase its data, policy_locked while the policy locks it
// (out of date or the app too old); success otherwise, also without an organisation state.
KindResult<void> policy_device_check(Session& session, std::uint64_t now);

}  // namespace vantrel::api::business
