/*
 * Invokes the mobile commands through the command registry on a fake window host and compares the
 * reply text, which is "ok:" or "err:" followed by JSON. The fixture gives the app and each
 * invocation the same state registry, so what mobile_open queues on the app is what a command
 * later reads. The host's main window records its calls, which is how the tests see the capture
 * protection applied. The session is shared by the suite and starts out detached; a test sets the
 * policy and attaches it as needed, and TearDown undoes both.
 */
#include "vantrel/shell/mobile/mobile.hpp"

#include <gtest/gtest.h>

#include "../support/fake_window_host.hpp"
#include "../support/running_session.hpp"
#include "invoke_fixture.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/shell/session_glue/session_glue.hpp"
#include "vantrel/shell/startup/program.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::shell {
namespace {

const std::string kInvalidSetting =
    R"(err:{"code":"invalid_setting","message":"That setting is not one of the available choices."})";

// The commands run by a host with a main window, over a session the test attaches or not.
class MobileCommands : public testing::RunningSessionSuite<MobileCommands> {
 protected:
  void SetUp() override {
    RunningSessionSuite::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // fixture would go on with a session that may not exist.
    if (HasFatalFailure()) return;
    add_mobile_commands(registry_);
    add_session_glue_commands(registry_);
    states_->add(std::make_shared<Slot>(Slot{cell_}));
    states_->add(mobile_);
    host::HostAppSettings settings;
    settings.states = states_;
    app_ = std::make_shared<host::HostApp>(host_, settings);
    WindowSettings main;
    main.label = "main";
    host_.create_window(main);
  }
  void TearDown() override {
    // The session outlives the single test, so an attachment or a policy left behind would change
    // the answers of the next one.
    running_->detach();
    set_policy_protection(false);
  }

  std::string call(std::string command, std::string body = "{}") {
    testing::Answers answers;
    Invocation inv = testing::json_invocation(answers, command, std::move(body), states_);
    inv.set_app(app_);
    EXPECT_TRUE(registry_.ipc_invoke_handler(std::move(inv))) << command;
    // Some commands answer from a task on the runtime, so the reply may come after the handler has
    // returned.
    EXPECT_TRUE(vantrel::testing::eventually([&] { return answers.size() == 1; })) << command;
    auto got = answers.take();
    // The fallback text equals no expected reply, so a missing or doubled answer fails the
    // caller's comparison instead of indexing an empty list.
    return got.size() == 1 ? testing::reply_text(got[0].reply) : "answers";
  }
  // Replaces the whole policy document, not just the one field, under the mutex that guards it.
  static void set_policy_protection(bool on) {
    auto& org = *running_->session().org_state;
    std::lock_guard lock(org.policy_mutex);
    proto::PolicyDocument doc;
    doc.security.block_screenshots = on;
    org.document = doc;
  }
  std::vector<std::string> protection_calls() {
    std::vector<std::string> out;
    for (const auto& c : host_.fake("main")->calls()) {
      // The name has 22 characters and one separator follows it, so position 23 starts the
      // argument, "true" or "false".
      if (c.rfind("set_capture_protection", 0) == 0) out.push_back(c.substr(23));
    }
    return out;
  }

  // The asynchronous rows' tasks run here.
  rt::Runtime runtime_{rt::workers(1)};
  // Makes the runtime current on the test's thread. Declared after runtime_, it is destroyed
  // first, while the runtime still exists.
  rt::Handle::EnterGuard entered_{runtime_.handle().enter()};
  CommandRegistry registry_;
  // The host keeps a pointer to registry_, which is therefore declared before it and destroyed
  // after it.
  testing::FakeWindowHost host_{host::BridgeConfig{nullptr, &registry_, nullptr, nullptr}};
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  std::shared_ptr<Mobile> mobile_ = std::make_shared<Mobile>();
  std::shared_ptr<host::HostApp> app_;
};

TEST_F(MobileCommands, PendingActionsAreTakenOnce) {
  mobile_open(*app_, "d-1");
  mobile_open(*app_, "d-2");
  EXPECT_EQ(call("mobile_pending"),
            R"(ok:[{"kind":"compose","draftId":"d-1"},{"kind":"compose","draftId":"d-2"}])");
  EXPECT_EQ(call("mobile_pending"), "ok:[]");
}

TEST_F(MobileCommands, ScreenProtectionFollowsThePolicyAndKeepsItAfterTheSession) {
  EXPECT_EQ(call("screen_protection"), R"(ok:{"supported":false,"enabled":false,"forced":false})");
  set_policy_protection(true);
  running_->attach();
  EXPECT_EQ(call("screen_protection"), R"(ok:{"supported":false,"enabled":false,"forced":true})");
  // Detaching leaves the commands no session to ask, so "forced" must come from the value seen
  // while one was attached; the first answer's false would drop the protection.
  running_->detach();
  EXPECT_EQ(call("screen_protection"), R"(ok:{"supported":false,"enabled":false,"forced":true})");
}

TEST_F(MobileCommands, TheDesktopAnswersOfThePlatformCommands) {
  // The argument is read first: its failure, not the platform's answer.
  EXPECT_EQ(call("set_screen_protection").rfind("err:\"invalid args `enabled`", 0), 0u);
  // Searching backwards from position 0 is a prefix test, so the wording after the argument's name
  // is left open.
  EXPECT_EQ(call("set_stay_reachable").rfind("err:\"invalid args `enabled`", 0), 0u);
  EXPECT_EQ(call("set_screen_protection", R"({"enabled":true})"), kInvalidSetting);
  EXPECT_EQ(call("set_stay_reachable", R"({"enabled":true})"), kInvalidSetting);
  EXPECT_EQ(call("open_battery_settings"), kInvalidSetting);
  EXPECT_EQ(
      call("background_view"),
      R"(ok:{"supported":false,"pushAvailable":false,"stayReachable":false,"batteryUnrestricted":false,"notificationsAllowed":false})");
}

TEST_F(MobileCommands, TheShieldEndsAfterAsManyOffsAsOns) {
  // The sums below assume a start at zero; a count left over from elsewhere would shift every
  // later step.
  ASSERT_EQ(phrase_shield_count(), 0u);
  // The count goes 1, 2, 1. It stays above zero and each command applies the protection again,
  // hence three "true" calls.
  for (const char* body : {R"({"on":true})", R"({"on":true})", R"({"on":false})"}) {
    EXPECT_EQ(call("recovery_phrase_shield", body), "ok:null");
  }
  EXPECT_EQ(protection_calls(), (std::vector<std::string>{"true", "true", "true"}));
  EXPECT_EQ(call("recovery_phrase_shield", R"({"on":false})"), "ok:null");
  EXPECT_EQ(protection_calls().back(), "false");
  // One off too many: the count stays at 0 and does not wrap to a huge unsigned value.
  EXPECT_EQ(call("recovery_phrase_shield", R"({"on":false})"), "ok:null");
  EXPECT_EQ(phrase_shield_count(), 0u);
  // With the session's policy asking for protection, the last off keeps it.
  set_policy_protection(true);
  running_->attach();
  EXPECT_EQ(call("recovery_phrase_shield", R"({"on":true})"), "ok:null");
  EXPECT_EQ(call("recovery_phrase_shield", R"({"on":false})"), "ok:null");
  EXPECT_EQ(protection_calls().back(), "true");
  EXPECT_EQ(phrase_shield_count(), 0u);
}

TEST_F(MobileCommands, ActivityAndPresenceWithAndWithoutASession) {
  EXPECT_EQ(call("session_activity"), "ok:null");
  EXPECT_EQ(call("contacts_presence"), R"(ok:{"sharing":false,"contacts":[]})");
  running_->attach();
  {
    // Zeroed so that a later value above 0 shows that the command recorded activity. The block
    // releases the lock before the command updates the same field.
    std::lock_guard lock(running_->app()->activity_mutex);
    running_->app()->activity.last_activity_ms = 0;
  }
  EXPECT_EQ(call("session_activity"), "ok:null");
  {
    std::lock_guard lock(running_->app()->activity_mutex);
    EXPECT_GT(running_->app()->activity.last_activity_ms, 0u);
  }
  EXPECT_EQ(call("contacts_presence").rfind(R"(ok:{"sharing":)", 0), 0u);
}

}  // namespace
}  // namespace vantrel::shell
