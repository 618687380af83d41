// Deleting an account through the commands of whole programs (vantrel-command-host) against the
// local service stack on 127.0.0.1: the account's second device hears of it over the own-device
// sync and locks as deleted; a second device that is not running counts as not notified; and a
// program killed (SIGKILL) after the directory accepted the deletion, before it erased anything,
// finishes the deletion when it is repeated after the restart.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "programs_suite.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/testing/command_host_client.hpp"
#include "vantrel/testing/eventually.hpp"

// Named: the test files of this folder are compiled together.
namespace account_deletion_e2e {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::CommandHostClient;

constexpr const char* kSecret = "correct horse battery";
constexpr const char* kJoinArgs =
    R"({"method":"password","secret":"twelve chars","autoLockMinutes":15})";

std::string delete_args(const std::string& typed) {
  std::string args = R"({"secret":)";
  vantrel::ipc::append_json_string(args, kSecret);
  args.append(R"(,"typedHandle":)");
  vantrel::ipc::append_json_string(args, typed);
  args.push_back('}');
  return args;
}

class AccountDeletionE2e : public vantrel::testing::ProgramsSuite<AccountDeletionE2e> {
 public:
  static constexpr const char* kScratchPrefix = "vantrel-deletion-e2e";

 protected:
  // Two sessions of one new account `handle` that reach each other: A1 onboarded, A2 joined.
  static std::string two_devices(CommandHostClient& a1, CommandHostClient& a2,
                                 const std::string& handle) {
    if (!a1.start() || !a2.start()) return {};
    std::string user_id = vantrel::testing::onboarded_user(a1, handle, kSecret);
    if (user_id.empty() || !join(a1, a2) || !synced(a1)) return {};
    return user_id;
  }
  // `second` (a fresh installation) joins the account unlocked in `first`.
  static bool join(CommandHostClient& first, CommandHostClient& second) {
    auto begun = vantrel::testing::ok_reply_json(second.call("onboarding_join_begin", kJoinArgs));
    if (!begun) return false;
    std::string args = R"({"code":)";
    vantrel::ipc::append_json_string(
        args, std::string(begun->root().find("code").find("text").as_string()));
    args += "}";
    auto waited =
        std::async(std::launch::async, [&second] { return second.call("onboarding_join_wait"); });
    const std::string added = first.call("devices_add", args);
    const std::string joined = waited.get();
    EXPECT_TRUE(added.starts_with("ok:")) << added;
    EXPECT_TRUE(joined.starts_with("ok:")) << joined;
    return added.starts_with("ok:") && joined.starts_with("ok:");
  }
  // The sessions of `host`'s account reach each other: it has synced with its other device.
  static bool synced(CommandHostClient& host) {
    return vantrel::testing::eventually(
        [&] {
          const std::string status = host.call("devices_sync_status");
          return status.starts_with("ok:[{") &&
                 status.find(R"("last_synced":null)") == std::string::npos;
        },
        std::chrono::seconds(30));
  }
  static std::uint64_t notified(const std::string& reply) {
    auto v = vantrel::testing::ok_reply_json(reply);
    return v ? v->root().find("devicesNotified").as_uint() : ~std::uint64_t{0};
  }
  static bool in_directory(const std::string& user_id) {
    return services_->directory().account(user_id).has_value();
  }
};

TEST_F(AccountDeletionE2e, TheOtherDeviceIsNotifiedAndLocksAsDeleted) {
  CommandHostClient a1 = program("notify-a1");
  CommandHostClient a2 = program("notify-a2");
  const std::string user_id = two_devices(a1, a2, "hana");
  ASSERT_FALSE(user_id.empty());
  auto preview = vantrel::testing::ok_reply_json(a1.call("account_deletion_preview"));
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->root().find("otherDevices").as_uint(), 1u);

  const auto started = std::chrono::steady_clock::now();
  const std::string deleted = a1.call("account_delete", delete_args(" @" + user_id + " "));
  ASSERT_TRUE(deleted.starts_with("ok:")) << deleted;
  EXPECT_LE(std::chrono::steady_clock::now() - started, 40s);
  EXPECT_EQ(notified(deleted), 1u) << deleted;
  EXPECT_TRUE(a1.saw_event("session_locked", R"("kind":"deleted")", 1s));
  EXPECT_FALSE(in_directory(user_id));
  EXPECT_EQ(a1.call("onboarding_status"),
            R"(ok:{"accountExists":false,"hardwareAvailable":false,"unlocked":false})");

  // A2 holds the deletion mark and locks at its next periodic check (every 5 s).
  EXPECT_TRUE(a2.saw_event("session_locked", R"("kind":"deleted")", 30s));
  const std::string status = a2.call("onboarding_status");
  EXPECT_NE(status.find(R"("unlocked":false)"), std::string::npos) << status;
  a1.quit();
  a2.quit();
}

TEST_F(AccountDeletionE2e, AStoppedDeviceCountsAsNotNotified) {
  CommandHostClient a1 = program("stopped-a1");
  CommandHostClient a2 = program("stopped-a2");
  const std::string user_id = two_devices(a1, a2, "ines");
  ASSERT_FALSE(user_id.empty());
  a2.quit();

  const auto started = std::chrono::steady_clock::now();
  const std::string deleted = a1.call("account_delete", delete_args(user_id));
  ASSERT_TRUE(deleted.starts_with("ok:")) << deleted;
  EXPECT_LE(std::chrono::steady_clock::now() - started, 40s);
  EXPECT_EQ(notified(deleted), 0u) << deleted;
  EXPECT_FALSE(in_directory(user_id));
  a1.quit();
}

TEST_F(AccountDeletionE2e, AProgramKilledAfterTheDirectoryAcceptedFinishesTheDeletion) {
  CommandHostClient a1 = program("kill-a1");
  ASSERT_TRUE(vantrel::testing::start_paused(a1, "delete_accepted"));
  const std::string user_id = vantrel::testing::onboarded_user(a1, "jona", kSecret);
  ASSERT_FALSE(user_id.empty());
  const pid_t deleting = a1.pid();
  auto pending = std::async(std::launch::async,
                            [&] { return a1.call("account_delete", delete_args(user_id)); });
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] { return std::filesystem::exists(*root_ / "kill-a1" / "paused-delete_accepted"); },
      std::chrono::seconds(60)));
  ASSERT_EQ(::kill(deleting, SIGKILL), 0);
  const std::string unanswered = pending.get();
  EXPECT_FALSE(unanswered.starts_with("ok:") || unanswered.starts_with("error:")) << unanswered;
  a1.crash();
  EXPECT_FALSE(in_directory(user_id));

  // Restarted, the account is still here. The backend is the same, so start afresh is refused;
  // the repeated deletion finds the account's tombstone and erases the local account. (The
  // session's own tombstone check may lock it as deleted first: then it is unlocked again.)
  CommandHostClient back = program("kill-a1");
  ASSERT_TRUE(back.start());
  EXPECT_EQ(back.call("onboarding_status"),
            R"(ok:{"accountExists":true,"hardwareAvailable":false,"unlocked":false})");
  std::string fresh;
  std::string repeated;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string unlocked =
        back.call("session_unlock", std::string(R"({"secret":")") + kSecret + "\"}");
    ASSERT_TRUE(unlocked.starts_with("ok:")) << unlocked;
    EXPECT_EQ(back.call("backend_status"), R"(ok:"same")");
    fresh = back.call("account_start_fresh");
    repeated = back.call("account_delete", delete_args(user_id));
    if (!vantrel::testing::is_error_reply(fresh, "not_initialized") &&
        !vantrel::testing::is_error_reply(repeated, "not_initialized"))
      break;
  }
  EXPECT_TRUE(vantrel::testing::is_error_reply(fresh, "verification_failed")) << fresh;
  ASSERT_TRUE(repeated.starts_with("ok:")) << repeated;
  auto answer = vantrel::testing::ok_reply_json(repeated);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->root().find("deletedAt").as_uint(), 0u);
  EXPECT_EQ(answer->root().find("handleFreeAt").as_uint(), 0u);
  EXPECT_TRUE(back.saw_event("session_locked", R"("kind":"deleted")", 1s));
  EXPECT_EQ(back.call("onboarding_status"),
            R"(ok:{"accountExists":false,"hardwareAvailable":false,"unlocked":false})");
  back.quit();
}

}  // namespace
}  // namespace account_deletion_e2e
