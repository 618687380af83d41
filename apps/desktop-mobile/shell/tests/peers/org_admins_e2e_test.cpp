// An organisation's administration between three whole programs: the owner's and two members'
// accounts, each a vantrel-command-host process with its own app data folder, against the
// directory, presence and relay doubles and the billing and policy doubles on 127.0.0.1. The
// owner approves both members' join requests, each answered with the binding and the devices'
// enrolment link; a member whose binding was not taken up on its device cannot ask to
// administer, and the owner's administrators and pending changes stay as they were.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <string>
#include <string_view>

#include "org_programs_suite.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/proto/org/enroll_link.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/testing/billing_double.hpp"
#include "vantrel/testing/command_host_client.hpp"
#include "vantrel/testing/policy_double.hpp"

namespace {

using vantrel::testing::CommandHostClient;
using vantrel::testing::ok_reply_json;
using vantrel::testing::one_text_arg;

constexpr const char* kAdminsSecret = "correct horse battery";

class OrgAdminsE2e : public vantrel::testing::OrgProgramsSuite<OrgAdminsE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-org-admins-e2e";
};

TEST_F(OrgAdminsE2e, TheOwnerApprovesTwoMembersWhoseBindingsNotTakenUpCannotAskToAdminister) {
  CommandHostClient ada = program("ada");
  ASSERT_TRUE(ada.start());
  ASSERT_FALSE(vantrel::testing::onboarded_user(ada, "ada", kAdminsSecret).empty());
  CommandHostClient ben = program("ben");
  ASSERT_TRUE(ben.start());
  const std::string ben_id = vantrel::testing::onboarded_user(ben, "ben", kAdminsSecret);
  ASSERT_FALSE(ben_id.empty());
  CommandHostClient cara = program("cara");
  ASSERT_TRUE(cara.start());
  const std::string cara_id = vantrel::testing::onboarded_user(cara, "cara", kAdminsSecret);
  ASSERT_FALSE(cara_id.empty());

  ASSERT_NE(found_acme(ada), vantrel::proto::OrgId{});

  const std::string ben_link = link_of(join_and_approve(ada, ben, "ben@acme.test"));
  const std::string cara_link = link_of(join_and_approve(ada, cara, "cara@acme.test"));
  ASSERT_TRUE(ben_link.starts_with(vantrel::proto::kEnrollLinkPrefix)) << ben_link;
  ASSERT_TRUE(cara_link.starts_with(vantrel::proto::kEnrollLinkPrefix)) << cara_link;

  // The binding came back as text, but this device has not taken it up: no request to
  // administer, and nothing changes at the owner.
  const std::string asked = ben.call("business_request_admin");
  EXPECT_TRUE(asked.starts_with(R"(error:{"code":"not_registered")")) << asked;
  auto admins = ok_reply_json(ada.call("business_screen"));
  ASSERT_TRUE(admins);
  EXPECT_EQ(admins->root().find("business").find("admins").size(), 1u);
  EXPECT_EQ(admins->root().find("business").find("pending").size(), 0u);

  cara.quit();
  ben.quit();
  ada.quit();
}

}  // namespace
