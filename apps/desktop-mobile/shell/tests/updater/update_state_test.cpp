/*
 * Checks how a release address becomes the endpoint of the update manifest, and how the updater's
 * status reaches the interface. A status given to emit_update_state is kept in UpdaterStatus and
 * sent as an update_state event. The updates_view command answers with the same JSON, built from
 * that status, the stored preferences and the install flavour. The states are registered by hand,
 * so the last test can leave them out and look at the fallbacks.
 */
#include "vantrel/shell/updater/update_state.hpp"

#include <gtest/gtest.h>

#include "shell/shell_fixture.hpp"
#include "vantrel/shell/prefs/app_prefs.hpp"
#include "vantrel/shell/shell/build_info.hpp"

namespace vantrel::shell {
namespace {

TEST(ReleaseEndpoint, HttpsOnlyAndTrailingSlashesIgnored) {
  EXPECT_EQ(release_endpoint("https://u.example//"), "https://u.example/{{target}}.json");
  EXPECT_EQ(release_endpoint("https://u.example"), "https://u.example/{{target}}.json");
  EXPECT_EQ(release_endpoint("https://u.example/releases/"),
            "https://u.example/releases/{{target}}.json");
  // Trailing slashes are dropped before the scheme is compared, which is why "https:/" is reported
  // as "https:". The comparison is case-sensitive, so an upper-case scheme is refused too.
  const struct {
    std::string_view in, error;
  } refused[] = {
      {"http://u.example", "release URL must be https: http://u.example"},
      {"HTTPS://u.example", "release URL must be https: HTTPS://u.example"},
      {"", "release URL must be https: "},
      {"https:/", "release URL must be https: https:"},
  };
  for (const auto& c : refused) EXPECT_EQ(release_endpoint(c.in).error(), c.error) << c.in;
  EXPECT_FALSE(release_endpoint("https://exa mple"));  // the parser refuses it
}

TEST(ReleaseEndpoint, InstallFlavourAndTarget) {
  // Paths under /usr/bin and /usr/lib count as installed by the package. /usr/local does not, so a
  // test for /usr alone would be too wide.
  EXPECT_EQ(linux_install_flavour("/usr/bin/quenvale"), "deb");
  EXPECT_EQ(linux_install_flavour("/usr/lib/quenvale/quenvale"), "deb");
  EXPECT_EQ(linux_install_flavour("/home/ann/Apps/quenvale"), "portable");
  EXPECT_EQ(linux_install_flavour("/usr/local/bin/quenvale"), "portable");
  // This test program runs from the build folder.
  EXPECT_EQ(update_target_text(), "linux-" + std::string(build_arch()) + "-portable");
}

TEST(UpdateState, TwoQuickStatusesGiveTwoEventsAndTheViewShowsTheNewer) {
  testing::ScratchDir dir;
  auto app = std::make_shared<testing::FakeShellApp>();
  AppPrefs prefs;
  // Set against its default of true, so that a false in the JSON proves the store was read.
  prefs.auto_update = false;
  prefs.last_update_check = 1700000000;
  app->states().add(std::make_shared<PrefsStore>(dir.path(), prefs));
  app->states().add(std::make_shared<UpdaterStatus>());
  CommandRegistry registry;
  add_update_commands(registry);

  // Before a first status is reported the view shows a failure with the code not_configured, not
  // an empty state.
  const std::string unreported = testing::invoke(registry, app, "updates_view");
  EXPECT_NE(unreported.find(R"("state":{"state":"failed","code":"not_configured"})"),
            std::string::npos)
      << unreported;

  emit_update_state(*app, ipc::update::Checking{});
  emit_update_state(*app, ipc::update::Available{"0.2.0"});
  const auto events = app->emitted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "update_state");
  EXPECT_EQ(events[1].event, "update_state");
  EXPECT_NE(events[0].json.find(R"("state":{"state":"checking"})"), std::string::npos)
      << events[0].json;
  const std::string newer = R"("state":{"state":"available","version":"0.2.0"})";
  EXPECT_NE(events[1].json.find(newer), std::string::npos) << events[1].json;
  EXPECT_NE(events[1].json.find(R"("autoUpdate":false)"), std::string::npos);
  EXPECT_NE(events[1].json.find(R"("lastChecked":1700000000)"), std::string::npos);
  EXPECT_NE(events[1].json.find(R"("install":"portable")"), std::string::npos);
  // The view must equal the newest event character for character, so an interface that opens late
  // sees what a listener saw.
  EXPECT_EQ(testing::invoke(registry, app, "updates_view"), "ok:" + events[1].json);
}

TEST(UpdateState, WithoutTheStatusStateTheStatusIsDroppedAndPrefsDefault) {
  testing::FakeShellApp app;
  // Ready is passed in, but with no UpdaterStatus to hold it the event shows the same state as a
  // status that was never reported.
  emit_update_state(app, ipc::update::Ready{"0.3.0"});
  const auto events = app.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].json.find(R"("state":{"state":"failed","code":"not_configured"})"),
            std::string::npos)
      << events[0].json;
  EXPECT_NE(events[0].json.find(R"("autoUpdate":true)"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::shell
