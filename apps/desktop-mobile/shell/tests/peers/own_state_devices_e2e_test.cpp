// The account's own state across two of its devices, each a whole program: an account onboarded
// in one vantrel-command-host and joined by a second, against the local service stack on
// 127.0.0.1. What the user changes on one device (a draft, a contact group, a setting, the
// appearance, the display name, discovery, a pinned saved search, a signature and its choices, the
// personal contact code's reset)
// reaches the other over the devices' QUIC sync and is adopted there; a device killed with SIGKILL
// and restarted from its folder ends the next pass with the same drafts as the other.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>

#include "programs_suite.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/testing/command_host_client.hpp"
#include "vantrel/testing/eventually.hpp"

// A named namespace: the suite's files are compiled together.
namespace own_state_e2e {

using namespace std::chrono_literals;
using vantrel::testing::CommandHostClient;

constexpr const char* kSecret = "correct horse battery";
constexpr const char* kJoinArgs =
    R"({"method":"password","secret":"twelve chars","autoLockMinutes":15})";
constexpr auto kSyncLimit = std::chrono::seconds(60);

class OwnStateDevicesE2e : public vantrel::testing::ProgramsSuite<OwnStateDevicesE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-own-state-e2e";

 protected:
  // `a` onboarded as `handle` and `n` joined to the same account through a pairing code.
  static bool two_devices(CommandHostClient& a, CommandHostClient& n, const std::string& handle) {
    return vantrel::testing::join_two_devices(a, n, handle, kSecret, kJoinArgs);
  }
  static std::string strip_ok(const std::string& reply) {
    return reply.starts_with("ok:") ? reply.substr(3) : std::string("!");
  }
  static bool lists(CommandHostClient& host, const std::string& command, const std::string& part) {
    return host.call(command).find(part) != std::string::npos;
  }
  // Whether `host`'s reply to `command` comes to hold `part` (or, with `present` false, to lack
  // it) within the sync limit.
  static bool comes_to(CommandHostClient& host, const std::string& command, const std::string& part,
                       bool present = true) {
    return vantrel::testing::eventually([&] { return lists(host, command, part) == present; },
                                        kSyncLimit);
  }
};

TEST_F(OwnStateDevicesE2e,
       DraftsGroupsSettingsAndTheProfileChangedOnOneDeviceAreAdoptedOnTheOther) {
  CommandHostClient a = program("adopt-a");
  CommandHostClient n = program("adopt-n");
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(n.start());
  ASSERT_TRUE(two_devices(a, n, "hana"));

  // A draft saved on the first device is listed on the second.
  const auto draft_id = a.save_draft(R"({"to":[],"subject":"Plans for May","html":"<p>x</p>"})");
  ASSERT_TRUE(draft_id);
  EXPECT_TRUE(comes_to(n, "compose_drafts", R"("subject":"Plans for May")"))
      << n.call("compose_drafts");

  // A contact group likewise.
  const std::string group = a.call("compose_save_group", R"({"name":"Climbing","members":[]})");
  ASSERT_TRUE(group.starts_with("ok:")) << group;
  EXPECT_TRUE(comes_to(n, "compose_groups", R"("name":"Climbing")")) << n.call("compose_groups");

  // A setting: the legal region chosen on the first device.
  ASSERT_FALSE(lists(n, "legal_info", R"("DE")")) << n.call("legal_info");
  const std::string region = a.call("legal_set_region", R"({"code":"DE"})");
  ASSERT_TRUE(region.starts_with("ok:")) << region;
  EXPECT_TRUE(comes_to(n, "legal_info", R"("DE")")) << n.call("legal_info");

  // The appearance chosen on the first device (the default is dark).
  ASSERT_FALSE(lists(n, "settings_appearance", R"("kind":"light")"))
      << n.call("settings_appearance");
  const std::string appearance = a.call(
      "settings_set_appearance", R"({"appearance":{"mode":{"kind":"light"},"custom":null}})");
  ASSERT_TRUE(appearance.starts_with("ok:")) << appearance;
  EXPECT_TRUE(comes_to(n, "settings_appearance", R"("kind":"light")"))
      << n.call("settings_appearance");

  // The display name given on the first device.
  const std::string named = a.call("profile_set_name", R"({"name":"  Hana Ito "})");
  ASSERT_TRUE(named.starts_with("ok:")) << named;
  EXPECT_TRUE(comes_to(n, "profile_get", R"("displayName":"Hana Ito")")) << n.call("profile_get");

  // The discovery section, and a saved search pinned on the first device.
  const std::string found_by =
      a.call("settings_set_discovery",
             R"({"discovery":{"qrCode":true,"inviteLinks":false,"introductions":true,)"
             R"("publicProfile":false,"profileName":"Hana I.","profileOrg":""}})");
  ASSERT_TRUE(found_by.starts_with("ok:")) << found_by;
  EXPECT_TRUE(comes_to(n, "settings_discovery", R"("inviteLinks":false)"))
      << n.call("settings_discovery");
  const std::string saved =
      a.call("search_save", R"({"name":"Weekly","request":{"query":"report"}})");
  ASSERT_TRUE(saved.starts_with(R"(ok:{"id":1,)")) << saved;
  ASSERT_EQ(a.call("search_pin", R"({"id":1,"pinned":true})"), "ok:null");
  EXPECT_TRUE(comes_to(n, "search_pinned", "ok:[1]")) << n.call("search_pinned");
  EXPECT_TRUE(lists(n, "search_saved", R"("name":"Weekly")")) << n.call("search_saved");

  // A signature saved and chosen for new messages and forwards: the second device's setup comes
  // to the same view.
  const std::string signed_up =
      a.call("signature_save", R"({"input":{"name":"Work","html":"<p>Hana, Quill</p>"}})");
  ASSERT_TRUE(signed_up.starts_with("ok:")) << signed_up;
  auto setup = vantrel::ipc::parse_payload(strip_ok(signed_up));
  ASSERT_TRUE(setup);
  const std::string me(setup->root().find("defaults").element(0).find("identity").as_string());
  const std::string chosen = a.call("signature_set_defaults",
                                    R"({"identity":")" + me + R"(","defaults":{"identity":")" + me +
                                        R"(","newMessage":"Work","reply":null,"forward":"Work"}})");
  ASSERT_TRUE(chosen.starts_with("ok:")) << chosen;
  EXPECT_TRUE(
      vantrel::testing::eventually([&] { return n.call("signature_setup") == chosen; }, kSyncLimit))
      << n.call("signature_setup") << "\n"
      << chosen;

  // The personal contact code reset on the first device: the second comes to show the same new
  // code, its link and number.
  const std::string before_reset = n.call("personal_code");
  ASSERT_TRUE(before_reset.starts_with("ok:")) << before_reset;
  const std::string reset = a.call("personal_code_reset");
  ASSERT_TRUE(reset.starts_with("ok:")) << reset;
  auto code = vantrel::ipc::parse_payload(strip_ok(reset));
  ASSERT_TRUE(code);
  const std::string url(code->root().find("url").as_string());
  const std::string generation =
      R"("generation":)" + std::to_string(code->root().find("generation").as_uint());
  EXPECT_EQ(before_reset.find(url), std::string::npos) << before_reset;
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] {
        const std::string shown = n.call("personal_code");
        return shown.find(url) != std::string::npos && shown.find(generation) != std::string::npos;
      },
      kSyncLimit))
      << n.call("personal_code") << "\n"
      << reset;

  // The draft deleted on the second device leaves the first.
  const std::string deleted = n.call("compose_delete_draft", R"({"id":")" + *draft_id + R"("})");
  ASSERT_TRUE(deleted.starts_with("ok:")) << deleted;
  EXPECT_TRUE(comes_to(a, "compose_drafts", R"("subject":"Plans for May")", false))
      << a.call("compose_drafts");
  a.quit();
  n.quit();
}

// The compose frame's mailbox changes reach the other device: a draft's mail item is listed in
// the drafts folder there, and once discarded it leaves the folder and stays gone after a later
// change.
TEST_F(OwnStateDevicesE2e, TheComposersMailboxChangesReachTheOtherDeviceAndARemovalStays) {
  CommandHostClient a = program("compose-a");
  CommandHostClient n = program("compose-n");
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(n.start());
  ASSERT_TRUE(two_devices(a, n, "jana"));
  const auto drafts_folder = [](CommandHostClient& host) {
    return host.call("mail_list", R"({"folder":"drafts","offset":0,"limit":50})");
  };
  const auto folder_holds = [&](CommandHostClient& host, int count) {
    const std::string total = R"("total":)" + std::to_string(count) + ",";
    return vantrel::testing::eventually(
        [&] { return drafts_folder(host).find(total) != std::string::npos; }, kSyncLimit);
  };
  const auto draft_id =
      a.save_draft(R"({"to":[],"subject":"Ferry times","html":"<p>The 7:40 boat.</p>"})");
  ASSERT_TRUE(draft_id);
  EXPECT_TRUE(folder_holds(n, 1)) << drafts_folder(n);

  const std::string deleted = a.call("compose_delete_draft", R"({"id":")" + *draft_id + R"("})");
  ASSERT_TRUE(deleted.starts_with("ok:")) << deleted;
  EXPECT_TRUE(folder_holds(n, 0)) << drafts_folder(n);
  // A later change on the other device brings nothing back.
  ASSERT_TRUE(n.save_draft(R"({"to":[],"subject":"Marker","html":"<p>m</p>"})"));
  EXPECT_TRUE(folder_holds(a, 1)) << drafts_folder(a);
  EXPECT_TRUE(comes_to(a, "compose_drafts", R"("subject":"Marker")")) << a.call("compose_drafts");
  EXPECT_FALSE(lists(a, "compose_drafts", R"("subject":"Ferry times")"));
  EXPECT_NE(drafts_folder(n).find(R"("total":1,)"), std::string::npos) << drafts_folder(n);
  a.quit();
  n.quit();
}

// The second device killed inside a draft's store job (after the job started, before the draft
// row is written and merged) and restarted from its folder: the next pass leaves both devices
// with the same drafts, each once.
TEST_F(OwnStateDevicesE2e, ADeviceKilledInADraftsStoreJobEndsTheNextPassWithTheSameDrafts) {
  CommandHostClient a = program("kill-a");
  CommandHostClient n = program("kill-n");
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(vantrel::testing::start_paused(n, "persist"));
  ASSERT_TRUE(two_devices(a, n, "ines"));
  ASSERT_TRUE(a.save_draft(R"({"to":[],"subject":"Kept one","html":"<p>1</p>"})"));
  ASSERT_TRUE(a.save_draft(R"({"to":[],"subject":"Kept two","html":"<p>2</p>"})"));
  ASSERT_TRUE(comes_to(n, "compose_drafts", R"("subject":"Kept two")"));
  ASSERT_TRUE(comes_to(n, "compose_drafts", R"("subject":"Kept one")"));

  const pid_t second = n.pid();
  auto saving = std::async(std::launch::async, [&n] {
    return n.call("compose_save_draft",
                  R"({"draft":{"to":[],"subject":"In flight","html":"<p>3</p>"}})");
  });
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return std::filesystem::exists(*root_ / "kill-n" / "paused-persist"); }, kSyncLimit));
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  const std::string unanswered = saving.get();
  EXPECT_FALSE(unanswered.starts_with("ok:")) << unanswered;
  n.crash();
  std::filesystem::remove(*root_ / "kill-n" / "paused-persist");

  CommandHostClient back = program("kill-n");
  ASSERT_TRUE(back.start());
  const std::string unlocked = back.call("session_unlock", R"({"secret":"twelve chars"})");
  ASSERT_TRUE(unlocked.starts_with("ok:")) << unlocked;
  // One more change on the first device: the restarted one takes it in with its next pass.
  ASSERT_TRUE(a.save_draft(R"({"to":[],"subject":"After the restart","html":"<p>4</p>"})"));
  EXPECT_TRUE(comes_to(back, "compose_drafts", R"("subject":"After the restart")"))
      << back.call("compose_drafts");
  const auto subjects = [](CommandHostClient& host) {
    std::multiset<std::string> out;
    auto v = vantrel::ipc::parse_payload(strip_ok(host.call("compose_drafts")));
    if (!v) return out;
    for (std::uint32_t i = 0; i < v->root().size(); ++i)
      out.emplace(v->root().element(i).find("subject").as_string());
    return out;
  };
  EXPECT_TRUE(
      vantrel::testing::eventually([&] { return subjects(a) == subjects(back); }, kSyncLimit));
  const auto listed = subjects(back);
  for (const char* kept : {"Kept one", "Kept two", "After the restart"}) {
    EXPECT_EQ(listed.count(kept), 1u) << kept;
  }
  EXPECT_LE(listed.count("In flight"), 1u);
  a.quit();
  back.quit();
}

}  // namespace own_state_e2e
