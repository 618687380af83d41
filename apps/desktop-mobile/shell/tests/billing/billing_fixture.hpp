/*
 * Builds the shared ground for the billing command tests: it registers the family and plan
 * commands with their locks, starts a billing double and points the program at it through the
 * environment. A test first calls install_and_unlock when it needs an account, then sends commands
 * by name with a JSON body and gets the reply back as text that starts with ok: or err:. What
 * reached the service is read afterwards from the double's recorded calls. The same double and
 * world serve the whole test, so calls and saved state add up from one command to the next.
 */
#pragma once
// The plan and family commands through the dispatcher, on an unlocked passphrase account that
// is not registered (nothing reaches a directory), with the billing double the program finds
// through VANTREL_BILLING_URL.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "../invoke_fixture.hpp"
#include "../onboarding/onboarding_fixture.hpp"
#include "vantrel/api/account/account_jobs.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/shell/billing/family_commands.hpp"
#include "vantrel/shell/billing/plan_commands.hpp"
#include "vantrel/shell/startup/program.hpp"
#include "vantrel/testing/billing_double.hpp"

namespace vantrel::shell::testing {

class BillingCommandsTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kPass = "billing commands pass";

  void SetUp() override {
    add_family_commands(world_.registry());
    add_plan_commands(world_.registry());
    world_.states().add(std::make_shared<FamilyLock>());
    world_.states().add(std::make_shared<PlanLock>());
    // The aliasing constructor with an empty owner gives a shared_ptr that points at world_'s
    // registry but owns nothing, so releasing it deletes nothing. It is valid only while world_
    // lives; states_ is declared after world_ and is therefore destroyed first.
    states_ = std::shared_ptr<const StateRegistry>(std::shared_ptr<void>{}, &world_.states());
    ::setenv("VANTREL_BILLING_URL", billing_.base_url().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VANTREL_BILLING_URL"); }

  // Returns void because gtest's ASSERT macros return from the function that holds them. A failure
  // here ends this helper, while the calling test goes on with its next line.
  void install_and_unlock() {
    auto pending = api::create_account(world_.account_dir(), "ada", "http://127.0.0.1:9");
    ASSERT_TRUE(pending);
    ASSERT_TRUE(confirm_asked_words(*pending));
    api::InstallLock lock;
    lock.method = proto::LockMethod::Password;
    lock.secret = crypto::SecretBytes(kPass.begin(), kPass.end());
    lock.minutes = 15;
    {
      // The result lives in this inner block so that the installed account is released before
      // session_unlock opens it again through the dispatcher.
      auto account = api::install_pending_account(*pending, lock);
      ASSERT_TRUE(account) << account.error().code;
    }
    const std::string unlocked =
        world_.call("session_unlock", R"({"secret":")" + std::string(kPass) + R"("})");
    ASSERT_TRUE(unlocked.find(R"("unlocked":true)") != std::string::npos) << unlocked;
  }
  std::string call(const std::string& command, const std::string& body = "{}") {
    return invoke_and_wait(world_.registry(), answers_,
                           json_invocation(answers_, command, body, states_));
  }
  // The Authorization the double saw on its last call of `path`.
  std::string last_authorization(std::string_view path) {
    // The copy gives both reverse iterators one list to belong to. An unseen path yields an empty
    // string, so two paths that were never called would compare equal.
    const auto calls = billing_.calls();
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->path == path) return it->authorization;
    return {};
  }
  std::size_t calls_of(std::string_view path) {
    std::size_t n = 0;
    for (const auto& c : billing_.calls()) n += c.path == path ? 1 : 0;
    return n;
  }

  vantrel::testing::BillingDouble billing_;
  OnboardingWorld world_{"http://127.0.0.1:9"};
  std::shared_ptr<const StateRegistry> states_;
  Answers answers_;
};

// The text of a JSON string member `key` in `reply` (no escapes inside).
inline std::string member_text(const std::string& reply, std::string_view key) {
  // For key invite the marker is "invite":" with its quotes, and the result runs from there to the
  // next quote. A missing key or a null value does not match the marker and gives an empty string.
  const std::string marker = "\"" + std::string(key) + "\":\"";
  const auto at = reply.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  return reply.substr(start, reply.find('"', start) - start);
}

}  // namespace vantrel::shell::testing
