// An organisation between whole programs: the founder's and the member's accounts are each a
// vantrel-command-host process with an app data folder of its own, against the directory,
// presence and relay doubles, the billing double and the policy double on 127.0.0.1, in a
// deployment that keeps organisation keys in the account's own store. The founder creates the
// organisation, has its domain verified at the directory, starts a seat checkout and invites the
// member; the member joins with the invitation and answers a join request, which the founder
// approves; the founder removes the member, and the organisation survives the founder's restart.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "org_programs_suite.hpp"
#include "vantrel/crypto/identity/org_binding.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/proto/org/enroll_link.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/testing/billing_double.hpp"
#include "vantrel/testing/command_host_client.hpp"
#include "vantrel/testing/policy_double.hpp"

namespace {

using namespace std::chrono_literals;
using vantrel::testing::CommandHostClient;
using vantrel::testing::ok_reply_json;
using vantrel::testing::one_text_arg;

constexpr const char* kFounderSecret = "correct horse battery";

// The JSON string a reply answers, or "" when it is no text.
std::string answered_text(const std::string& reply) {
  auto v = ok_reply_json(reply);
  return v ? std::string(v->root().as_string()) : std::string();
}

class BusinessMembersE2e : public vantrel::testing::OrgProgramsSuite<BusinessMembersE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-business-e2e";

 protected:
  static std::size_t calls_of(std::string_view path) {
    std::size_t n = 0;
    for (const auto& c : billing_->calls()) n += c.path == path ? 1 : 0;
    return n;
  }
};

TEST_F(BusinessMembersE2e, FoundVerifyInviteJoinApproveAndRemoveAcrossTwoPrograms) {
  CommandHostClient ada = program("ada");
  ASSERT_FALSE(vantrel::testing::onboarded(ada, "ada", kFounderSecret).empty());
  CommandHostClient ben = program("ben");
  const std::string ben_id = vantrel::testing::onboarded(ben, "ben", kFounderSecret);
  ASSERT_FALSE(ben_id.empty());

  // The founder: the organisation with its first domain, its keys in the account's own store.
  const std::string created =
      ada.call("business_create", R"({"name":"Acme","domain":"acme.test"})");
  auto status = ok_reply_json(created);
  ASSERT_TRUE(status) << created;
  EXPECT_EQ(status->root().find("business").find("role").as_string(), "admin");
  EXPECT_EQ(status->root().find("software_keys").as_bool(), true);
  const std::string fp(status->root().find("dns").element(0).find("org_fp").as_string());
  const auto org_id = vantrel::proto::decode_base32_key(fp);
  ASSERT_TRUE(org_id) << fp;

  // The directory finds the domain's proof naming the organisation's key.
  services_->directory().set_domain_key("acme.test", *org_id);
  const std::string verified = ada.call("business_verify_domain", R"({"domain":"acme.test"})");
  auto after_verify = ok_reply_json(verified);
  ASSERT_TRUE(after_verify) << verified;
  EXPECT_GT(after_verify->root()
                .find("business")
                .find("domains")
                .element(0)
                .find("verified_at")
                .as_uint(),
            0u);

  // Seats: the checkout starts at the billing service as the organisation (no window host here).
  const std::string checkout = ada.call("business_checkout", R"({"seats":3})");
  EXPECT_TRUE(checkout.starts_with("ok:")) << checkout;
  EXPECT_EQ(calls_of("/v1/checkout"), 1u);

  // The invitation, handed over as text; the member joins with it and claims the seat.
  const std::string invited = ada.call("business_invite", R"({"address":"ben@acme.test"})");
  auto invite = ok_reply_json(invited);
  ASSERT_TRUE(invite) << invited;
  const std::string invite_text(invite->root().find("invite").as_string());
  const std::string joined = ben.call("business_join", one_text_arg("invite", invite_text));
  auto member = ok_reply_json(joined);
  ASSERT_TRUE(member) << joined;
  EXPECT_EQ(member->root().find("business").find("role").as_string(), "member");
  EXPECT_EQ(member->root().find("business").find("address").as_string(), "ben@acme.test");
  EXPECT_EQ(calls_of("/v1/family/claim"), 1u);

  // The member's join request, approved by the founder: the binding of the member's address to
  // the member's own user, and the devices' enrolment link for the running policy service.
  const std::string request = answered_text(ben.call("business_join_request"));
  ASSERT_TRUE(request.starts_with("vantrel-org-join:")) << request;
  const std::string approved =
      answered_text(ada.call("business_approve", one_text_arg("joinRequest", request)));
  const auto line = approved.find('\n');
  ASSERT_NE(line, std::string::npos) << approved;
  auto binding = vantrel::crypto::parse_binding_text(approved.substr(0, line));
  ASSERT_TRUE(binding) << approved;
  EXPECT_EQ(binding->mail_address.view(), "ben@acme.test");
  EXPECT_EQ(binding->user_address.view(), ben_id);
  EXPECT_TRUE(approved.substr(line + 1).starts_with(vantrel::proto::kEnrollLinkPrefix));
  EXPECT_FALSE(policy_->published_paths().empty());
  auto listed = ok_reply_json(ada.call("business_screen"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->root().find("members").size(), 1u);
  EXPECT_EQ(listed->root().find("members").element(0).find("status").as_string(), "approved");
  EXPECT_EQ(listed->root().find("members").element(0).find("user_id").as_string(), ben_id);
  auto ben_status = ok_reply_json(ben.call("business_screen"));
  ASSERT_TRUE(ben_status);
  EXPECT_EQ(ben_status->root().find("business").find("role").as_string(), "member");
  EXPECT_EQ(ben_status->root().find("business").find("address").as_string(), "ben@acme.test");

  // Removing the member releases the seat at the billing service first.
  const std::string removed = ada.call("business_remove", R"({"address":"ben@acme.test"})");
  auto after_remove = ok_reply_json(removed);
  ASSERT_TRUE(after_remove) << removed;
  EXPECT_EQ(after_remove->root().find("members").element(0).find("status").as_string(), "removed");
  EXPECT_EQ(calls_of("/v1/family/seats/remove"), 1u);

  // The founder's program restarted: the organisation as it was left.
  ada.quit();
  CommandHostClient again = program("ada");
  ASSERT_TRUE(again.start());
  const std::string unlocked =
      again.call("session_unlock", R"({"secret":")" + std::string(kFounderSecret) + "\"}");
  ASSERT_TRUE(unlocked.starts_with("ok:")) << unlocked;
  auto kept = ok_reply_json(again.call("business_screen"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->root().find("business").find("name").as_string(), "Acme");
  EXPECT_EQ(kept->root().find("business").find("role").as_string(), "admin");
  EXPECT_EQ(kept->root().find("members").element(0).find("status").as_string(), "removed");
  again.quit();
  ben.quit();
}

}  // namespace
