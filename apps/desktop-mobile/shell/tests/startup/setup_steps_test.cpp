/*
 * Runs the shell's start-up in a StartupWorld and checks what it leaves behind: the numbered steps
 * logged, the trace of service calls, the error of a failed step, the windows, the tray and the
 * registered states. A test builds its world inside in_child, adjusts services, preferences or the
 * environment, and then calls run, which has to come after those changes for them to count. The
 * lock and session tests put the program's own functions into the services and then send an event,
 * a command or a session through the started world.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "../invoke_fixture.hpp"
#include "../support/running_session.hpp"
#include "startup_world.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/compose_window/compose_windows.hpp"
#include "vantrel/shell/mobile/mobile.hpp"
#include "vantrel/shell/prefs/app_prefs.hpp"
#include "vantrel/shell/session/events.hpp"
#include "vantrel/shell/startup/program_services.hpp"
#include "vantrel/shell/vantrel/background.hpp"
#include "vantrel/testing/update_double.hpp"

namespace vantrel::shell {
namespace {

using testing::EnvVar;
using testing::StartupWorld;

// Both ends are included, so numbers(1, 3) gives "1", "2", "3", and a start above the end gives an
// empty list. The values are text because the logged steps are compared as text.
std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST(StartupSteps, EveryStepRunsInOrderWithTheServicesOfItsAreas) {
  testing::in_child([&] {
    StartupWorld w;
    w.fill_services();
    ASSERT_TRUE(w.run());
    // The whole list is compared, so a step that is added, dropped or moved has to be changed here
    // and in the other tests that expect 21.
    EXPECT_EQ(w.steps(), numbers(1, 21));
    EXPECT_TRUE(w.steps("setup_step_skipped").empty());
    // A link of the first start is handled after the listener and before "main" is shown.
    const std::vector<std::string> expected = {"register:vantrel",
                                               "listen",
                                               "startup_links",
                                               "handle_link:vantrel://contact/x:hidden",
                                               "actions",
                                               "tray",
                                               "thread:notifications",
                                               "session_slot",
                                               "onboarding",
                                               "settings",
                                               "thread:backup-scheduler",
                                               "thread:offsite-archive",
                                               "compose_on_lock",
                                               "thread:attachment-sweep"};
    // Only some steps call a traced service, which is why 21 steps leave 14 entries. A new service
    // call in the start-up needs its entry at the right place in this list.
    EXPECT_EQ(w.trace(), expected);
    EXPECT_TRUE(w.main_shown());
    // As the first call recorded on the window, removing the decorations comes before anything
    // else done to it, showing included.
    const auto calls = w.host->fake("main")->calls();
    EXPECT_EQ(calls.front(), "set_decorated:false");
    // The tray: four entries in order, the menu not on a left click, the status line set.
    ASSERT_TRUE(w.tray_spec);
    std::vector<std::string> ids;
    for (const auto& item : w.tray_spec->items) ids.push_back(item.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"status", "open", "lock", "quit"}));
    // The status entry only displays text, so it cannot be chosen.
    EXPECT_FALSE(w.tray_spec->items[0].enabled);
    EXPECT_FALSE(w.tray_spec->menu_on_left_click);
    EXPECT_EQ(w.status_text, "Connecting");
    // The slot is in the shared cell with delivery while locked on (never chosen before).
    auto slot = w.parts.states->get<Slot>().slot();
    ASSERT_TRUE(slot);
    EXPECT_TRUE(slot->deliver_while_locked.load());
    EXPECT_EQ(slot->account_dir, w.data_dir() / "account");
  });
}

TEST(StartupSteps, ADeploymentFailureRunsNothingElse) {
  testing::in_child([&] {
    StartupWorld w;
    w.fill_services();
    const std::string missing = (w.data_dir() / "missing.toml").string();
    // The variable names a file that was never written, so loading the deployment fails in the
    // first step.
    EnvVar file("VANTREL_DEPLOYMENT", missing.c_str());
    auto r = w.run();
    ASSERT_FALSE(r);
    const auto* d = std::get_if<DeploymentStartupError>(&r.error());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->path, missing);
    EXPECT_EQ(startup_outcome_name(r.error()), "deployment_unreadable");
    // The failing step is itself in the list, so a step is logged when it begins and not when it
    // succeeds.
    EXPECT_EQ(w.steps(), numbers(1, 1));
    EXPECT_TRUE(w.trace().empty());
    EXPECT_FALSE(w.main_shown());
  });
}

TEST(StartupSteps, TheUpdaterThreadStartsOnlyWithAnUpdateSourceNotSwitchedOff) {
  // The thread needs a source and a mode other than "off". A mode of "automatic" without a source
  // still counts as having none and is logged as off, while a source with mode "off" gives neither
  // the thread nor the log entry.
  const struct {
    std::string updates;  // the deployment's [updates] table, none: no such table
    bool thread;
    bool logged_off;
  } cases[] = {
      {"", false, true},
      {"mode = \"automatic\"\n", false, true},
      {"url = \"https://127.0.0.1:9/releases\"\npubkey = \"KEY\"\n", true, false},
      {"url = \"https://127.0.0.1:9/releases\"\npubkey = \"KEY\"\nmode = \"off\"\n", false, false},
  };
  for (const auto& c : cases) {
    // Every row gets its own child, so the deployment variable and the started world of one row
    // cannot reach the next.
    testing::in_child([&] {
      StartupWorld w;
      w.fill_services();
      std::string updates = c.updates;
      // The search is case-sensitive, so it passes over the name "pubkey" and finds the
      // placeholder value. Rows without a key must skip the replacement, since replacing at npos
      // throws.
      if (const auto at = updates.find("KEY"); at != std::string::npos)
        updates.replace(at, 3, vantrel::testing::MinisignKey().public_key_base64());
      const auto file = w.data_dir().parent_path().parent_path() / "deployment.toml";
      // The updates table has to come last: in TOML the keys after a header belong to that table,
      // so endpoint keys placed below it would become update settings. An empty row writes no
      // header at all.
      testing::write_file(file,
                          "version = 1\nname = \"test\"\nmode = \"sovereign\"\n"
                          "insecure_local_transport = true\n[endpoints]\n"
                          "directory = \"http://127.0.0.1:9\"\n"
                          "presence = \"ws://127.0.0.1:9/v1/presence\"\n"
                          "relays = [\"http://127.0.0.1:9\"]\n" +
                              (updates.empty() ? "" : "[updates]\n" + updates));
      EnvVar deployment("VANTREL_DEPLOYMENT", file.c_str());
      ASSERT_TRUE(w.run()) << c.updates;
      const auto trace = w.trace();
      EXPECT_EQ(std::count(trace.begin(), trace.end(), "thread:updater"), c.thread ? 1 : 0)
          << c.updates;
      const auto off = w.log->named("updater_off");
      EXPECT_EQ(off.size(), c.logged_off ? 1u : 0u) << c.updates;
      // An updater that is not started still counts as a step that ran, not as a skipped one.
      EXPECT_TRUE(w.steps("setup_step_skipped").empty()) << c.updates;
    });
  }
}

TEST(StartupSteps, FailuresOfTheLaterStepsTable) {
  testing::in_child([&] {
    struct Case {
      const char* what;
      std::function<void(StartupWorld&)> arrange;
      std::string outcome;  // empty: the set-up succeeds
      // The last step logged, which for a failure is the failing step itself.
      std::string last_step;
    };
    // A failed link registration is only logged and the start goes on to step 21; the other rows
    // end it. The outcome follows the area of the step and not the kind of failure: a thread that
    // cannot start gives "tray_setup_failed" at step 14 but "settings_setup_failed" at steps 18
    // and 19.
    const std::vector<Case> cases = {
        {"deep link registration",
         [](StartupWorld& w) {
           w.services.register_url_scheme = [](std::string_view) {
             return std::expected<void, std::string>(std::unexpect, "access denied");
           };
         },
         "", "21"},
        {"notifications thread", [](StartupWorld& w) { w.failing_thread = "notifications"; },
         "tray_setup_failed", "14"},
        {"settings", [](StartupWorld& w) { w.settings_error = "store_failed"; },
         "settings_setup_failed", "17"},
        {"backup scheduler", [](StartupWorld& w) { w.failing_thread = "backup-scheduler"; },
         "settings_setup_failed", "18"},
        {"offsite archive", [](StartupWorld& w) { w.failing_thread = "offsite-archive"; },
         "settings_setup_failed", "19"},
    };
    for (const Case& c : cases) {
      // The rows share one child, and a failing ASSERT returns from the lambda, so the rows after
      // it do not run. The trace names the row that stopped.
      SCOPED_TRACE(c.what);
      StartupWorld w;
      w.fill_services();
      // Arranged after the services are filled, so that the row's own entry is the one in place
      // when run begins.
      c.arrange(w);
      auto r = w.run();
      if (c.outcome.empty()) {
        EXPECT_TRUE(r);
        ASSERT_EQ(w.log->named("deep_link_register_failed").size(), 1u);
        EXPECT_EQ(w.log->named("deep_link_register_failed")[0].fields[0].second, "access denied");
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(startup_outcome_name(r.error()), c.outcome);
      }
      EXPECT_EQ(w.steps().back(), c.last_step);
    }
  });
}

TEST(StartupSteps, EmptyEntriesAreSkippedAndTheProgramStillStarts) {
  testing::in_child([&] {
    StartupWorld w;
    // Nothing is filled in here, so the steps that depend on a service find an empty entry.
    ASSERT_TRUE(w.run());
    EXPECT_EQ(w.steps(), numbers(1, 21));
    // The twelve skipped steps are also in the full list of 21 above: a skip is logged in addition
    // to the step, not in its place.
    EXPECT_EQ(w.steps("setup_step_skipped"),
              (std::vector<std::string>{"2", "3", "4", "10", "11", "15", "16", "17", "18", "19",
                                        "20", "21"}));
    EXPECT_TRUE(w.main_shown());
    // Both states are registered even though many steps were skipped, so code that looks them up
    // later still finds them.
    EXPECT_NE(w.parts.states->find<PrefsStore>(), nullptr);
    EXPECT_NE(w.parts.states->find<Vantrel>(), nullptr);
  });
}

TEST(StartupSteps, HiddenStartTable) {
  testing::in_child([&] {
    struct Case {
      std::vector<std::string> args;
      bool start_minimized;
      bool tray;
      bool shown;
    };
    // The window stays hidden only when the flag, the preference and a working tray come together,
    // as in the first row; the second lacks the preference and the third the tray. The flag must
    // match exactly, so "--HIDDEN" and "--hidden=1" show the window.
    const std::vector<Case> cases = {
        {{"vantrel", "--hidden"}, true, true, false},  {{"vantrel", "--hidden"}, false, true, true},
        {{"vantrel", "--hidden"}, true, false, true},  {{"vantrel", "--HIDDEN"}, true, true, true},
        {{"vantrel", "--hidden=1"}, true, true, true}, {{"vantrel"}, true, true, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args.back() + (c.start_minimized ? " minimized" : "") +
                   (c.tray ? " tray" : ""));
      StartupWorld w;
      w.fill_services();
      if (!c.tray) w.tray_error = "no status notifier watcher";
      AppPrefs prefs;
      prefs.start_minimized = c.start_minimized;
      // A true result means the save failed. The preferences must be on disk before run, which
      // reads them from the data directory.
      ASSERT_FALSE(save_app_prefs(prefs, w.data_dir()));
      ASSERT_TRUE(w.run(c.args));
      EXPECT_EQ(w.main_shown(), c.shown);
      EXPECT_EQ(w.log->named("started_hidden").size(), c.shown ? 0u : 1u);
      EXPECT_EQ(w.log->named("tray_unavailable").size(), c.tray ? 0u : 1u);
    }
  });
}

TEST(StartupSteps, TheTrayMenuOpensAndLocks) {
  testing::in_child([&] {
    StartupWorld w;
    w.fill_services();
    int locks = 0;
    w.services.lock_session = [&](host::HostApp&) { ++locks; };
    // No preferences were saved, yet the flag alone hides the window, so start_minimized is on by
    // default.
    ASSERT_TRUE(w.run({"vantrel", "--hidden"}));
    ASSERT_FALSE(w.main_shown());
    w.tray_spec->on_menu("lock");
    EXPECT_EQ(locks, 1);
    // An entry the menu does not know must not fall through to opening the window.
    w.tray_spec->on_menu("unknown");
    EXPECT_FALSE(w.main_shown());
    w.tray_spec->on_menu("open");
    EXPECT_TRUE(w.main_shown());
  });
}

TEST(StartupSteps, ALockClosesEveryComposeWindowAfterTheWindowsAreTold) {
  testing::in_child([&] {
    StartupWorld w;
    w.fill_services();
    // The same listeners object goes to the services and to the sink below. With two separate
    // objects the event would reach no one who closes the windows.
    auto listeners = std::make_shared<SessionLockListeners>();
    use_program_lock_and_sweep(w.services, listeners, "");
    auto& compose = w.parts.states->get<ComposeWindows>();
    std::vector<std::string> labels;
    for (int i = 0; i < 2; ++i) {
      // Reserving makes the state hold a label, and the window created under that label is the one
      // a lock has to close.
      auto r = compose.reserve(std::nullopt);
      ASSERT_TRUE(std::holds_alternative<ComposeWindows::New>(r));
      labels.push_back(std::get<ComposeWindows::New>(r).label);
      WindowSettings settings;
      settings.label = labels.back();
      ASSERT_NE(w.host->create_window(settings), nullptr);
    }
    // A window the state does not hold stays.
    WindowSettings other;
    other.label = "compose-99";
    ASSERT_NE(w.host->create_window(other), nullptr);
    ASSERT_TRUE(w.run());

    std::vector<std::string> told;
    // The sink passes each event on to the inner function and, for "session_locked", calls the
    // listeners afterwards.
    EventSink sink = lock_listening_sink(
        [&](std::string_view event, std::string) {
          told.emplace_back(event);
          // The windows are told before any compose window goes.
          EXPECT_NE(w.host->find(labels[0]), nullptr);
        },
        listeners);
    // Another event is passed on but must close nothing; pending work is run first so that a
    // wrongly queued close would show up.
    sink("mail_changed", "{}");
    w.host->run_pending();
    EXPECT_NE(w.host->find(labels[0]), nullptr);
    sink("session_locked", R"("idle")");
    w.host->run_pending();
    EXPECT_EQ(told, (std::vector<std::string>{"mail_changed", "session_locked"}));
    for (const auto& label : labels) EXPECT_EQ(w.host->find(label), nullptr) << label;
    EXPECT_NE(w.host->find("compose-99"), nullptr);
    EXPECT_NE(w.host->find("main"), nullptr);
    // The state must forget the labels too, or it would go on holding windows that are gone.
    EXPECT_TRUE(compose.labels().empty());
  });
}

// "Lock now" from the page closes the compose windows too, as a lock through the tray or the idle
// check does (those through the "session_locked" listeners).
TEST(StartupSteps, TheLockCommandClosesEveryComposeWindow) {
  testing::in_child([&] {
    StartupWorld w;
    w.fill_services();
    rt::Runtime runtime(rt::workers(1));
    std::optional<rt::TaskHandle<void>> auto_lock;
    auto listeners = std::make_shared<SessionLockListeners>();
    use_program_lock_and_sweep(w.services, listeners, "");
    // The program's own slot replaces the double and gets the same listeners as the lock service.
    // It fills auto_lock through the reference, so both the optional and the runtime must exist
    // before run.
    w.services.make_session_slot = [&](host::HostApp& app, const std::filesystem::path& dir) {
      return make_program_session_slot(app, dir, {}, runtime.handle(), auto_lock, nullptr,
                                       listeners);
    };
    w.services.register_onboarding = register_program_onboarding;
    ASSERT_TRUE(w.run());
    auto& compose = w.parts.states->get<ComposeWindows>();
    // Reserved after the start, unlike in the test before, so the lock has to look up the windows
    // held at that moment.
    auto r = compose.reserve(std::nullopt);
    ASSERT_TRUE(std::holds_alternative<ComposeWindows::New>(r));
    WindowSettings settings;
    settings.label = std::get<ComposeWindows::New>(r).label;
    ASSERT_NE(w.host->create_window(settings), nullptr);

    testing::Answers answers;
    auto inv = testing::json_invocation(answers, "session_lock", "{}", w.parts.states);
    inv.set_app(w.app);
    // The coroutine reaches its captures through the lambda object, so start has to live until
    // block_on returns.
    auto start = [&]() -> rt::awaitable<void> {
      EXPECT_TRUE(w.parts.commands->ipc_invoke_handler(std::move(inv)));
      co_return;
    };
    rt::block_on(runtime.handle(), start());
    // The handler returning true only means that it took the command; the answer may come later
    // from the runtime, so it is waited for.
    ASSERT_TRUE(vantrel::testing::eventually([&] { return answers.size() == 1; }));
    const std::string reply = testing::reply_text(answers.take()[0].reply);
    EXPECT_TRUE(reply.starts_with("ok:")) << reply;
    w.host->run_pending();
    EXPECT_EQ(w.host->find(settings.label), nullptr);
    EXPECT_NE(w.host->find("main"), nullptr);
    EXPECT_TRUE(compose.labels().empty());
    // Stops the task, if one was started, while the runtime it belongs to still exists.
    if (auto_lock) auto_lock->abort();
  });
}

TEST(StartupSteps, TheStatesAreRegisteredInTheirOrder) {
  testing::in_child([&] {
    StartupWorld w;
    const auto names = short_state_names(*w.parts.states);
    ASSERT_FALSE(names.empty());
    // Every state registered before the set-up step is in the table, in the table's order.
    std::size_t at = 0;
    for (std::string_view name : names) {
      // The search begins just after the previous match, so an unknown name and one out of order
      // both end at end(). After a match at position 3 the next search starts at 4, and a state
      // standing at 2 is no longer found. Table entries may be passed over.
      auto it = std::find(kManagedStateOrder.begin() + static_cast<std::ptrdiff_t>(at),
                          kManagedStateOrder.end(), name);
      ASSERT_NE(it, kManagedStateOrder.end()) << name << " is out of order or not in the table";
      at = static_cast<std::size_t>(it - kManagedStateOrder.begin()) + 1;
    }
    ASSERT_TRUE(w.run());
    const auto after = short_state_names(*w.parts.states);
    // States are listed in the order of registration, so dropping as many names as there were
    // before run leaves those the start added.
    const std::vector<std::string_view> added(
        after.begin() + static_cast<std::ptrdiff_t>(names.size()), after.end());
    EXPECT_EQ(added, (std::vector<std::string_view>{"PrefsStore", "UpdaterStatus", "Vantrel"}));
  });
}

// The program's session slot tells the mobile companion's state when a session is installed:
// the unlock state is recorded and the screen policy read.
TEST(StartupSteps, AnInstalledSessionReachesTheMobileState) {
  testing::in_child([&] {
    StartupWorld w;
    w.fill_services();
    rt::Runtime runtime(rt::workers(1));
    std::optional<rt::TaskHandle<void>> auto_lock;
    std::shared_ptr<api::SessionSlot> slot;
    w.services.make_session_slot = [&](host::HostApp& app, const std::filesystem::path& dir) {
      // The slot is also kept in the test's own variable, so that a session can be installed in it
      // after the start.
      slot = make_program_session_slot(app, dir, {}, runtime.handle(), auto_lock, nullptr, nullptr);
      return slot;
    };
    ASSERT_TRUE(w.run());
    ASSERT_NE(slot, nullptr);
    auto& mobile = w.parts.states->get<Mobile>();
    // Before any session the state is unknown, which is kept apart from being locked.
    EXPECT_FALSE(mobile.unlocked_known);

    testing::RunningSession running;
    ASSERT_TRUE(running.started());
    {
      // The block ends the lock before install_session is called, so that call does not run with
      // the mutex held by this thread.
      std::unique_lock lock(slot->current_mutex);
      slot->current = running.app();
    }
    ASSERT_TRUE(install_session(*slot, running.app()));
    {
      std::lock_guard lock(mobile.lock_mutex);
      EXPECT_TRUE(mobile.unlocked_known);
      // Compared with a filled optional, so an empty value fails as well as false.
      EXPECT_EQ(mobile.unlocked, std::optional<bool>(true));
    }
    {
      // The slot was declared before the running session and outlives it, so its reference is
      // dropped here first.
      std::unique_lock lock(slot->current_mutex);
      slot->current.reset();
    }
    if (auto_lock) auto_lock->abort();
  });
}

}  // namespace
}  // namespace vantrel::shell
