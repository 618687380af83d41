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

 protected:
  // The member joined with the owner's invitation for `address` and approved by the owner: the
  // approval's enrolment link for the member's devices ("" when any step failed).
  static std::string join_and_approve(CommandHostClient& owner, CommandHostClient& member,
                                      std::string_view address) {
    auto invite = ok_reply_json(owner.call("business_invite", one_text_arg("address", address)));
    EXPECT_TRUE(invite);
    if (!invite) return {};
    const std::string joined = member.call(
        "business_join", one_text_arg("invite", invite->root().find("invite").as_string()));
    EXPECT_TRUE(joined.starts_with("ok:")) << joined;
    auto request = ok_reply_json(member.call("business_join_request"));
    EXPECT_TRUE(request);
    if (!request) return {};
    const std::string approved =
        owner.call("business_approve", one_text_arg("joinRequest", request->root().as_string()));
    auto answer = ok_reply_json(approved);
    EXPECT_TRUE(answer) << approved;
    if (!answer) return {};
    const std::string text(answer->root().as_string());
    const auto line = text.find('\n');
    EXPECT_NE(line, std::string::npos) << text;
    return line == std::string::npos ? std::string() : text.substr(line + 1);
  }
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

  const std::string created =
      ada.call("business_create", R"({"name":"Acme","domain":"acme.test"})");
  auto status = ok_reply_json(created);
  ASSERT_TRUE(status) << created;
  const std::string fp(status->root().find("dns").element(0).find("org_fp").as_string());
  const auto org_id = vantrel::proto::decode_base32_key(fp);
  ASSERT_TRUE(org_id) << fp;
  services_->directory().set_domain_key("acme.test", *org_id);
  ASSERT_TRUE(ada.call("business_verify_domain", R"({"domain":"acme.test"})").starts_with("ok:"));

  const std::string ben_link = join_and_approve(ada, ben, "ben@acme.test");
  const std::string cara_link = join_and_approve(ada, cara, "cara@acme.test");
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
