// An organisation's policy held to on a member's device, between four whole programs: two
// owners' and two members' accounts, each a vantrel-command-host process with its own app data
// folder, against the directory, presence and relay doubles and the billing and policy doubles on
// 127.0.0.1. The policy limits attachments to 1 MB, blocks executables and switches export and
// printing off: the member's compose refuses a forbidden file as it is attached, every export
// answers the refusal, a key rotation reaches the running member through its watch, a removed
// member's device is left on the outgoing key, and a device whose policy is out of date (its
// program started eight days on under libfaketime) or ordered wiped sends nothing.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "org_programs_suite.hpp"
#include "vantrel/testing/command_host_client.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/policy_double.hpp"

namespace {

using nlohmann::json;
using vantrel::testing::answer;
using vantrel::testing::base_form;
using vantrel::testing::CommandHostClient;

constexpr const char* kEnforcedSecret = "correct horse battery";
constexpr std::chrono::seconds kEnforcedWithin{60};
constexpr std::string_view kPolicyRefusal = R"("code":"policy_restricted")";

class OrgPolicyEnforcementE2e : public vantrel::testing::OrgProgramsSuite<OrgPolicyEnforcementE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-org-policy-enforcement-e2e";

 protected:
  static constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  static void skip_without_faketime() {
    if (std::filesystem::exists(kFakeTime)) return;
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string_view(ci) == "true") {
      FAIL() << "libfaketime is missing (scripts/install-deps installs faketime)";
    }
    GTEST_SKIP() << "libfaketime is missing: the out-of-date device is not tried";
  }
  // Starts `member` with its clock moved by `offset` (libfaketime's relative form), the monotonic
  // clock left alone so that its waits keep their length. Only the started program sees it.
  // A sanitizer build's program is told that the preloaded library comes before its runtime.
  static bool start_later(CommandHostClient& member, const char* offset) {
    const char* held = std::getenv("ASAN_OPTIONS");
    const std::string asan = held != nullptr ? std::string(held) : std::string();
    const std::string order = "verify_asan_link_order=0";
    ::setenv("ASAN_OPTIONS", (asan.empty() ? order : asan + ":" + order).c_str(), 1);
    ::setenv("LD_PRELOAD", kFakeTime, 1);
    ::setenv("FAKETIME", offset, 1);
    ::setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
    const bool started = member.start();
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("FAKETIME");
    ::unsetenv("FAKETIME_DONT_FAKE_MONOTONIC");
    if (held != nullptr) {
      ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
    return started;
  }
  static json view_of(CommandHostClient& member) {
    const std::string reply = member.call("managed_view");
    return reply.starts_with("ok:") ? json::parse(reply.substr(3)) : json();
  }
  static std::filesystem::path file_of(const std::string& name, std::size_t size, char fill,
                                       std::string_view head = {}) {
    std::string bytes(size, fill);
    bytes.replace(0, head.size(), head);
    const auto path = *root_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The exports and the offsite copy to a folder, each as the interface asks for it.
  static std::vector<std::pair<std::string, std::string>> exports() {
    const std::string id(32, '0');
    const json labels = {{"from", "From"}, {"to", "To"},           {"cc", "Cc"},
                         {"date", "Date"}, {"subject", "Subject"}, {"attachment", "Attachment"}};
    const json folder_form = {
        {"enabled", true},
        {"destination", {{"kind", "folder"}, {"path", (*root_ / "copies").string()}}},
        {"entra", nullptr},
        {"rules", json::array({{{"select", {{"kind", "all"}}},
                                {"sent", true},
                                {"received", true},
                                {"attachments", true}}})},
        {"pathTemplate", "{year}"},
        {"metadataSidecar", false},
        {"deleteLocalAfterDays", nullptr},
        {"includeExisting", true}};
    return {{"mail_export_eml", json{{"id", id}}.dump()},
            {"mail_export_mbox", json{{"folder", "inbox"}}.dump()},
            {"mail_export_pdf", json{{"id", id}, {"labels", labels}}.dump()},
            {"mail_save_export",
             json{{"export", {{"kind", "eml"}, {"id", id}}}, {"name", "message"}}.dump()},
            {"offsite_configure", json{{"form", folder_form}}.dump()}};
  }
};

TEST_F(OrgPolicyEnforcementE2e, TheMembersDeviceHoldsToThePolicyAndFollowsARotationWhileRunning) {
  CommandHostClient ada = program("ada");
  ASSERT_FALSE(vantrel::testing::onboarded(ada, "ada", kEnforcedSecret).empty());
  CommandHostClient ben = program("ben");
  const std::string ben_id = vantrel::testing::onboarded(ben, "ben", kEnforcedSecret);
  ASSERT_FALSE(ben_id.empty());
  CommandHostClient cara = program("cara");
  const std::string cara_id = vantrel::testing::onboarded(cara, "cara", kEnforcedSecret);
  ASSERT_FALSE(cara_id.empty());
  CommandHostClient dan = program("dan");
  ASSERT_FALSE(vantrel::testing::onboarded(dan, "dan", kEnforcedSecret).empty());

  const vantrel::proto::OrgId org = found_acme(ada);
  ASSERT_NE(org, vantrel::proto::OrgId{});
  const std::string ben_approval = join_and_approve(ada, ben, "ben@acme.test");
  const std::string cara_approval = join_and_approve(ada, cara, "cara@acme.test");
  const std::string dan_approval = join_and_approve(ada, dan, "dan@acme.test");
  ASSERT_NO_FATAL_FAILURE(register_org(cara_approval));
  // Ben becomes the second owner, whose approval a rotation needs.
  ASSERT_NO_FATAL_FAILURE(bind_and_make_admin(ada, ben, ben_id, ben_approval, "owner"));

  // Before any policy reaches Cara's device its exports are not the policy's affair: the unknown
  // message is simply not found.
  EXPECT_EQ(
      cara.call("mail_export_eml", json{{"id", std::string(32, '0')}}.dump()).find(kPolicyRefusal),
      std::string::npos);

  json form = base_form();
  form["max_attachment_mb"] = 1;
  form["blocked_types"] = json::array({"executable"});
  form["allow_export"] = false;
  form["allow_print"] = false;
  ASSERT_EQ(set_policies(ada, form), "ok:true");
  const json first = answer(ada.call("business_publish_policy"));
  ASSERT_TRUE(first["version"].is_number()) << first;
  const std::uint64_t v1 = first["version"];
  for (auto [member, approval] :
       {std::pair{&cara, &cara_approval}, std::pair{&dan, &dan_approval}}) {
    const json bound =
        answer(member->call("business_accept_binding", json{{"binding", *approval}}.dump()));
    EXPECT_EQ(bound["business"]["bound"], true) << bound;
    ASSERT_TRUE(vantrel::testing::eventually([&] { return view_of(*member)["version"] == v1; },
                                             kEnforcedWithin))
        << view_of(*member);
  }

  // Compose: a 3 MiB file and an executable are refused as they are attached, with the policy's
  // refusal about the attachment; a small document goes in, and it is all the draft holds.
  // A draft to nobody yet: saving it asks for no contact.
  const std::string draft = R"({"to":[],"subject":"Files","html":"<p>x</p>"})";
  const auto draft_id = cara.save_draft(draft);
  ASSERT_TRUE(draft_id) << cara.call("compose_save_draft", R"({"draft":)" + draft + "}");
  struct Attach {
    const char* name;
    std::size_t size;
    std::string_view head;
    bool taken;
  };
  for (const Attach& a :
       {Attach{"large.bin", 3u << 20, {}, false}, Attach{"setup.exe", 4096, "MZ\x90", false},
        Attach{"notes.txt", 100'000, {}, true}}) {
    SCOPED_TRACE(a.name);
    const std::string reply = cara.attach(*draft_id, file_of(a.name, a.size, 'a', a.head), a.name,
                                          "application/octet-stream");
    if (a.taken) {
      EXPECT_TRUE(reply.starts_with("ok:")) << reply;
    } else {
      EXPECT_TRUE(reply.starts_with("error:")) << reply;
      EXPECT_NE(reply.find(kPolicyRefusal), std::string::npos) << reply;
      EXPECT_NE(reply.find(R"("part":"attachment")"), std::string::npos) << reply;
    }
  }
  const json loaded = answer(cara.call("compose_load_draft", json{{"id", *draft_id}}.dump()));
  ASSERT_EQ(loaded["attachments"].size(), 1u) << loaded;
  EXPECT_EQ(loaded["attachments"][0]["name"], "notes.txt");

  // Export and print are off: every export and the copy to a folder answer the refusal.
  for (const auto& [command, args] : exports()) {
    const std::string reply = cara.call(command, args);
    EXPECT_NE(reply.find(kPolicyRefusal), std::string::npos) << command << ": " << reply;
  }
  EXPECT_FALSE(std::filesystem::exists(*root_ / "copies"));

  // Dan is removed. The removal changes no keys: his device still holds the organisation.
  ASSERT_TRUE(
      ada.call("business_remove", json{{"address", "dan@acme.test"}}.dump()).starts_with("ok:"));
  EXPECT_EQ(view_of(dan)["key_epoch"], 0);

  // A rotation, proposed by Ada and approved by Ben, is published while Cara's program runs: her
  // watch picks it up from its slot without a restart. The rotation leaves the removed member
  // out, so Dan's device stays on the outgoing key.
  ASSERT_TRUE(sync(ada, ben).starts_with("ok:"));
  const json moved = rotate_keys(ada, ben);
  ASSERT_EQ(moved["business"]["rotation"]["epoch"], 1) << moved;
  const json link = answer(ada.call("business_enroll_link"));
  ASSERT_TRUE(link["link"].is_string()) << link;
  ASSERT_NO_FATAL_FAILURE(register_org(link["link"].get<std::string>(), true));
  const auto published_at = std::chrono::steady_clock::now();
  const json rotated = answer(ada.call("business_publish_rotation"));
  EXPECT_EQ(rotated["epoch"], 1) << rotated;
  EXPECT_TRUE(vantrel::testing::eventually([&] { return view_of(cara)["key_epoch"] == 1; },
                                           kEnforcedWithin))
      << view_of(cara);
  // Within one watch cycle: the held fetch is answered at the publication, not after its wait.
  EXPECT_LT(std::chrono::steady_clock::now() - published_at, std::chrono::seconds(25));

  // The next policy reaches Cara under the new key; Dan's device, with no slot in the rotation,
  // keeps the key epoch and the policy it had.
  form["max_attachment_mb"] = 2;
  ASSERT_EQ(set_policies(ada, form), "ok:true");
  const json second = answer(ada.call("business_publish_policy"));
  ASSERT_TRUE(second["version"].is_number()) << second;
  const std::uint64_t v2 = second["version"];
  EXPECT_TRUE(
      vantrel::testing::eventually([&] { return view_of(cara)["version"] == v2; }, kEnforcedWithin))
      << view_of(cara);
  const json left = view_of(dan);
  EXPECT_EQ(left["key_epoch"], 0) << left;
  EXPECT_EQ(left["version"], v1) << left;

  // A locked device sends nothing: each case is Cara's device as it comes back, and her send is
  // refused before anything is queued.
  cara.quit();
  const auto send_of = [&](CommandHostClient& member) {
    const auto id = member.save_draft(draft);
    EXPECT_TRUE(id);
    return id ? member.send_draft(*id, draft, 5) : std::string();
  };
  // Eight days on, with the policy service unable to confirm the policy (the device's requests are
  // out of the service's time window), the policy is out of date and locks sending.
  ASSERT_NO_FATAL_FAILURE(skip_without_faketime());
  {
    CommandHostClient later = program("cara");
    ASSERT_TRUE(start_later(later, "+8d"));
    ASSERT_TRUE(
        later.call("session_unlock", json{{"secret", kEnforcedSecret}}.dump()).starts_with("ok:"));
    EXPECT_EQ(view_of(later)["lock"], "out_of_date") << view_of(later);
    const std::string locked = send_of(later);
    EXPECT_NE(locked.find(R"("code":"policy_locked")"), std::string::npos) << locked;
    later.quit();
  }
  // At today's time the same device confirms its policy and sends again; then a wipe order for it
  // is approved and published: once it reaches the device, nothing is sent.
  CommandHostClient back = program("cara");
  ASSERT_TRUE(back.start());
  ASSERT_TRUE(
      back.call("session_unlock", json{{"secret", kEnforcedSecret}}.dump()).starts_with("ok:"));
  ASSERT_TRUE(vantrel::testing::eventually([&] { return view_of(back)["lock"].is_null(); },
                                           kEnforcedWithin))
      << view_of(back);
  // Unlocked, the send goes on to the draft's own checks (this draft names nobody).
  const std::string unlocked = send_of(back);
  EXPECT_NE(unlocked.find(R"("code":"no_recipients")"), std::string::npos) << unlocked;
  // Her device is listed once the receipt of its restart reached the service.
  std::string device;
  json compliance;
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] {
        compliance = answer(ada.call("business_compliance"));
        for (const json& row : compliance["devices"]) {
          if (row["user_id"] == cara_id) device = row["device_id"];
        }
        return device.size() == 32;
      },
      kEnforcedWithin))
      << compliance;
  ASSERT_EQ(ada.call("business_order_wipe", json{{"deviceId", device}}.dump()), "ok:false");
  ASSERT_NO_FATAL_FAILURE(approve_elsewhere(ada, ben));
  ASSERT_TRUE(answer(ada.call("business_publish_policy"))["version"].is_number());
  ASSERT_TRUE(vantrel::testing::eventually([&] { return view_of(back)["lock"] == "wipe"; },
                                           kEnforcedWithin))
      << view_of(back);
  // The wiped device holds no organisation; what it was sent to do is refused, without a draft
  // saved first (the store is being erased).
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return answer(back.call("business_screen"))["business"]["role"] == "none"; },
      kEnforcedWithin));
  const std::string wiped =
      back.call("compose_send", R"({"draft":)" + draft + R"(,"request":{"undoSecs":5}})");
  EXPECT_NE(wiped.find(R"("code":"policy_locked")"), std::string::npos) << wiped;

  dan.quit();
  back.quit();
  ben.quit();
  ada.quit();
}

}  // namespace
