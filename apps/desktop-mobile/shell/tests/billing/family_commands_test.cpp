// The family screen and creation through the dispatcher, on an unlocked passphrase account that
// is not registered (nothing leaves the machine).

#include "vantrel/shell/billing/family_commands.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../invoke_fixture.hpp"
#include "../onboarding/onboarding_fixture.hpp"
#include "vantrel/api/account/account_jobs.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell::testing {
namespace {

constexpr std::string_view kPass = "family commands pass";

class FamilyCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add_family_commands(world_.registry());
    world_.states().add(std::make_shared<FamilyLock>());
    states_ = std::shared_ptr<const StateRegistry>(std::shared_ptr<void>{}, &world_.states());
  }
  void install_and_unlock() {
    auto pending = api::create_account(world_.account_dir(), "ada", "http://127.0.0.1:9");
    ASSERT_TRUE(pending);
    ASSERT_TRUE(confirm_asked_words(*pending));
    api::InstallLock lock;
    lock.method = proto::LockMethod::Password;
    lock.secret = crypto::SecretBytes(kPass.begin(), kPass.end());
    lock.minutes = 15;
    {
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

  OnboardingWorld world_{"http://127.0.0.1:9"};
  std::shared_ptr<const StateRegistry> states_;
  Answers answers_;
};

TEST_F(FamilyCommandsTest, CreateOnceAndTheScreenShowsTheOrganiser) {
  const std::string not_initialized = R"(err:{"code":"not_initialized")";
  EXPECT_TRUE(call("family_screen").starts_with(not_initialized));
  EXPECT_TRUE(call("family_create", R"({"domain":"smith.example"})").starts_with(not_initialized));

  install_and_unlock();
  EXPECT_EQ(call("family_screen"),
            R"(ok:{"role":"none","domain":null,"address":null,"bound":false,)"
            R"("organizer":null,"members":[],"max_users":0})");
  EXPECT_TRUE(call("family_create", R"({"domain":"not a domain"})")
                  .starts_with(R"(err:{"code":"invalid_address")"));
  const std::string created = call("family_create", R"({"domain":" Smith.Example. "})");
  ASSERT_TRUE(created.starts_with(R"(ok:{"domain":"smith.example","org_fp":")")) << created;
  EXPECT_NE(created.find(R"("txt_name":"_vantrel.smith.example.")"), std::string::npos);
  EXPECT_NE(created.find(R"("well_known_url":"https://smith.example/.well-known/vantrel")"),
            std::string::npos);
  // Saved: the screen reads it back, and a second family is refused.
  EXPECT_EQ(call("family_screen"),
            R"(ok:{"role":"organizer","domain":"smith.example","address":null,"bound":false,)"
            R"("organizer":null,"members":[],"max_users":6})");
  EXPECT_TRUE(call("family_create", R"({"domain":"other.example"})")
                  .starts_with(R"(err:{"code":"already_initialized")"));
}

}  // namespace
}  // namespace vantrel::shell::testing
