// An installation killed (SIGKILL by its PID) in the account host after master.key was written:
// the onboarding that follows on the same directory goes through to a registered account.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "onboarding_fixture.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/directory_double.hpp"

namespace vantrel::shell::testing {
namespace {

using namespace std::chrono_literals;

// Checks that an installation cut off midway doesn't block the next one. A separate host process,
// driven by one text line per request, is made to stop at a named point in its installation and is
// then killed, which leaves real half-written files in the world's account folder. The world then
// runs an ordinary onboarding over that folder. The host has to be dead before that starts, so
// that just one process works on the files.
class OnboardingCrashE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = onboarding_directory();
    world_ = std::make_unique<OnboardingWorld>(directory_->base_url());
  }
  void TearDown() override {
    // Comes first so that no host is left using the folder when the world goes. It also covers a
    // test that returned early from a failed ASSERT with the host still paused.
    host_.kill();
    world_.reset();
    directory_.reset();
  }
  std::string ask(const std::string& line) {
    EXPECT_TRUE(host_.write_line(line));
    auto reply = host_.read_line(30s);
    // A missing reply becomes a text that matches no expected answer, so the comparing ASSERT
    // fails and shows it.
    return reply ? *reply : "(no answer)";
  }

  std::unique_ptr<vantrel::testing::DirectoryDouble> directory_;
  std::unique_ptr<OnboardingWorld> world_;
  vantrel::testing::ChildProcess host_;
};

TEST_F(OnboardingCrashE2e, FinishKilledAfterTheInstallLetsTheNextOnboardingThrough) {
#ifndef VANTREL_ACCOUNT_HOST
  GTEST_SKIP() << "vantrel-account-host is not part of this build";
#else
  const std::filesystem::path dir = world_->account_dir();
  ASSERT_TRUE(host_.start({vantrel::testing::beside_test(VANTREL_ACCOUNT_HOST)}));
  // Set before the create, because the host has to know where to stop when the installation gets
  // there.
  ASSERT_EQ(ask("pause master_key_written"), "ok");
  ASSERT_EQ(ask("create " + dir.string() + " carol first-secret"), "paused master_key_written");
  ASSERT_TRUE(std::filesystem::exists(dir / "master.key"));
  // The key and the marker together are the state under test: the key alone would look like an
  // account, and the marker tells that its installation never ended.
  ASSERT_TRUE(std::filesystem::exists(dir / api::kInstallingMarker));
  host_.kill();
  ASSERT_FALSE(host_.running());

  // The half-made account is no account: a full onboarding follows on the same directory.
  const std::string user_id = world_->begin_confirmed("alice");
  ASSERT_FALSE(user_id.empty());
  const std::string setup = world_->call(
      "onboarding_finish",
      R"({"method":"password","secret":"correct horse battery","autoLockMinutes":15})");
  // The account is alice's with the new user id, so nothing of carol's half-made one was taken
  // over.
  EXPECT_EQ(setup, R"(ok:{"userId":")" + user_id +
                       R"(","keyProtection":"passphrase","autoLockMinutes":15,"registered":true})");
  EXPECT_TRUE(directory_->account(user_id).has_value());
  // A marker left behind would make the finished account look like another interrupted
  // installation.
  EXPECT_FALSE(std::filesystem::exists(dir / api::kInstallingMarker));
  EXPECT_TRUE(
      world_->call("session_status").starts_with(R"(ok:{"accountExists":true,"unlocked":true,)"));
#endif
}

}  // namespace
}  // namespace vantrel::shell::testing
