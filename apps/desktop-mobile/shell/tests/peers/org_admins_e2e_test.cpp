// An organisation's administration between three whole programs: the owner's and two members'
// accounts, each a vantrel-command-host process with its own app data folder, against the
// directory, presence and relay doubles and the billing and policy doubles on 127.0.0.1. The
// owner approves both members' join requests, each answered with the binding and the devices'
// enrolment link. A member whose binding was not taken up on its device cannot ask to
// administer; one who took it up becomes an owner, publishes the policy, approves a key rotation
// that reaches the other member's device, and meets that member in the published directory.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "org_programs_suite.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/proto/org/enroll_link.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/testing/billing_double.hpp"
#include "vantrel/testing/command_host_client.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/policy_double.hpp"

namespace {

using nlohmann::json;
using vantrel::testing::answer;
using vantrel::testing::base_form;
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
  ASSERT_FALSE(vantrel::testing::onboarded(ada, "ada", kAdminsSecret).empty());
  CommandHostClient ben = program("ben");
  const std::string ben_id = vantrel::testing::onboarded(ben, "ben", kAdminsSecret);
  ASSERT_FALSE(ben_id.empty());
  CommandHostClient cara = program("cara");
  const std::string cara_id = vantrel::testing::onboarded(cara, "cara", kAdminsSecret);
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

// The member whose binding is taken up asks to administer and is made owner at once; with the
// grant he holds the organisation and publishes its policy. A rotation waits for his approval,
// reaches the member's device through its slot, and the directory the owner publishes lists both
// members to the member, who asks the other for contact from it.
TEST_F(OrgAdminsE2e, ASecondOwnerPublishesApprovesTheRotationAndMembersMeetInTheDirectory) {
  CommandHostClient ada = program("ada2");
  ASSERT_FALSE(vantrel::testing::onboarded(ada, "ada2", kAdminsSecret).empty());
  CommandHostClient ben = program("ben2");
  const std::string ben_id = vantrel::testing::onboarded(ben, "ben2", kAdminsSecret);
  ASSERT_FALSE(ben_id.empty());
  CommandHostClient cara = program("cara2");
  const std::string cara_id = vantrel::testing::onboarded(cara, "cara2", kAdminsSecret);
  ASSERT_FALSE(cara_id.empty());
  const vantrel::proto::OrgId org = found_acme(ada);
  ASSERT_NE(org, vantrel::proto::OrgId{});
  const std::string ben_approval = join_and_approve(ada, ben, "ben@acme.test");
  const std::string cara_approval = join_and_approve(ada, cara, "cara@acme.test");
  ASSERT_NO_FATAL_FAILURE(register_org(cara_approval));

  // Ben takes up his binding (his device enrols later, from the anchor that names him) and is
  // made owner: in force at once, Ada being the only administrator.
  ASSERT_NO_FATAL_FAILURE(bind_and_make_admin(ada, ben, ben_id, ben_approval, "owner"));
  // Both hold the same two owners, each marked on its own device.
  for (CommandHostClient* admin : {&ada, &ben}) {
    const json admins = answer(admin->call("business_screen"))["business"]["admins"];
    ASSERT_EQ(admins.size(), 2u) << admins;
    EXPECT_EQ(admins[1]["user_id"], ben_id);
    EXPECT_EQ(admins[1]["role"], "owner");
    EXPECT_EQ(admins[1]["me"], admin == &ben);
  }

  // Ben sets and publishes the policy; his own session follows it, and Cara's device enrols from
  // her approval's link and applies it.
  ASSERT_EQ(set_policies(ben, base_form()), "ok:true");
  const json published = answer(ben.call("business_publish_policy"));
  EXPECT_EQ(published["enrolled"], true) << published;
  const std::uint64_t version = published["version"];
  const json cara_bound =
      answer(cara.call("business_accept_binding", json{{"binding", cara_approval}}.dump()));
  EXPECT_EQ(cara_bound["business"]["bound"], true) << cara_bound;
  const auto view_of = [](CommandHostClient& member) {
    const std::string reply = member.call("managed_view");
    return reply.starts_with("ok:") ? json::parse(reply.substr(3)) : json();
  };
  ASSERT_TRUE(vantrel::testing::eventually([&] { return view_of(cara)["version"] == version; },
                                           std::chrono::seconds(60)))
      << view_of(cara);
  EXPECT_EQ(view_of(cara)["key_epoch"], 0);

  // Ben's record comes back to Ada. She proposes a rotation; it waits for Ben, who approves on his
  // device, and his rekey text moves Ada to the new epoch. Ada publishes it to every device of the
  // organisation.
  ASSERT_TRUE(sync(ben, ada).starts_with("ok:"));
  const json moved = rotate_keys(ada, ben);
  EXPECT_EQ(moved["business"]["rotation"]["epoch"], 1) << moved;
  const json rotated = answer(ada.call("business_publish_rotation"));
  EXPECT_EQ(rotated["epoch"], 1) << rotated;
  EXPECT_GE(rotated["devices"].get<std::uint64_t>(), 2u) << rotated;
  // A fresh enrolment link carries the new key; the service accepts its access value too.
  const json link = answer(ada.call("business_enroll_link"));
  ASSERT_TRUE(link["link"].is_string()) << link;
  ASSERT_NO_FATAL_FAILURE(register_org(link["link"].get<std::string>(), true));
  // Cara's device takes its slot when its watch begins again, here with the program restarted
  // and unlocked, and applies the new epoch.
  EXPECT_EQ(policy_->rotation_slot_count(org), rotated["devices"].get<std::size_t>());
  cara.quit();
  CommandHostClient back = program("cara2");
  ASSERT_TRUE(back.start());
  const std::string unlocked = back.call("session_unlock", json{{"secret", kAdminsSecret}}.dump());
  ASSERT_TRUE(unlocked.starts_with("ok:")) << unlocked;
  EXPECT_TRUE(vantrel::testing::eventually([&] { return view_of(back)["key_epoch"] == 1; },
                                           std::chrono::seconds(60)))
      << view_of(back);

  // Ada lists both members; Cara sees them with her own entry marked and asks Ben for contact.
  const json listing = {{{"address", "ben@acme.test"}, {"name", "Ben"}},
                        {{"address", "cara@acme.test"}, {"name", "Cara"}}};
  answer(ada.call("org_directory_publish", json{{"listing", listing}}.dump()));
  const json directory = answer(back.call("org_directory_view"));
  EXPECT_EQ(directory["status"], "listed") << directory;
  const json entries = directory["directory"]["entries"];
  ASSERT_EQ(entries.size(), 2u) << directory;
  for (const json& entry : entries) {
    const bool own = entry["address"] == "cara@acme.test";
    EXPECT_EQ(entry["user_id"], own ? cara_id : ben_id) << entry;
    EXPECT_EQ(entry["is_self"], own) << entry;
    EXPECT_EQ(entry["is_contact"], false) << entry;
  }
  EXPECT_EQ(back.call("org_directory_request", json{{"userId", ben_id}, {"note", "hello"}}.dump()),
            R"(ok:"request_sent")");
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] { return ben.call("contacts_overview").find(cara_id) != std::string::npos; },
      std::chrono::seconds(30)));

  back.quit();
  ben.quit();
  ada.quit();
}

}  // namespace
