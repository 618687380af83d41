/*
 * Answers which standing this device has in an organisation and what its role permits. Checks
 * build on one another: the state must hold the administrator form, the administrator list must
 * contain an entry with the device's own user id, and that entry's role must allow the action. A
 * failed check on that path gives NotAdmin, whichever step refused. Other code here reads or
 * updates the state through the same checks, or through the member form.
 */
#include "vantrel/api/business/org_roles.hpp"

#include <algorithm>
#include <string>

namespace vantrel::api::business {

namespace {

using proto::AdminRole;
using proto::ErrorKind;

// AdminState* or const AdminState*, following the state's constness.
template <class State>
auto admin_form(State& state) noexcept
    -> KindResult<decltype(std::get_if<proto::AdminState>(&*state.org))> {
  if (!state.org) return std::unexpected(ErrorKind::NotAdmin);
  auto* admin = std::get_if<proto::AdminState>(&*state.org);
  if (admin == nullptr) return std::unexpected(ErrorKind::NotAdmin);
  return admin;
}

// Finds the administrator entry whose user id equals the state's own. An administrator state
// without such an entry is refused, which is the case after this device's entry has been removed
// from the record.
template <class Access, class State>
KindResult<Access> own_entry(State& state) noexcept {
  auto admin = admin_form(state);
  if (!admin) return std::unexpected(admin.error());
  for (auto& a : (*admin)->org.admins) {
    // The result holds pointers into the state, not copies. They dangle once the organisation or
    // its administrator list is replaced, so an access must be fetched again after such a change.
    if (a.user_id.view() == (*admin)->user_id.view()) return Access{*admin, &a};
  }
  return std::unexpected(ErrorKind::NotAdmin);
}

template <class Access>
KindResult<Access> allowed(KindResult<Access> own, AdminPermission code) noexcept {
  // An access that already failed skips the role test and is returned with its own error.
  if (own && !admin_role_allows(own->entry->role, code))
    return std::unexpected(ErrorKind::NotAdmin);
  return own;
}

}  // namespace

// The rules compare the numeric value of the code, so renumbering AdminPermission changes what
// roles may do. An Owner has 0 to 5, a PolicyAdmin 3 and 5, a SeatAdmin 0, 1 and 5, and an Auditor
// none. Code 6 is refused for each role until a rule here admits it.
bool admin_role_allows(AdminRole role, AdminPermission code) noexcept {
  const auto c = static_cast<unsigned>(code);
  switch (role) {
    case AdminRole::Owner:
      return c <= 5;
    case AdminRole::PolicyAdmin:
      return c == 3 || c == 5;
    case AdminRole::SeatAdmin:
      return c <= 5 && c != 2 && c != 3 && c != 4;
    case AdminRole::Auditor:
      return false;
  }
  // Reached only by a role value outside the listed ones, which gets no permission.
  return false;
}

// Tests the form of the state only. It still succeeds when the own entry is gone from the list;
// callers that depend on a role need own_org_membership or a check built on it.
KindResult<proto::AdminState*> ensure_org_admin(proto::BusinessState& state) noexcept {
  return admin_form(state);
}
KindResult<const proto::AdminState*> ensure_org_admin(const proto::BusinessState& state) noexcept {
  return admin_form(state);
}

KindResult<OrgAdminAccess> own_org_membership(proto::BusinessState& state) noexcept {
  return own_entry<OrgAdminAccess>(state);
}
KindResult<ConstOrgAdminAccess> own_org_membership(const proto::BusinessState& state) noexcept {
  return own_entry<ConstOrgAdminAccess>(state);
}

KindResult<OrgAdminAccess> require_own_role(
    proto::BusinessState& state, std::initializer_list<proto::AdminRole> roles) noexcept {
  auto own = own_entry<OrgAdminAccess>(state);
  if (!own) return own;
  if (std::find(roles.begin(), roles.end(), own->entry->role) == roles.end()) {
    return std::unexpected(proto::ErrorKind::NotAdmin);
  }
  return own;
}

KindResult<OrgAdminAccess> require_admin(proto::BusinessState& state,
                                         AdminPermission code) noexcept {
  return allowed(own_org_membership(state), code);
}
KindResult<ConstOrgAdminAccess> require_admin(const proto::BusinessState& state,
                                              AdminPermission code) noexcept {
  return allowed(own_org_membership(state), code);
}

bool is_org_admin(const proto::BusinessState& state) noexcept {
  return own_org_membership(state).has_value();
}

bool can_manage_sponsorships(const proto::BusinessState& state) noexcept {
  auto own = own_org_membership(state);
  return own && (own->entry->role == AdminRole::Owner || own->entry->role == AdminRole::SeatAdmin);
}

std::optional<proto::Digest32> business_org_id(const proto::BusinessState& state) noexcept {
  if (!state.org) return std::nullopt;
  if (const auto* admin = std::get_if<proto::AdminState>(&*state.org)) return admin->org.org_id;
  // With an organisation present that is not the administrator form, the member form is taken for
  // granted. A third form would make std::get throw inside a noexcept function and end the
  // process.
  return std::get<proto::MemberState>(*state.org).membership.org_id;
}

std::optional<std::string> org_name_copy(const proto::BusinessState& state) {
  auto admin = ensure_org_admin(state);
  if (!admin) return std::nullopt;
  return (*admin)->org.name.str();
}

// Setting the flag twice does no harm. An administrator's state has no membership to mark and
// gives NotFound.
KindResult<void> mark_member_bound(proto::BusinessState& state) noexcept {
  auto* member = state.org ? std::get_if<proto::MemberState>(&*state.org) : nullptr;
  if (member == nullptr) return std::unexpected(ErrorKind::NotFound);
  member->membership.bound = true;
  return {};
}

// To be called after a change to the record, as add_org_invite does, with the own user id passed
// on as the one who made it.
KindResult<void> touch_org_state(proto::BusinessState& state, std::uint64_t now) {
  auto admin = ensure_org_admin(state);
  if (!admin) return std::unexpected(admin.error());
  proto::touch_org_record((*admin)->org, (*admin)->user_id, now);
  return {};
}

}  // namespace vantrel::api::business
