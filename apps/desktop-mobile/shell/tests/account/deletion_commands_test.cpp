// The deletion screen's commands through the dispatcher, on an unlocked passphrase account that
// is not registered (its directory is never reached).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "../invoke_fixture.hpp"
#include "../onboarding/onboarding_fixture.hpp"
#include "../shell/shell_fixture.hpp"
#include "vantrel/api/account/account_jobs.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/shell/account/deletion_commands.hpp"
#include "vantrel/testing/file_faults.hpp"

namespace vantrel::shell::testing {
namespace {

constexpr std::string_view kPass = "deletion commands pass";
constexpr std::string_view kDeletedJson = R"({"kind":"deleted"})";

// Every test gets a fresh world, answer store and fake application. Tests that need a session call
// install_and_unlock first; the others run without one.
class DeletionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add_deletion_commands(world_.registry());
    // An aliasing pointer with no owner: it refers to the registry inside world_ without ever
    // deleting it. world_ is declared first and so is destroyed last.
    states_ = std::shared_ptr<const StateRegistry>(std::shared_ptr<void>{}, &world_.states());
  }
  // Creates the account, confirms the asked words, installs it under the passphrase and unlocks it
  // through the real command. Its fatal checks leave only this function, so the calling test
  // carries on after a failure here.
  void install_and_unlock() {
    auto pending = api::create_account(world_.account_dir(), "ada", "http://127.0.0.1:9");
    ASSERT_TRUE(pending);
    ASSERT_TRUE(confirm_asked_words(*pending));
    api::InstallLock lock;
    lock.method = proto::LockMethod::Password;
    lock.secret = crypto::SecretBytes(kPass.begin(), kPass.end());
    lock.minutes = 15;
    {
      // The installed account object is gone at the end of this block, before session_unlock runs,
      // so the session under test comes from the command.
      auto account = api::install_pending_account(*pending, lock);
      ASSERT_TRUE(account) << account.error().code;
    }
    const std::string unlocked =
        world_.call("session_unlock", R"({"secret":")" + std::string(kPass) + R"("})");
    ASSERT_TRUE(unlocked.find(R"("unlocked":true)") != std::string::npos) << unlocked;
  }
  // The command with the application as its "app" input.
  std::string call(const std::string& command, const std::string& body = "{}") {
    auto inv = json_invocation(answers_, command, body, states_);
    inv.set_app(app_);
    return invoke_and_wait(world_.registry(), answers_, std::move(inv));
  }
  // Both values are pasted into the JSON without escaping, so they must not contain quotes or
  // backslashes.
  std::string remove(std::string_view typed, std::string_view secret = kPass) {
    return call("account_delete", R"({"secret":")" + std::string(secret) + R"(","typedHandle":")" +
                                      std::string(typed) + R"("})");
  }
  // Counts exact matches of event and payload; a session_locked event with another payload does
  // not count as a deletion.
  std::size_t deleted_events() const {
    std::size_t n = 0;
    for (const auto& e : app_->emitted()) {
      if (e.event == "session_locked" && e.json == kDeletedJson) ++n;
    }
    return n;
  }
  std::string handle() {
    const std::string preview = call("account_deletion_preview");
    // Skips the three characters of "ok:" to reach the JSON, so the preview must have succeeded.
    return OnboardingWorld::text_of(preview.substr(3), "handle");
  }

  OnboardingWorld world_{"http://127.0.0.1:9"};
  std::shared_ptr<const StateRegistry> states_;
  Answers answers_;
  std::shared_ptr<FakeShellApp> app_ = std::make_shared<FakeShellApp>();
};

// The commands must answer with an error instead of failing on the absent session, both in the
// world's first state and after slot_not_set_up, and must emit no deletion event.
TEST_F(DeletionCommandsTest, WithoutASessionEveryCommandIsNotInitialized) {
  for (const std::string command :
       {"account_deletion_preview", "backend_status", "account_start_fresh"}) {
    EXPECT_TRUE(call(command).starts_with(R"(err:{"code":"not_initialized")")) << command;
  }
  EXPECT_TRUE(remove("ada").starts_with(R"(err:{"code":"not_initialized")"));
  world_.slot_not_set_up();
  EXPECT_TRUE(call("account_deletion_preview").starts_with(R"(err:{"code":"not_initialized")"));
  EXPECT_EQ(deleted_events(), 0u);
}

// The order matters: the refusals run first because the final deletion ends the session and
// removes the directory that they need.
TEST_F(DeletionCommandsTest, PreviewStatusRefusalsThenTheDeletion) {
  install_and_unlock();
  const std::string user_id = handle();
  ASSERT_FALSE(user_id.empty());
  EXPECT_EQ(call("account_deletion_preview"),
            "ok:{\"handle\":\"" + user_id +
                "\",\"registered\":false,\"otherDevices\":0,\"paidPlan\":false,"
                "\"familyOrganizer\":false,\"seat\":false,\"blocked\":null}");
  // A client that verifies nothing has nothing to compare: same; start afresh is refused.
  EXPECT_EQ(call("backend_status"), R"(ok:"same")");
  EXPECT_TRUE(call("account_start_fresh").starts_with(R"(err:{"code":"verification_failed")"));
  // Refusals change nothing and tell the interface nothing.
  EXPECT_TRUE(remove(user_id + "x").starts_with(R"(err:{"code":"confirmation_mismatch")"));
  // An "@" with no handle after it must not pass as a confirmation.
  EXPECT_TRUE(remove("@").starts_with(R"(err:{"code":"confirmation_mismatch")"));
  EXPECT_TRUE(remove(user_id, "wrong").starts_with(R"(err:{"code":"unlock_failed")"));
  EXPECT_EQ(deleted_events(), 0u);
  // The session is still there after three refusals.
  EXPECT_NE(world_.slot().current, nullptr);

  // The confirmation ignores surrounding blanks, a leading "@" and letter case: for a handle "ab",
  // the text " @AB " is accepted.
  std::string typed = " @" + user_id + " ";
  for (auto& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The zeros go with an account that the preview reports as unregistered and without other
  // devices.
  EXPECT_EQ(remove(typed),
            R"(ok:{"deletedAt":0,"handleFreeAt":0,"cancelInStore":false,"devicesNotified":0})");
  EXPECT_EQ(deleted_events(), 1u);
  EXPECT_EQ(world_.slot().current, nullptr);
  EXPECT_FALSE(std::filesystem::exists(world_.account_dir()));
}

// The erase fails after the session was stopped: the error is the answer and the interface
// still hears that the session is over; the account directory stays.
TEST_F(DeletionCommandsTest, AnEraseFailureStillTellsTheInterface) {
  install_and_unlock();
  const std::string user_id = handle();
  namespace fs = std::filesystem;
  const fs::path key_file = world_.account_dir() / "master.key";
  // Blocks the erase by protecting one file in the account directory. Where the file system does
  // not support that, the test is skipped, as the deletion would then succeed.
  if (!::vantrel::testing::set_file_unwritable(key_file, true))
    GTEST_SKIP() << "master.key cannot be made unwritable on this file system";
  const std::string answer = remove(user_id);
  // Write access comes back before the answer is examined, so the file does not stay protected
  // whatever those checks find.
  ASSERT_TRUE(::vantrel::testing::set_file_unwritable(key_file, false));
  EXPECT_TRUE(answer.starts_with(R"(err:{"code":"storage_failed")")) << answer;
  EXPECT_EQ(deleted_events(), 1u);
  // The session is not restored after the failed erase: the key file remains on disk, but the slot
  // is empty.
  EXPECT_EQ(world_.slot().current, nullptr);
  EXPECT_TRUE(fs::exists(world_.account_dir() / "master.key"));
}

}  // namespace
}  // namespace vantrel::shell::testing
