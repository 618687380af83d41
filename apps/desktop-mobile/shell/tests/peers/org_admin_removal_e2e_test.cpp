// Removing an administrator between two whole programs (each a vantrel-command-host process with
// its own app data folder) against the local services: the owner proposes to remove the policy
// administrator, which needs the removed one's own approval; once it approves, its device hands
// the record on once more, so both devices end with the same single administrator.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "org_programs_suite.hpp"
#include "vantrel/testing/command_host_client.hpp"

namespace {

using nlohmann::json;
using vantrel::testing::answer;
using vantrel::testing::CommandHostClient;
using vantrel::testing::is_error_reply;

constexpr const char* kRemovalSecret = "correct horse battery";

class OrgAdminRemovalE2e : public vantrel::testing::OrgProgramsSuite<OrgAdminRemovalE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-org-admin-removal-e2e";
};

// The administrators' user ids and roles as `host` lists them, and what it says of itself.
struct AdminsSeen {
  std::vector<std::pair<std::string, std::string>> admins;
  bool is_admin = false;
  std::size_t pending = 0;
};
AdminsSeen admins_of(CommandHostClient& host) {
  const json screen = answer(host.call("business_screen"));
  AdminsSeen seen;
  seen.is_admin = screen["is_admin"].get<bool>();
  seen.pending = screen["business"]["pending"].size();
  for (const json& a : screen["business"]["admins"])
    seen.admins.emplace_back(a["user_id"].get<std::string>(), a["role"].get<std::string>());
  return seen;
}

TEST_F(OrgAdminRemovalE2e, TheRemovedAdministratorsApprovalReachesTheOwner) {
  CommandHostClient ada = program("ada");
  const std::string ada_id = vantrel::testing::onboarded(ada, "ada", kRemovalSecret);
  ASSERT_FALSE(ada_id.empty());
  CommandHostClient ben = program("ben");
  const std::string ben_id = vantrel::testing::onboarded(ben, "ben", kRemovalSecret);
  ASSERT_FALSE(ben_id.empty());
  ASSERT_NE(found_acme(ada), vantrel::proto::OrgId{});
  const std::string approval = join_and_approve(ada, ben, "ben@acme.test");
  const std::string link = link_of(approval);
  answer(ben.call("business_accept_binding",
                  json{{"binding", approval.substr(0, approval.find(link))}}.dump()));
  ASSERT_NO_FATAL_FAILURE(make_admin(ada, ben, ben_id, "policy_admin"));

  // Two administrators who are not auditors: the removal waits for Ben.
  ASSERT_EQ(ada.call("business_propose_remove_admin", json{{"userId", ben_id}}.dump()), "ok:false");
  ASSERT_TRUE(sync(ada, ben).starts_with("ok:"));
  const json pending = answer(ben.call("business_screen"))["business"]["pending"];
  ASSERT_EQ(pending.size(), 1u) << pending;
  EXPECT_EQ(pending[0]["kind"], "remove_admin") << pending;
  ASSERT_EQ(ben.call("business_approve_change", json{{"id", pending[0]["id"]}}.dump()), "ok:true");

  // In effect on Ben's device, which is no administrator any more but hands that record on; Ada
  // takes it up and both see Ada alone, nothing pending.
  const AdminsSeen at_ben = admins_of(ben);
  EXPECT_FALSE(at_ben.is_admin);
  const std::string carried = sync(ben, ada);
  ASSERT_TRUE(carried.starts_with("ok:")) << carried;
  const AdminsSeen at_ada = admins_of(ada);
  const std::vector<std::pair<std::string, std::string>> only_ada{{ada_id, "owner"}};
  EXPECT_EQ(at_ada.admins, only_ada);
  EXPECT_EQ(at_ben.admins, only_ada);
  EXPECT_TRUE(at_ada.is_admin);
  EXPECT_EQ(at_ada.pending, 0u);
  EXPECT_EQ(at_ben.pending, 0u);
  // Ben can hand out nothing else: no change of his own, and his copy is no newer than Ada's now.
  EXPECT_TRUE(is_error_reply(ben.call("business_propose_rotation"), "not_admin"));
  EXPECT_TRUE(is_error_reply(sync(ben, ada), "sync_stale"));

  ben.quit();
  ada.quit();
}

}  // namespace
