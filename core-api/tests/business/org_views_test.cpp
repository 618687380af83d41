// The organisation summary the screens read: its JSON for no organisation, a member and an
// administrator against fixture texts (core-ipc's writer, nlohmann-json parsing both as the
// oracle of structure and key order), and the rotation status over time.

#include "vantrel/api/business/org_views.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/testing/org_records.hpp"

namespace vantrel::api::business {
namespace {

// Start of the rotation deadline: 259200 seconds later, at 1700259600, the rotation becomes
// required.
constexpr std::uint64_t kRemovedAt = 1700000400;  // the sample record's due_since
constexpr std::uint64_t kTenMinutesLater = kRemovedAt + 600;

// The sample record with a few seats of every status and two pending changes: a role change and
// a policy change carrying an approval from a key no administrator holds.
proto::BusinessState admin_state() {
  using namespace testing;
  auto record = sample_org_record();
  record.org_id.fill(0x0D);
  // Version 0 makes the view's policy null; AdministratorDetailsFollowTheRecord sets 3 to get it
  // back.
  record.policy.version = 0;
  // Copying the first seat keeps its invitation times and its missing user; the nonzero removed_at
  // alone turns the status from invited to removed.
  proto::OrgMember removed = record.members[0];
  removed.invite_id.fill(0x64);
  removed.address = mail_text("eve@example.org");
  removed.removed_at = 1700000500;
  (void)record.members.push(removed);
  // Must run before record.pending is replaced below, which leaves two entries and no index 3.
  auto policy_change = pending(4, record.pending[3].change);
  (void)policy_change.approvals.push(approval(0x99, 4));
  record.pending =
      decltype(record.pending)::from(
          {pending(3, proto::SetRole{user_text(kAuditorUser), proto::AdminRole::PolicyAdmin}),
           policy_change})
          .value();
  return proto::BusinessState{proto::OrgStanding{sample_admin_state(std::move(record))}};
}

void expect_json(const std::string& written, const std::string& fixture) {
  // Malformed text makes parse throw, which fails the test. The text comparison below adds what
  // parsing hides, such as spacing.
  const auto parsed = nlohmann::ordered_json::parse(written);
  const auto expected = nlohmann::ordered_json::parse(fixture);
  EXPECT_EQ(parsed, expected);  // ordered: the key order counts
  EXPECT_EQ(written, fixture);
}

// A bare member without braces or outer commas: each fixture supplies the comma on either side.
// The values are the same for all three standings.
const char* const kSponsored =
    R"("sponsored":{"available":true,"reply_only_cents":100,"two_way_cents":300})";

// Every standing writes the same set of keys; what does not apply is null, false, 0 or an empty
// list. A key added to the view therefore has to be added to all three fixtures.
TEST(OrgViews, JsonOfEveryStanding) {
  struct Case {
    const char* what;
    proto::BusinessState state;
    std::string fixture;
  };
  // In the administrator fixture required_at is due_since plus 259200, so 1700000400 becomes
  // 1700259600. The view is taken at 1700001000, hence due is true and required is false, and the
  // open seat, which runs until 1701209600, still shows invited.
  const Case cases[] = {
      {"no organisation", proto::BusinessState{},
       std::string(R"({"role":"none","name":null,"org_fp":null,"admin_role":null,)"
                   R"("address":null,"bound":false,"invited_by":null,"admin_requested":false,)"
                   R"("record_version":0,"domains":[],"admins":[],"members":[],"pending":[],)"
                   R"("policy":null,)") +
           kSponsored + R"(,"rotation":null})"},
      {"member", proto::BusinessState{proto::OrgStanding{testing::sample_member_state(true)}},
       std::string(R"({"role":"member","name":null,"org_fp":null,"admin_role":null,)"
                   R"("address":"cat@example.com","bound":true,)"
                   R"("invited_by":"ann.0123-4567-89ab","admin_requested":true,)"
                   R"("record_version":0,"domains":[],"admins":[],"members":[],"pending":[],)"
                   R"("policy":null,)") +
           kSponsored + R"(,"rotation":null})"},
      {"administrator", admin_state(),
       std::string(
           R"({"role":"admin","name":"Example Ltd",)"
           R"("org_fp":"bugq2dinbugq2dinbugq2dinbugq2dinbugq2dinbugq2dinbugq",)"
           R"("admin_role":"owner","address":"ann@example.com","bound":true,)"
           R"("invited_by":null,"admin_requested":false,"record_version":7,)"
           R"("domains":[{"domain":"example.com","verified_at":1700000000},)"
           R"({"domain":"example.org","verified_at":0}],)"
           R"("admins":[{"user_id":"ann.0123-4567-89ab","role":"owner",)"
           R"("added_at":1700000000,"me":true},)"
           R"({"user_id":"bob.cdef-ghjk-mnpq","role":"auditor","added_at":1700000050,)"
           R"("me":false}],)"
           R"("members":[{"address":"dan@example.org","user_id":null,"status":"invited",)"
           R"("invited_at":1700000000,"expires_at":1701209600,"removed_at":0},)"
           R"({"address":"cat@example.com","user_id":"cat.rstv-wxyz-0123",)"
           R"("status":"approved","invited_at":1700000000,"expires_at":1701209600,)"
           R"("removed_at":0},)"
           R"({"address":"eve@example.org","user_id":null,"status":"removed",)"
           R"("invited_at":1700000000,"expires_at":1701209600,"removed_at":1700000500}],)"
           R"("pending":[{"user_id":"bob.cdef-ghjk-mnpq","id":"03030303030303030303030303030303",)"
           R"("kind":"set_role","role":"policy_admin","proposed_by":"ann.0123-4567-89ab",)"
           R"("proposed_at":1700000200,"approvals":1,"needed":1,"approved_by_me":true},)"
           R"({"user_id":null,"id":"04040404040404040404040404040404","kind":"policies",)"
           R"("role":null,"proposed_by":"ann.0123-4567-89ab","proposed_at":1700000200,)"
           R"("approvals":2,"needed":2,"approved_by_me":true}],)"
           R"("policy":null,)") +
           kSponsored +
           R"(,"rotation":{"epoch":1,"due":true,"required_at":1700259600,"required":false,)"
           R"("pending":false,"needs_second_admin":true}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_json(ipc::to_json(org_membership_view(c.state, kTenMinutesLater)), c.fixture);
  }
}

TEST(OrgViews, AdministratorDetailsFollowTheRecord) {
  auto state = admin_state();
  // A reference into state, so each edit below shows in the next call of org_membership_view. The
  // edits add up: the last view is also built without an address.
  auto& admin = std::get<proto::AdminState>(*state.org);

  // A seat past its expiry without an account shows expired; the policy shows its basic form.
  admin.org.policy.version = 3;
  // The time equals the first seat's expires_at: a seat counts as expired from that second on.
  auto view = org_membership_view(state, 1701209600);
  EXPECT_EQ(view.members[0].status, ipc::MemberInviteStatus::Expired);
  ASSERT_TRUE(view.policy);
  EXPECT_EQ(view.policy->version, 3u);
  // Plain json sorts object keys, so unlike expect_json this compares content and not key order.
  EXPECT_EQ(nlohmann::json::parse(ipc::to_json(*view.policy))["basic"],
            nlohmann::json::parse(ipc::to_json(ipc::basic_policies_of(admin.org.policy.document))));

  // Without a published address the administrator is not bound.
  admin.address.reset();
  view = org_membership_view(state, kTenMinutesLater);
  EXPECT_FALSE(view.address);
  EXPECT_FALSE(view.bound);

  // An administrator whose own user left the list: still the administrator view, no role, and
  // none of the approvals counts as its own.
  admin.user_id = testing::user_text("eve.2345-6789-abcd");
  view = org_membership_view(state, kTenMinutesLater);
  EXPECT_EQ(view.role, "admin");
  EXPECT_EQ(view.name, "Example Ltd");
  EXPECT_FALSE(view.admin_role);
  EXPECT_FALSE(view.admins[0].me);
  EXPECT_FALSE(view.pending[0].approved_by_me);
}

TEST(OrgViews, RotationStatusOverTime) {
  constexpr std::uint64_t kRequired = kRemovedAt + 259200;
  struct Case {
    const char* what;
    std::uint64_t due_since;
    std::uint64_t now;
    bool second_owner;
    bool rotation_pending;
    ipc::KeyRotationView expected;
  };
  // The deadline is inclusive: at 1700259599 the rotation is due, at 1700259600 it is required. In
  // the last case UINT64_MAX - 5 plus 259200 would wrap to 259194, long past, and show as
  // required; the sum stops at UINT64_MAX instead, one second after now.
  const Case cases[] = {
      {"nothing due",
       0,
       kTenMinutesLater,
       false,
       false,
       {1, false, std::nullopt, false, false, true}},
      {"ten minutes after a removal",
       kRemovedAt,
       kTenMinutesLater,
       false,
       false,
       {1, true, kRequired, false, false, true}},
      {"one second before required",
       kRemovedAt,
       kRequired - 1,
       true,
       false,
       {1, true, kRequired, false, false, false}},
      {"required", kRemovedAt, kRequired, true, true, {1, true, kRequired, true, true, false}},
      {"saturating deadline",
       UINT64_MAX - 5,
       UINT64_MAX - 1,
       false,
       false,
       {1, true, UINT64_MAX, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh state for each case, because the record is edited in place and an added owner or
    // pending change would reach the next case.
    auto state = admin_state();
    auto& record = std::get<proto::AdminState>(*state.org).org;
    record.rotation.due_since = c.due_since;
    // Entry 1 is the sample's auditor, who does not count as the second administrator; as an owner
    // he does, and needs_second_admin turns false.
    if (c.second_owner) testing::set_admin_role(record, 1, proto::AdminRole::Owner);
    if (c.rotation_pending) {
      // The role change and the policy change already in the record do not set the pending flag;
      // this RotateKeys change does. The reported epoch stays 1 while it waits.
      ASSERT_TRUE(
          record.pending.push(testing::pending(5, proto::RotateKeys{testing::sample_rotation(2)})));
    }
    EXPECT_EQ(rotation_status(state, c.now), c.expected);
  }
  // Without an administrator's record there is no rotation to report: an empty optional, which the
  // JSON shows as null.
  EXPECT_EQ(rotation_status(proto::BusinessState{}, kTenMinutesLater), std::nullopt);
  EXPECT_EQ(
      rotation_status(proto::BusinessState{proto::OrgStanding{testing::sample_member_state(false)}},
                      kTenMinutesLater),
      std::nullopt);
}

}  // namespace
}  // namespace vantrel::api::business
