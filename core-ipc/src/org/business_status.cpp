/*
 * Flattens one org membership part into a view with plain strings, and serialises the business
 * status view as JSON.
 */
#include "vantrel/ipc/org/business_status.hpp"

namespace vantrel::ipc {

OrgMembershipView org_membership_part_view(const proto::OrgMembershipPart& part) {
  OrgMembershipView view;
  view.admin = part.membership == proto::OrgMembershipRole::Admin;
  // A role name sent with a non-admin membership is dropped, and an empty one leaves admin_role at
  // its default.
  if (view.admin && !part.role_name.view().empty())
    view.admin_role = std::string(part.role_name.view());
  if (!part.org_name.view().empty()) view.name = std::string(part.org_name.view());
  if (part.domain) view.address = std::string(part.domain->view());
  view.bound = part.bound;
  return view;
}

std::string business_status_ser(const BusinessStatusView& view) { return to_json(view); }

}  // namespace vantrel::ipc
