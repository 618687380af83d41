/*
 * Builds what an account sees of its organisation from the local business state and the caller's
 * clock, changing neither. ensure_org_admin picks the path: an admin gets a view of the full
 * record plus the rotation timing from rotation_of, while others get a short view filled from the
 * membership, or a nearly blank one without an organisation.
 */
#include "vantrel/api/business/org_views.hpp"

#include <algorithm>
#include <variant>

#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/proto/base/statement_time.hpp"

namespace vantrel::api::business {

namespace {

// A due_since of zero means no rotation is due, and required and required_at keep their defaults.
// With due_since 1000 and a grace of G seconds, required turns true at now = 1000 + G; the sum
// saturates instead of wrapping.
ipc::KeyRotationView rotation_of(const proto::OrgRecord& record, std::uint64_t now) {
  ipc::KeyRotationView v;
  v.epoch = record.rotation.epoch;
  v.due = record.rotation.due_since != 0;
  if (v.due) {
    v.required_at =
        proto::saturating_add(record.rotation.due_since, platform::kRotationGraceAfterRemoval);
    v.required = now >= *v.required_at;
  }
  v.pending = std::any_of(record.pending.begin(), record.pending.end(), [](const auto& p) {
    return std::holds_alternative<proto::RotateKeys>(p.change);
  });
  v.needs_second_admin = ipc::approver_count(record) < 2;
  return v;
}

}  // namespace

std::optional<ipc::KeyRotationView> rotation_status(const proto::BusinessState& state,
                                                    std::uint64_t now) {
  auto admin = ensure_org_admin(state);
  if (!admin) return std::nullopt;
  return rotation_of((*admin)->org, now);
}

ipc::OrgAdminView org_membership_view(const proto::BusinessState& state, std::uint64_t now) {
  if (auto admin = ensure_org_admin(state)) {
    const proto::AdminState& a = **admin;
    ipc::OrgViewer viewer;
    viewer.user_id = a.user_id.str();
    if (const proto::OrgAdmin* own = proto::find_org_admin(a.org, a.user_id.view())) {
      viewer.admin_key = own->admin_key;
    }
    if (a.address) viewer.address = a.address->str();
    viewer.bound = a.address.has_value();
    viewer.sponsored = kSponsoredPrices;
    viewer.rotation = rotation_of(a.org, now);
    return ipc::org_admin_view(a.org, viewer, now);
  }
  ipc::OrgAdminView v;
  v.sponsored = kSponsoredPrices;
  if (state.org) {
    // std::get throws on any other alternative, so this relies on ensure_org_admin having accepted
    // each admin state above.
    const auto& member = std::get<proto::MemberState>(*state.org);
    v.role = "member";
    v.address = member.membership.address.str();
    v.bound = member.membership.bound;
    v.invited_by = member.membership.invited_by.str();
    v.admin_requested = member.admin_request.has_value();
  }
  return v;
}

}  // namespace vantrel::api::business
