// An organisation's policy between three whole programs: the owner's, a second administrator's
// and a member's accounts, each a vantrel-command-host process with its own app data folder,
// against the directory, presence and relay doubles and the billing and policy doubles on
// 127.0.0.1. Once the organisation is registered the policy double checks every administrator's
// statement against its access value. The owner publishes, the members' devices enrol from their
// bindings and apply each bundle through their watch, a protected change waits for the second
// administrator, and the owner's compliance view judges every device from its receipts.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "org_programs_suite.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/testing/command_host_client.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/policy_double.hpp"

namespace {

using nlohmann::json;
using vantrel::testing::answer;
using vantrel::testing::base_form;
using vantrel::testing::CommandHostClient;

constexpr const char* kPolicySecret = "correct horse battery";
constexpr std::chrono::seconds kWithin{60};

class OrgPolicyE2e : public vantrel::testing::OrgProgramsSuite<OrgPolicyE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-org-policy-e2e";

 protected:
  // The value of `key` in `area` of the policy governing the member's device, when its view
  // shows `version`.
  static std::optional<std::string> rule_at(CommandHostClient& member, std::uint64_t version,
                                            std::string_view area, std::string_view key) {
    const std::string reply = member.call("managed_view");
    if (!reply.starts_with("ok:")) return std::nullopt;
    const json view = json::parse(reply.substr(3));
    if (view.is_null() || view["version"] != version) return std::nullopt;
    for (const json& entry : view["policies"]) {
      if (entry["area"] == area && entry["key"] == key) return entry["value"].get<std::string>();
    }
    return std::string();
  }
  // The compliance row of `user_id`'s one device as `admin` reads it now.
  static json row_of(CommandHostClient& admin, const std::string& user_id) {
    const json view = answer(admin.call("business_compliance"));
    json found;
    for (const json& row : view["devices"]) {
      if (row["user_id"] == user_id) {
        EXPECT_TRUE(found.is_null()) << "two devices of " << user_id;
        found = row;
      }
    }
    return found;
  }
  // Whether `admin` sees `user_id`'s device with `status` at `version` within the deadline.
  static bool eventually_status(CommandHostClient& admin, const std::string& user_id,
                                std::string_view status, std::uint64_t version) {
    return vantrel::testing::eventually(
        [&] {
          // Each read asks both services; a reader polls at a person's pace, not a loop's.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          const json row = row_of(admin, user_id);
          return row["status"] == status && row["version"] == version;
        },
        kWithin);
  }
};

TEST_F(OrgPolicyE2e, TheOwnerPublishesMembersDevicesFollowAndComplianceShowsEachDevice) {
  CommandHostClient ada = program("ada");
  const std::string ada_id = vantrel::testing::onboarded(ada, "ada", kPolicySecret);
  ASSERT_FALSE(ada_id.empty());
  CommandHostClient ben = program("ben");
  const std::string ben_id = vantrel::testing::onboarded(ben, "ben", kPolicySecret);
  ASSERT_FALSE(ben_id.empty());
  CommandHostClient cara = program("cara");
  const std::string cara_id = vantrel::testing::onboarded(cara, "cara", kPolicySecret);
  ASSERT_FALSE(cara_id.empty());

  const vantrel::proto::OrgId org = found_acme(ada);
  ASSERT_NE(org, vantrel::proto::OrgId{});
  const std::string ben_approval = join_and_approve(ada, ben, "ben@acme.test");
  const std::string cara_approval = join_and_approve(ada, cara, "cara@acme.test");
  // The service learns the organisation's access value, and from then on keeps only what an
  // administrator's statement binds to it.
  ASSERT_NO_FATAL_FAILURE(register_org(cara_approval));
  policy_->check_statements();

  // Ben takes up his binding alone and becomes the second administrator, in force at once: the
  // owner is the only other one. (A device keeps the administrators it enrolled with until a
  // rotation, so his device enrols once the anchor names him.)
  const std::string ben_link = link_of(ben_approval);
  const std::string ben_binding = ben_approval.substr(0, ben_approval.find(ben_link));
  const json ben_bound =
      answer(ben.call("business_accept_binding", json{{"binding", ben_binding}}.dump()));
  EXPECT_EQ(ben_bound["business"]["bound"], true) << ben_bound;
  ASSERT_NO_FATAL_FAILURE(make_admin(ada, ben, ben_id, "policy_admin"));

  // A larger attachment limit is outside the protected part: in force, then published, and the
  // owner's own device follows the policy from then on.
  json form = base_form();
  form["max_attachment_mb"] = 100;
  ASSERT_EQ(set_policies(ada, form), "ok:true");
  const json first = answer(ada.call("business_publish_policy"));
  ASSERT_TRUE(first["version"].is_number()) << first;
  const std::uint64_t v1 = first["version"];
  EXPECT_EQ(first["enrolled"], true) << first;

  ASSERT_EQ(ben.call("org_enroll", json{{"link", ben_link}}.dump()), R"(ok:"Acme")");

  // Cara takes up her binding with the link beside it: the device enrols and its watch applies
  // the bundle within the long poll.
  const json cara_bound =
      answer(cara.call("business_accept_binding", json{{"binding", cara_approval}}.dump()));
  EXPECT_EQ(cara_bound["business"]["bound"], true) << cara_bound;
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] { return rule_at(cara, v1, "content", "max_attachment_bytes") == "104857600"; }, kWithin))
      << cara.call("managed_view");

  // A minimum retention is protected: it waits until Ben approves it on his device; then the
  // owner publishes it and Cara's device applies it and reports the version it runs.
  form["retention_min_days"] = 30;
  ASSERT_EQ(set_policies(ada, form), "ok:false");
  ASSERT_NO_FATAL_FAILURE(approve_elsewhere(ada, ben));
  const json second = answer(ada.call("business_publish_policy"));
  ASSERT_TRUE(second["version"].is_number()) << second;
  const std::uint64_t v2 = second["version"];
  EXPECT_GT(v2, v1);
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] { return rule_at(cara, v2, "retention", "min_days") == "30"; }, kWithin))
      << cara.call("managed_view");
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] {
        for (const auto& receipt : policy_->receipts(org)) {
          if (receipt.version == v2) return true;
        }
        return false;
      },
      kWithin));

  // Every device of the organisation is judged from the receipt it signed: each one current.
  EXPECT_TRUE(eventually_status(ada, cara_id, "current", v2)) << row_of(ada, cara_id);
  EXPECT_TRUE(eventually_status(ada, ben_id, "current", v2)) << row_of(ada, ben_id);
  EXPECT_TRUE(eventually_status(ada, ada_id, "current", v2)) << row_of(ada, ada_id);
  const json read = answer(ada.call("business_compliance"));
  EXPECT_EQ(read["version"], v2);
  EXPECT_EQ(read["summary"]["total"], 3) << read;
  EXPECT_EQ(read["summary"]["current"], 3) << read;
  const json cara_row = row_of(ada, cara_id);
  EXPECT_EQ(cara_row["address"], "cara@acme.test");
  EXPECT_EQ(cara_row["kind"], "desktop");
  const std::string cara_device = cara_row["device_id"];
  ASSERT_EQ(cara_device.size(), 32u) << cara_row;

  // A wipe order is a protected change too; once in force Cara's device is wipe_pending until it
  // confirms the policy that carries it.
  ASSERT_EQ(ada.call("business_order_wipe", json{{"deviceId", cara_device}}.dump()), "ok:false");
  ASSERT_NO_FATAL_FAILURE(approve_elsewhere(ada, ben));
  const json ordered = row_of(ada, cara_id);
  EXPECT_EQ(ordered["status"], "wipe_pending") << ordered;
  EXPECT_EQ(row_of(ada, ben_id)["status"], "pending");
  // Published, the order reaches the device, which confirms it with its receipt and is wiped.
  const json third = answer(ada.call("business_publish_policy"));
  ASSERT_TRUE(third["version"].is_number()) << third;
  const std::uint64_t v3 = third["version"];
  EXPECT_TRUE(eventually_status(ada, cara_id, "wiped", v3)) << row_of(ada, cara_id);
  EXPECT_TRUE(eventually_status(ada, ben_id, "current", v3)) << row_of(ada, ben_id);
  // The session stops once its store is erased; the program's next lock check finishes the wipe
  // and tells the window. The device then holds no account, no organisation and no policy.
  EXPECT_TRUE(cara.saw_event("session_locked", R"("kind":"wiped")", std::chrono::seconds(60)));
  EXPECT_EQ(cara.call("managed_view"), "ok:null");
  const std::string screen = cara.call("business_screen");
  EXPECT_TRUE(screen.starts_with(R"(error:{"code":"not_initialized")")) << screen;

  cara.quit();
  ben.quit();
  ada.quit();
}

}  // namespace
