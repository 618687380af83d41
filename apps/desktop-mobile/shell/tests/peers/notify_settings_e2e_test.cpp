// The notification choices of a whole program (vantrel-command-host against the local service
// stack): made while the account is unlocked, they are stored with the account's settings and are
// in force again once the program has restarted and the account is unlocked; while it is locked
// the program's own defaults apply.

#include <gtest/gtest.h>

#include <string>

#include "programs_suite.hpp"
#include "vantrel/testing/command_host_client.hpp"

namespace {

using vantrel::testing::CommandHostClient;

class NotifySettingsE2e : public vantrel::testing::ProgramsSuite<NotifySettingsE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-notify-settings";
};

constexpr const char* kDefaults =
    R"(ok:{"enabled":true,"showPreviews":false,"quietHours":null,"vipBreaksQuietHours":true,)"
    R"("contacts":{},"folders":{}})";
constexpr const char* kChosen =
    R"(ok:{"enabled":true,"showPreviews":true,"quietHours":{"start":1320,"end":420},)"
    R"("vipBreaksQuietHours":false,"contacts":{},"folders":{"trash":"notify"}})";

TEST_F(NotifySettingsE2e, TheChoicesComeBackWithTheAccountAfterARestart) {
  CommandHostClient ada = program("ada");
  ASSERT_TRUE(ada.start());
  const auto onboarded =
      vantrel::testing::onboard_with_password(ada, "ada", "correct horse battery");
  ASSERT_TRUE(onboarded.finish.starts_with("ok:")) << onboarded.finish;
  EXPECT_EQ(ada.call("notify_settings"), kDefaults);
  EXPECT_EQ(ada.call("set_notify_settings",
                     R"({"settings":{"enabled":true,"showPreviews":true,)"
                     R"("quietHours":{"start":1320,"end":420},"vipBreaksQuietHours":false,)"
                     R"("contacts":{},"folders":{"trash":"notify"}}})"),
            "ok:null");
  EXPECT_EQ(ada.call("notify_settings"), kChosen);
  ada.quit();

  CommandHostClient again = program("ada");
  ASSERT_TRUE(again.start());
  // Locked: nothing of the account is read, the defaults apply.
  EXPECT_EQ(again.call("notify_settings"), kDefaults);
  const std::string unlocked =
      again.call("session_unlock", R"({"secret":"correct horse battery"})");
  ASSERT_TRUE(unlocked.starts_with("ok:")) << unlocked;
  EXPECT_EQ(again.call("notify_settings"), kChosen);
  again.quit();
}

}  // namespace
