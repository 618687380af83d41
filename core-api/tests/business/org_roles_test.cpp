// Who may do what in an organisation: the permission table by role and code, the standing
// accessors over none, member and administrator states, and the record's change stamp.

#include "vantrel/api/business/org_roles.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "vantrel/testing/org_records.hpp"

namespace vantrel::api::business {
namespace {

using proto::AdminRole;
using proto::ErrorKind;

// Builds an administrator state whose own entry is the first in the record, so changing the role
// at index 0 changes what this state may do. The fixed organisation id lets the id accessor be
// checked against a known value.
proto::BusinessState admin_as(AdminRole role) {
  auto admin = testing::sample_admin_state(testing::sample_org_record());
  admin.org.org_id.fill(0x0D);
  testing::set_admin_role(admin.org, 0, role);
  return proto::BusinessState{proto::OrgStanding{std::move(admin)}};
}

proto::BusinessState member_state() {
  return proto::BusinessState{proto::OrgStanding{testing::sample_member_state(true)}};
}

// An administrator state whose own user is no longer among the record's administrators.
proto::BusinessState unlisted_admin() {
  auto state = admin_as(AdminRole::Owner);
  auto& admin = std::get<proto::AdminState>(*state.org);
  // The record keeps its list unchanged; only the state's own user id moves away from it. A lookup
  // by user id then finds nothing, although the state still has the administrator form.
  admin.user_id = testing::user_text("eve.2345-6789-abcd");
  return state;
}

TEST(OrgRoles, PermissionTableByRoleAndCode) {
  using P = AdminPermission;
  // The order here fixes the columns of the table below. The seat administrator's row, for
  // example, reads as yes for Members, Domains and Publish and no for the other three.
  const P codes[] = {P::Members, P::Domains, P::Billing, P::Reserved3, P::Reserved4, P::Publish};
  struct Row {
    AdminRole role;
    bool allowed[6];
  };
  const Row table[] = {
      {AdminRole::Owner, {true, true, true, true, true, true}},
      {AdminRole::PolicyAdmin, {false, false, false, true, false, true}},
      {AdminRole::SeatAdmin, {true, true, false, false, false, true}},
      {AdminRole::Auditor, {false, false, false, false, false, false}},
  };
  for (const Row& row : table) {
    const auto state = admin_as(row.role);
    for (std::size_t c = 0; c < 6; ++c) {
      SCOPED_TRACE(std::string(proto::admin_role_name(row.role)) + " code " + std::to_string(c));
      // The bare rule and the check through a whole state must agree for each of the 24 pairs of
      // role and code.
      EXPECT_EQ(admin_role_allows(row.role, codes[c]), row.allowed[c]);
      auto checked = require_admin(state, codes[c]);
      ASSERT_EQ(checked.has_value(), row.allowed[c]);
      if (checked) {
        // Addresses are compared, not values: the entry has to point into the state's own record,
        // and a copy would fail here.
        EXPECT_EQ(checked->entry, &checked->record().admins[0]);
        EXPECT_EQ(checked->entry->user_id.view(), testing::kOwnerUser);
      } else {
        EXPECT_EQ(checked.error(), ErrorKind::NotAdmin);
      }
    }
  }
}

TEST(OrgRoles, StandingAccessorsOverEveryKindOfState) {
  const proto::BusinessState none;
  const auto member = member_state();
  const auto unlisted = unlisted_admin();
  const auto auditor = admin_as(AdminRole::Auditor);
  const auto seat = admin_as(AdminRole::SeatAdmin);
  const auto policy = admin_as(AdminRole::PolicyAdmin);
  struct Case {
    const char* what;
    const proto::BusinessState* state;
    bool admin_form;  // ensure_org_admin
    bool listed;      // own_org_membership, is_org_admin
    bool sponsorships;
    bool any_code;  // require_admin passes for some code
    std::optional<std::string> name;
  };
  // The unlisted administrator separates two questions: the state has the administrator form and
  // still shows the organisation's name, but counts as no administrator and passes no code. The
  // policy administrator shows that passing some code does not bring sponsorships with it.
  const Case cases[] = {
      {"no organisation", &none, false, false, false, false, std::nullopt},
      {"member", &member, false, false, false, false, std::nullopt},
      {"admin missing from the list", &unlisted, true, false, false, false, "Example Ltd"},
      {"auditor", &auditor, true, true, false, false, "Example Ltd"},
      {"seat admin", &seat, true, true, true, true, "Example Ltd"},
      {"policy admin", &policy, true, true, false, true, "Example Ltd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ensured = ensure_org_admin(*c.state);
    EXPECT_EQ(ensured.has_value(), c.admin_form);
    if (!ensured) {
      EXPECT_EQ(ensured.error(), ErrorKind::NotAdmin);
    }
    auto own = own_org_membership(*c.state);
    EXPECT_EQ(own.has_value(), c.listed);
    if (!own) {
      EXPECT_EQ(own.error(), ErrorKind::NotAdmin);
    }
    EXPECT_EQ(is_org_admin(*c.state), c.listed);
    EXPECT_EQ(can_manage_sponsorships(*c.state), c.sponsorships);
    bool any = false;
    // Codes 0 to 5 are tried by number, so a false result means that none of the six passes. The
    // auditor is listed and still ends there.
    for (unsigned code = 0; code <= 5; ++code) {
      any = any || require_admin(*c.state, static_cast<AdminPermission>(code)).has_value();
    }
    EXPECT_EQ(any, c.any_code);
    EXPECT_EQ(org_name_copy(*c.state), c.name);
  }

  proto::Digest32 org_id{};
  // The same fill byte as in admin_as, so one expected value serves the administrator and the
  // member state.
  org_id.fill(0x0D);
  EXPECT_EQ(business_org_id(none), std::nullopt);
  EXPECT_EQ(business_org_id(member), org_id);  // the membership's organisation id
  EXPECT_EQ(business_org_id(seat), org_id);
}

TEST(OrgRoles, MutableAccessReachesTheStoredEntry) {
  auto state = admin_as(AdminRole::Owner);
  // The state is not const here, so the result gives write access to the record inside it.
  auto own = require_admin(state, AdminPermission::Members);
  ASSERT_TRUE(own);
  own->record().name = proto::BoundedString<proto::kOrgNameMaxLen>::copy("Renamed").value();
  // The name is read back through the state itself, which shows that the write went to the stored
  // record and not to a temporary copy.
  const auto& admin = std::get<proto::AdminState>(*state.org);
  EXPECT_EQ(admin.org.name.view(), "Renamed");
  EXPECT_EQ(own->entry, &admin.org.admins[0]);
}

TEST(OrgRoles, MarkMemberBoundOnlyForAMember) {
  auto member = member_state();
  // The flag is cleared first; otherwise the check after the call could pass on a value that was
  // already true.
  std::get<proto::MemberState>(*member.org).membership.bound = false;
  ASSERT_TRUE(mark_member_bound(member));
  EXPECT_TRUE(std::get<proto::MemberState>(*member.org).membership.bound);

  // The loop variable is a copy because the elements of a braced list are const and the call needs
  // a state it may change.
  for (auto state : {proto::BusinessState{}, admin_as(AdminRole::Owner)}) {
    const auto before = state;
    auto marked = mark_member_bound(state);
    ASSERT_FALSE(marked);
    // The wrong kind of state is reported as NotFound here, unlike the NotAdmin of the
    // administrator checks.
    EXPECT_EQ(marked.error(), ErrorKind::NotFound);
    EXPECT_EQ(state, before);
  }
}

TEST(OrgRoles, TouchRaisesTheVersionOnceAndStampsTheChange) {
  struct Case {
    std::uint64_t version;
    std::uint64_t expected;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The version goes up by one, as from 7 to 8, and stops at the largest 64-bit value. Wrapping to
  // 0 would make the newest record look like the oldest.
  for (const Case c : {Case{7, 8}, Case{kMax - 1, kMax}, Case{kMax, kMax}}) {
    auto state = unlisted_admin();  // the stamp needs the administrator form only
    // The reference is taken before the call and read after it, so the stamp has to be written in
    // place.
    auto& admin = std::get<proto::AdminState>(*state.org);
    admin.org.version = c.version;
    ASSERT_TRUE(touch_org_state(state, 1800000000));
    EXPECT_EQ(admin.org.version, c.expected);
    EXPECT_EQ(admin.org.changed_at, 1800000000u);
    // The stamp takes the state's own user id, not an entry of the list, which is why it works for
    // this unlisted administrator.
    EXPECT_EQ(admin.org.changed_by, admin.user_id);
  }
  auto member = member_state();
  const auto before = member;
  auto touched = touch_org_state(member, 1800000000);
  ASSERT_FALSE(touched);
  EXPECT_EQ(touched.error(), ErrorKind::NotAdmin);
  EXPECT_EQ(member, before);
}

TEST(OrgRoles, SomeOrNotFound) {
  // A present value passes through unchanged, and an empty optional of another type below becomes
  // NotFound.
  EXPECT_EQ(some_or_not_found(std::optional<int>(3)), 3);
  auto missing = some_or_not_found(std::optional<std::string>());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace vantrel::api::business
