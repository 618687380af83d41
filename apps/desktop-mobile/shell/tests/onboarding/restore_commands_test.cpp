// Restoring an account from its phrase through the restore commands, against the directory
// double holding the account as another device registered it.

#include "vantrel/shell/onboarding/restore_commands.hpp"

#include <gtest/gtest.h>

#include "onboarding_fixture.hpp"
#include "vantrel/api/account/registration.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/store/backup.hpp"

namespace vantrel::shell {
namespace {

using testing::OnboardingWorld;

using testing::err_reply;

// Each test gets its own directory double and its own onboarding world, so accounts and pending
// restores don't carry over from one test to the next. The restoring device is the world itself,
// and the other devices are accounts made in sibling folders under its root.
class RestoreCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = testing::onboarding_directory();
    // The directory comes first because the world takes its URL when it is built.
    world_ = std::make_unique<OnboardingWorld>(directory_->base_url());
    // The world registers neither the Restoring state nor the restore commands, so both are added
    // here before any test sends a command.
    world_->states().add(std::make_shared<Restoring>());
    add_restore_commands(world_->registry());
  }
  // The world's destructor still locks the session on its runtime, so it goes while the directory
  // double is alive to answer.
  void TearDown() override {
    world_.reset();
    directory_.reset();
  }
  // An account registered from another folder; its phrase and user id.
  std::pair<std::string, std::string> registered_elsewhere(const std::string& handle) {
    // The folder, "other-alice" for alice, lies beside the world's account folder, so this
    // device's files don't make the world look as if it already had an account. It is deleted
    // together with the world's root.
    auto pending =
        api::create_account(world_->root() / ("other-" + handle), handle, directory_->base_url());
    EXPECT_TRUE(pending);
    // Copied into a string, since the view belongs to the pending account and the phrase is
    // returned after that is gone.
    const std::string phrase(api::text_field_view(*pending));
    EXPECT_TRUE(testing::confirm_asked_words(*pending));
    api::set_pending_passphrase(*pending, std::string_view("the other device secret"));
    auto account = api::install_new_account(*pending);
    EXPECT_TRUE(account);
    // Registration is a coroutine and runs on the world's runtime. It leaves the directory with a
    // device list at version 1, the starting point for the version checks in the tests.
    EXPECT_TRUE(rt::block_on(world_->handle(), api::register_account_once(*account, "")));
    return {phrase, account->user_id};
  }
  // The values are pasted into the JSON without escaping, so neither may hold a quote or a
  // backslash. The whole answer comes back, "ok:" or "err:" included.
  std::string begin(const std::string& user, const std::string& phrase) {
    return world_->call("onboarding_restore_begin",
                        R"({"user":")" + user + R"(","phrase":")" + phrase + R"("})");
  }

  std::unique_ptr<vantrel::testing::DirectoryDouble> directory_;
  std::unique_ptr<OnboardingWorld> world_;
};

TEST_F(RestoreCommandsTest, ThePhraseFindsTheAccountAndTheFinishUnlocksIt) {
  const auto [phrase, user_id] = registered_elsewhere("alice");
  // Bob is created but not registered. Only a well-formed user id belonging to a different phrase
  // is needed.
  const auto other = api::create_account(world_->root() / "bob", "bob", directory_->base_url());
  ASSERT_TRUE(other);
  auto bob = api::check_restore_identity(api::text_field_view(*other), "bob");
  ASSERT_TRUE(bob);
  const std::string bob_id = proto::fmt_user_address(api::restore_user_address(*bob));

  // Cancelling when no restore has begun is not an error.
  EXPECT_EQ(world_->call("onboarding_restore_cancel"), "ok:null");
  EXPECT_EQ(begin("alice", phrase), "ok:\"" + user_id + "\"");
  // The user id works as well as the handle, and blanks around it are ignored.
  EXPECT_EQ(begin(" " + user_id + " ", phrase), "ok:\"" + user_id + "\"");
  EXPECT_TRUE(begin(bob_id, phrase).starts_with(err_reply("phrase_mismatch")));
  // Cutting at the last space leaves the phrase one word short.
  EXPECT_TRUE(
      begin("alice", phrase.substr(0, phrase.rfind(' '))).starts_with(err_reply("invalid_phrase")));

  // The two refused begins did not take away the restore begun before them, so this finish still
  // completes alice's.
  const std::string finished = world_->call(
      "onboarding_restore_finish",
      R"({"backup":null,"method":"password","secret":"correct horse battery","autoLockMinutes":15})");
  // devicesRemoved is 1 for the device that registered the account elsewhere. The remaining values
  // are those of a restore without a backup.
  EXPECT_EQ(finished, R"(ok:{"userId":")" + user_id +
                          R"(","keyProtection":"passphrase","autoLockMinutes":15,)"
                          R"("devicesRemoved":1,"backupRestored":false,"unsentMessages":0,)"
                          R"("billingRestored":false,"organizationAdmin":false})");
  // No unlock command was sent: finishing a restore leaves the session already unlocked.
  EXPECT_EQ(world_->call("session_status"),
            R"(ok:{"accountExists":true,"unlocked":true,"keyProtection":"passphrase",)"
            R"("attemptsLeft":null,"deliveringWhileLocked":false})");
  const auto held = directory_->account(user_id);
  ASSERT_TRUE(held);
  // Registration wrote version 1 and the restore published version 2, in which the new device
  // replaces the old one, so the count stays at one.
  EXPECT_EQ(held->device_list.version, 2u);
  EXPECT_EQ(held->device_list.devices.size(), 1u);
}

TEST_F(RestoreCommandsTest, AFailedFinishConsumesThePendingRestore) {
  const auto [phrase, user_id] = registered_elsewhere("carol");
  ASSERT_TRUE(begin("carol", phrase).starts_with("ok:"));
  EXPECT_TRUE(
      world_
          ->call("onboarding_restore_finish",
                 R"({"backup":null,"method":"password","secret":"short","autoLockMinutes":15})")
          .starts_with(err_reply("weak_secret")));
  // The same request with an acceptable secret now answers not_found, because the weak secret used
  // up the pending restore. The person has to begin again.
  EXPECT_TRUE(
      world_
          ->call(
              "onboarding_restore_finish",
              R"({"backup":null,"method":"password","secret":"correct horse battery","autoLockMinutes":15})")
          .starts_with(err_reply("not_found")));
  ASSERT_TRUE(begin("carol", phrase).starts_with("ok:"));
  // The code is not_found again but for another reason: a restore is pending this time, and the
  // backup path leads to no file.
  EXPECT_TRUE(
      world_
          ->call(
              "onboarding_restore_finish",
              R"({"backup":"  /no/such/backup  ","method":"password","secret":"correct horse battery","autoLockMinutes":15})")
          .starts_with(err_reply("not_found")));
  // Neither failure may leave a master key behind, or the folder would look like an installed
  // account.
  EXPECT_FALSE(std::filesystem::exists(world_->account_dir() / "master.key"));
}

TEST_F(RestoreCommandsTest, ABackupFileOfAnotherAccountIsRefusedAndLeavesNoAccount) {
  const auto [phrase, user_id] = registered_elsewhere("erin");
  // A second account's whole store, written to a backup file under that account's own key.
  auto other = api::create_account(world_->root() / "other-finn", "finn", directory_->base_url());
  ASSERT_TRUE(other);
  // The backup key comes from finn's root secret, so a restore from erin's phrase derives a
  // different one.
  auto key = store::backup_key(other->root_secret.view());
  ASSERT_TRUE(key);
  ASSERT_TRUE(testing::confirm_asked_words(*other));
  api::set_pending_passphrase(*other, std::string_view("the other device secret"));
  auto finn = api::install_new_account(*other);
  ASSERT_TRUE(finn);
  const std::filesystem::path backup = world_->root() / "finn.vtbackup";
  auto written = api::with_account_store(*finn, [&](store::Store& s) -> api::KindResult<bool> {
    auto summary =
        store::backup_to_file(s, key->view(), proto::SystemClock().now_unix_secs(), backup);
    // The callback has to answer with an error kind, so the store's own error is mapped to
    // StorageFailed.
    if (!summary) return std::unexpected(proto::ErrorKind::StorageFailed);
    return true;
  });
  ASSERT_TRUE(written);

  ASSERT_TRUE(begin("erin", phrase).starts_with("ok:"));
  const std::string finished = world_->call(
      "onboarding_restore_finish", R"({"backup":")" + backup.string() +
                                       R"(","method":"password","secret":"correct horse battery",)"
                                       R"("autoLockMinutes":15})");
  EXPECT_TRUE(finished.starts_with(err_reply("backup_invalid"))) << finished;
  EXPECT_FALSE(std::filesystem::exists(world_->account_dir() / "master.key"));
  // rfind with position 0 is a prefix test. Only accountExists matters here and the rest of the
  // status is left open.
  EXPECT_EQ(world_->call("session_status").rfind(R"(ok:{"accountExists":false)", 0), 0u);
  // Nothing was published for the refused restore: the directory keeps the list of one device.
  const auto held = directory_->account(user_id);
  ASSERT_TRUE(held);
  // A completed restore would have raised this to 2, as it does for alice.
  EXPECT_EQ(held->device_list.version, 1u);
}

}  // namespace
}  // namespace vantrel::shell
