#pragma once
// The one summary the organisation screens, signature templates and mail filters read of the
// account's organisation standing: none, member, or administrator with the whole record.

#include <cstdint>
#include <optional>

#include "vantrel/ipc/org/org.hpp"
#include "vantrel/proto/org/business_state.hpp"

namespace vantrel::api::business {

// The sponsored seat prices every view carries, in cents.
inline constexpr ipc::SponsoredPricesView kSponsoredPrices{true, 100, 300};

// Never fails. No organisation: role "none", nothing else. A member: its address, bound,
// inviter and whether it asked to become an administrator. An administrator: the record's view,
// the own published address (bound once published) and the rotation status.
ipc::OrgAdminView org_membership_view(const proto::BusinessState& state, std::uint64_t now);

// The key-rotation status of an administrator's record (see ipc::KeyRotationView): required from
// three days after an administrator's removal; none unless the state is an administrator's.
std::optional<ipc::KeyRotationView> rotation_status(const proto::BusinessState& state,
                                                    std::uint64_t now);

}  // namespace vantrel::api::business
