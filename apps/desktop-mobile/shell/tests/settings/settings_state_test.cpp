// The settings state of the program: the set-up step registers it, the notification choices are
// saved to the settings in use (the running session's, else the application's, in memory), and a
// session that is installed brings its stored choices to the notifier.

#include "vantrel/shell/settings/settings_state.hpp"

#include <gtest/gtest.h>

#include "../startup/startup_world.hpp"
#include "../support/running_session.hpp"
#include "vantrel/proto/account/app_settings.hpp"
#include "vantrel/shell/vantrel/background.hpp"
#include "vantrel/shell/vantrel/notifications.hpp"

namespace vantrel::shell {
namespace {

TEST(ProgramSettings, NotificationChoicesAreSavedWhereTheyBelongAndComeBackWithTheSession) {
  testing::in_child([&] {
    testing::RunningSession running;
    ASSERT_TRUE(running.started());
    testing::StartupWorld w;
    w.fill_services();
    w.services.open_settings = open_program_settings;
    // The cell is filled before the set-up step: its own slot is dropped for this one.
    ASSERT_TRUE(w.parts.cell->set(running.slot()));
    ASSERT_TRUE(w.run());
    auto* state = w.parts.states->find<SettingsState>();
    ASSERT_NE(state, nullptr) << "the set-up step registers the settings state";
    auto& notifier = *w.parts.states->get<Vantrel>().notifier;
    EXPECT_EQ(notifier.settings(), default_notify_settings());

    auto invoke = [&](std::string body) {
      testing::Answers answers;
      Invocation inv =
          testing::json_invocation(answers, "set_notify_settings", std::move(body), w.parts.states);
      inv.set_app(w.app);
      EXPECT_TRUE(w.parts.commands->ipc_invoke_handler(std::move(inv)));
      auto got = answers.take();
      return got.size() == 1 ? testing::reply_text(got[0].reply) : "none";
    };

    // No account unlocked: the application's settings take the change, in memory.
    EXPECT_EQ(invoke(R"({"settings":{"enabled":false}})"), "ok:null");
    EXPECT_FALSE(settings_lock_read3(*state->app_level).enabled);
    EXPECT_FALSE(notifier.settings().enabled);
    EXPECT_TRUE(running.saves->empty());

    // A session whose stored settings hold quiet hours is installed: the notifier takes them.
    proto::AppSettings stored = proto::default_app_settings();
    stored.sections.notify.quiet_hours = proto::QuietHours{1320, 420};
    running.attach(stored);
    apply_session_notify_settings(*w.app);
    EXPECT_EQ(notifier.settings(), stored.sections.notify);

    // A change now goes to the session's settings and through its store.
    EXPECT_EQ(invoke(R"({"settings":{"enabled":true,"showPreviews":true}})"), "ok:null");
    ASSERT_EQ(running.saves->size(), 1u);
    EXPECT_TRUE(running.saves->back().sections.notify.show_previews);
    EXPECT_FALSE(running.saves->back().sections.notify.quiet_hours.has_value());
    EXPECT_TRUE(settings_lock_read3(*running.app()->settings).show_previews);
    // The same choice again writes nothing.
    EXPECT_EQ(invoke(R"({"settings":{"enabled":true,"showPreviews":true}})"), "ok:null");
    EXPECT_EQ(running.saves->size(), 1u);
    EXPECT_TRUE(w.log->named("notify_settings_not_saved").empty());

    // A session with the default choices leaves what the notifier holds.
    running.attach(proto::default_app_settings());
    apply_session_notify_settings(*w.app);
    EXPECT_TRUE(notifier.settings().show_previews);
  });
}

TEST(ProgramSettings, AFailedSaveChangesNothingStored) {
  auto cell = std::make_shared<SessionCell>();
  auto state = settings_state_new(cell);
  proto::NotifyPrefs quiet = default_notify_settings();
  quiet.quiet_hours = proto::QuietHours{0, 60};
  ASSERT_TRUE(save_notify_section(*state, quiet));
  EXPECT_EQ(settings_lock_read3(*state->app_level), quiet);
  // A service whose store refuses: the code of the kind, and its settings as they were.
  state->app_level->set_saver([](const proto::AppSettings&) -> api::KindResult<void> {
    return std::unexpected(proto::ErrorKind::StorageFailed);
  });
  const auto failed = save_notify_section(*state, default_notify_settings());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), proto::error_code(proto::ErrorKind::StorageFailed));
  EXPECT_EQ(settings_lock_read3(*state->app_level), quiet);
}

}  // namespace
}  // namespace vantrel::shell
