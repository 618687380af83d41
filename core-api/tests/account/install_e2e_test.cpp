// Installations killed part-way (kill -9 by PID) in vantrel-account-host, and the unlock guard
// written by a process killed in the middle of its writes.

#include <gtest/gtest.h>

#include <fstream>

#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/install_restore.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/api/account/unlock_guard.hpp"
#include "vantrel/testing/account_fixture.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/child_process.hpp"

namespace vantrel::api {
namespace {

using namespace std::chrono_literals;
using proto::ErrorKind;

class AccountInstallE2e : public testing::AccountFixture {
 protected:
  // The host started; a command sent and its answer read.
  void start_host() {
    ASSERT_TRUE(host_.start({vantrel::testing::beside_test(VANTREL_ACCOUNT_HOST)}));
  }
  std::string ask(const std::string& line) {
    EXPECT_TRUE(host_.write_line(line));
    auto reply = host_.read_line(30s);
    return reply ? *reply : "(no answer)";
  }
  // The host paused after master.key was written by `command`, then killed with SIGKILL.
  void kill_after_master_key(const std::string& command) {
    start_host();
    ASSERT_EQ(ask("pause master_key_written"), "ok");
    ASSERT_EQ(ask(command), "paused master_key_written");
    ASSERT_TRUE(std::filesystem::exists(dir() / "master.key"));
    ASSERT_TRUE(std::filesystem::exists(dir() / kInstallingMarker));
    host_.kill();
    ASSERT_FALSE(host_.running());
  }
  // A new account installs over what the killed installation left, and opens with its secret.
  void new_account_takes_over() {
    auto pending = confirmed_pending("acct", "dave", "after the crash");
    auto account = install_new_account(pending);
    ASSERT_TRUE(account) << proto::error_code(account.error());
    EXPECT_EQ(account->user_address.handle, "dave");
  }

  testing::ChildProcess host_;
};

TEST_F(AccountInstallE2e, KilledNewInstallationIsTakenOverAndUnlocks) {
  kill_after_master_key("create " + dir().string() + " carol first-secret");
  new_account_takes_over();
  auto opened = unlock_with_secret(
      dir(), proto::ByteView(reinterpret_cast<const std::uint8_t*>("after the crash"), 15));
  ASSERT_TRUE(opened) << proto::error_code(opened.error());
  EXPECT_EQ(opened->user_address.handle, "dave");
}

TEST_F(AccountInstallE2e, KilledRestoreAndJoinAreTakenOver) {
  auto phrase_source = create_account(dir("phrase"), "alice", "https://dir.example");
  ASSERT_TRUE(phrase_source);
  const std::string phrase(text_field_view(*phrase_source));
  const std::string commands[] = {
      "restore " + dir().string() + " restore-secret " + phrase,
      "join " + dir().string() + " erin join-secret",
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.substr(0, 8));
    kill_after_master_key(command);
    // The onboarding that comes next: the join and restore checks accept the directory too.
    EXPECT_TRUE(check_join_target(dir()));
    EXPECT_FALSE(std::filesystem::exists(dir()));
  }
  kill_after_master_key("join " + dir().string() + " erin join-secret");
  new_account_takes_over();
}

TEST_F(AccountInstallE2e, FinishedInstallationStaysInstalled) {
  start_host();
  const auto reply = ask("create " + dir().string() + " frank whole-secret");
  ASSERT_EQ(reply.rfind("ok frank.", 0), 0u) << reply;
  EXPECT_FALSE(std::filesystem::exists(dir() / kInstallingMarker));
  host_.kill();
  auto again = create_account(dir(), "frank", "https://dir.example");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrorKind::AlreadyInitialized);
  auto join = check_join_target(dir());
  ASSERT_FALSE(join);
  EXPECT_EQ(join.error(), ErrorKind::AlreadyInitialized);
}

TEST_F(AccountInstallE2e, GuardWriterKilledMidLoopLeavesAWrittenRecord) {
  std::filesystem::create_directories(dir());
  for (int round = 0; round < 3; ++round) {
    start_host();
    ASSERT_EQ(ask("guard-loop " + dir().string()), "ok");
    host_.kill();
    std::ifstream in(dir() / kUnlockGuardFile, std::ios::binary);
    const proto::Bytes bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    auto guard = proto::decode_unlock_guard(bytes);
    ASSERT_TRUE(guard) << "the file holds " << bytes.size() << " bytes that do not read";
    EXPECT_EQ(guard->wipe_after, 10);
  }
}

}  // namespace
}  // namespace vantrel::api
