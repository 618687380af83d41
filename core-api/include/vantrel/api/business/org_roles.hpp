#pragma once
// Who may do what in an organisation: the account's standing read from its business state, the
// permission table every administrative operation consults, and the small accessors the
// organisation operations share. Each refusal is not_admin (not_found for the member-only and
// optional accessors) and leaves the state as it was.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

#include "vantrel/api/account/account.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/proto/org/org_record.hpp"

namespace vantrel::api::business {

// The permission an operation asks for. Codes 3 and 4 are asked by no operation; the table still
// settles them.
enum class AdminPermission : std::uint8_t {
  Members = 0,  // inviting and removing members, user sync, the directory
  Domains = 1,  // verifying a domain
  Billing = 2,  // seat checkout, the SCIM token, single sign-on
  Reserved3 = 3,
  Reserved4 = 4,
  Publish = 5,  // distributing the policy bundle, publishing a key rotation
};

// The permission table: an owner may do everything, a policy admin codes 3 and 5, a seat admin
// everything but 2, 3 and 4, an auditor nothing.
bool admin_role_allows(proto::AdminRole role, AdminPermission code) noexcept;

// The administrator state and its own entry in the record (the first administrator whose user
// equals the state's user bytewise). The record is `state->org`; the state is as writable as the
// business state it came from, the entry is read-only (the record's lists are rebuilt to change).
template <class State>
struct BasicOrgAdminAccess {
  State* state = nullptr;
  const proto::OrgAdmin* entry = nullptr;
  auto& record() const noexcept { return state->org; }
};
using OrgAdminAccess = BasicOrgAdminAccess<proto::AdminState>;
using ConstOrgAdminAccess = BasicOrgAdminAccess<const proto::AdminState>;

// The administrator form, or not_admin; no role and not even the own entry is checked.
KindResult<proto::AdminState*> ensure_org_admin(proto::BusinessState& state) noexcept;
KindResult<const proto::AdminState*> ensure_org_admin(const proto::BusinessState& state) noexcept;

// The administrator form with its own entry; not_admin when either is missing.
KindResult<OrgAdminAccess> own_org_membership(proto::BusinessState& state) noexcept;
KindResult<ConstOrgAdminAccess> own_org_membership(const proto::BusinessState& state) noexcept;

// As own_org_membership, and not_admin unless the own role is one of `roles` (the operations
// that check roles themselves rather than through the table).
KindResult<OrgAdminAccess> require_own_role(proto::BusinessState& state,
                                            std::initializer_list<proto::AdminRole> roles) noexcept;

// As own_org_membership, and not_admin unless the own role is allowed `code` by the table.
KindResult<OrgAdminAccess> require_admin(proto::BusinessState& state,
                                         AdminPermission code) noexcept;
KindResult<ConstOrgAdminAccess> require_admin(const proto::BusinessState& state,
                                              AdminPermission code) noexcept;

// True for the administrator form whose own user is listed (an auditor too).
bool is_org_admin(const proto::BusinessState& state) noexcept;
// True when the own entry exists with the role owner or seat_admin.
bool can_manage_sponsorships(const proto::BusinessState& state) noexcept;

// The record's id for an administrator, the membership's organisation id for a member, none
// without an organisation.
std::optional<proto::Digest32> business_org_id(const proto::BusinessState& state) noexcept;
// A copy of the organisation's name for an administrator, none otherwise.
std::optional<std::string> org_name_copy(const proto::BusinessState& state);

// A member accepts its address binding: bound becomes true. not_found for any other standing.
KindResult<void> mark_member_bound(proto::BusinessState& state) noexcept;

// A successful change by this administrator: the record's version + 1 (staying at the maximum),
// changed_at := now, changed_by := the own user. not_admin unless the administrator form.
KindResult<void> touch_org_state(proto::BusinessState& state, std::uint64_t now);

template <class T>
KindResult<T> some_or_not_found(std::optional<T> value) {
  if (!value) return std::unexpected(proto::ErrorKind::NotFound);
  return std::move(*value);
}

}  // namespace vantrel::api::business
