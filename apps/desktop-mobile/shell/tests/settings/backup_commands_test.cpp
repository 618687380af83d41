// The local backup commands as the program registers them: without an account the application's
// settings answer (nothing to back up); with one, its settings over the account's own store
// write the backup file and read it back.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../support/running_session.hpp"
#include "invoke_fixture.hpp"
#include "vantrel/api/settings/local_backup.hpp"
#include "vantrel/crypto/keys/recovery_phrase.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/shell/settings/registration.hpp"
#include "vantrel/shell/settings/settings_state.hpp"
#include "vantrel/shell/startup/program.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::shell {
namespace {

namespace fs = std::filesystem;
using proto::ErrorKind;

// Takes code and message from CommandError::from_kind, so the tests name only an ErrorKind and
// follow any change of wording. The message is inserted unescaped, which suits only messages
// without quotes or backslashes.
std::string refusal(ErrorKind kind) {
  const auto e = ipc::CommandError::from_kind(kind);
  return R"(err:{"code":")" + std::string(e.code) + R"(","message":")" + std::string(e.message) +
         "\"}";
}

// The states are registered over cell_ before there is a session. A test that calls attach later
// gets the session's answers through the same states, so one fixture covers both sides of
// unlocking.
class BackupCommands : public testing::RunningSessionSuite<BackupCommands> {
 protected:
  // The base is set up first, since the states are built over its cell_. The registry is closed
  // after the last add and then kept through a pointer to const, so the commands work with a fixed
  // set of states.
  void SetUp() override {
    RunningSessionSuite::SetUp();
    add_backup_commands(registry_);
    auto states = std::make_shared<StateRegistry>();
    states->add(settings_state_new(cell_));
    states->add(std::make_shared<Slot>(Slot{cell_}));
    states->close();
    states_ = states;
    folder_ = store::testing::make_temp_dir();
  }
  // Runs in the reverse order of SetUp. Removing the folder also takes any backup file the test
  // wrote.
  void TearDown() override {
    fs::remove_all(folder_);
    RunningSessionSuite::TearDown();
  }
  // Returns once the reply is there, so a test may check files and stored settings straight
  // afterwards.
  std::string call(const std::string& command, const std::string& body = "{}") {
    return testing::invoke_and_wait(registry_, answers_,
                                    testing::json_invocation(answers_, command, body, states_));
  }
  // Nests the values under setup, as the command reads them. An empty phrase leaves recoveryPhrase
  // out altogether instead of sending an empty string. The location is not escaped, so it must
  // hold no quote or backslash.
  std::string configure(const std::string& location, int days, const std::string& phrase) {
    std::string setup =
        R"({"setup":{"location":")" + location + R"(","intervalDays":)" + std::to_string(days);
    if (!phrase.empty()) setup += R"(,"recoveryPhrase":")" + phrase + "\"";
    return call("backup_configure", setup + "}}");
  }
  // The session current with fresh settings over the account's store; `phrase_key`, when given,
  // stands for the account's identity key (the world does not keep the account's phrase).
  void attach(std::optional<proto::Bytes> phrase_key) {
    running_->attach(proto::default_app_settings());
    auto real = api::account_store_backend(running_->app()->account);
    // Works on a copy of the account's backend, so the identity key can be replaced while its
    // other operations stay those of the account's store.
    auto backend = std::make_shared<api::SettingsStoreBackend>(*real);
    // Replaced before the settings receive the backend. The bytes are captured by value because
    // phrase_key is gone by the time the key is asked for.
    if (phrase_key) backend->identity_public_key = [k = *phrase_key] { return k; };
    running_->app()->settings->set_store_backend(backend);
  }

  rt::Runtime runtime_{rt::workers(2)};
  rt::Handle::EnterGuard entered_{runtime_.handle().enter()};
  testing::Answers answers_;
  CommandRegistry registry_;
  std::shared_ptr<const StateRegistry> states_;
  fs::path folder_;
};

TEST_F(BackupCommands, BackupSetupCommandsWithoutAnAccountAnswerFromTheApplication) {
  EXPECT_EQ(call("backup_status"),
            R"(ok:{"available":false,"enabled":false,"location":null,)"
            R"("fileName":"mail-backup.vtbackup","intervalDays":7,"phraseHeld":false,)"
            R"("last":null,"nextDue":null})");
  EXPECT_EQ(call("backup_run_now"), refusal(ErrorKind::NotInitialized));
  // The phrase is missing too, yet the missing account is what gets reported; with an account the
  // same call answers BackupNotConfigured.
  EXPECT_EQ(configure(folder_.string(), 7, ""), refusal(ErrorKind::NotInitialized));
  // Disabling what was never enabled is a success, not a refusal.
  EXPECT_EQ(call("backup_disable").substr(0, 3), "ok:");
}

TEST_F(BackupCommands, BackupSetupCommandsConfigureRunAndDisableOnTheAccount) {
  // A phrase of another account is refused against the account's own identity.
  attach(std::nullopt);
  // A newly generated secret gives a well-formed phrase that is not this account's, so the refusal
  // is about identity and not about spelling.
  auto root = crypto::generate_root_secret();
  const std::string phrase(crypto::recovery_phrase_from_entropy(*root)->text());
  EXPECT_EQ(configure(folder_.string(), 7, phrase), refusal(ErrorKind::WrongRecoveryPhrase));
  EXPECT_NE(call("backup_status").find(R"("available":true,"enabled":false)"), std::string::npos);

  // With the phrase taken for the account's: the refusals, then configure, run and disable.
  const auto pk = crypto::root_identity_key(*root)->public_key().view();
  // The key comes from the same root as the phrase, so from here on the phrase matches the
  // account.
  attach(proto::Bytes(pk.begin(), pk.end()));
  // Each of the next four calls spoils one part of a setup that is otherwise valid: a relative
  // path, a folder that does not exist, an interval of 91 days, and no phrase.
  EXPECT_EQ(configure("relative/folder", 7, phrase), refusal(ErrorKind::InvalidSettings));
  EXPECT_EQ(configure((folder_ / "gone").string(), 7, phrase),
            refusal(ErrorKind::BackupLocationUnavailable));
  EXPECT_EQ(configure(folder_.string(), 91, phrase), refusal(ErrorKind::InvalidSettings));
  EXPECT_EQ(configure(folder_.string(), 7, ""), refusal(ErrorKind::BackupNotConfigured));
  // A setup without intervalDays is refused by a reply that names the absent field.
  EXPECT_NE(call("backup_configure", R"({"setup":{"location":"/tmp"}})").find("intervalDays"),
            std::string::npos);
  EXPECT_TRUE(running_->saves->empty());

  const std::string configured = configure(folder_.string(), 7, phrase);
  EXPECT_NE(configured.find(R"(ok:{"available":true,"enabled":true,"location":")" +
                            folder_.string() + "\""),
            std::string::npos)
      << configured;
  // No backup has run, so last is null; nextDue is 0 here, where the status without an account
  // gave null.
  EXPECT_NE(configured.find(R"("phraseHeld":true,"last":null,"nextDue":0})"), std::string::npos);

  const std::string ran = call("backup_run_now");
  // Stops the test here, since file_size throws if no backup file was written.
  ASSERT_EQ(ran.substr(0, 3), "ok:") << ran;
  EXPECT_NE(ran.find(R"("ok":true,"error":null,"message":null)"), std::string::npos);
  const auto size = fs::file_size(folder_ / "mail-backup.vtbackup");
  // The reported size must equal the one on disk. The closing brace in the pattern makes the
  // number match whole; without it 12 would also match 123.
  EXPECT_NE(ran.find(R"("bytes":)" + std::to_string(size) + "}"), std::string::npos) << ran;

  const std::string disabled = call("backup_disable");
  EXPECT_NE(disabled.find(R"("enabled":false)"), std::string::npos);
  // Disabling drops the held phrase but keeps the record of the last run.
  EXPECT_NE(disabled.find(R"("phraseHeld":false,"last":{"at":)"), std::string::npos);
  EXPECT_EQ(call("backup_run_now"), refusal(ErrorKind::BackupNotConfigured));
  // The refused run is recorded as well, so the status now carries its error code.
  EXPECT_NE(call("backup_status").find(R"("error":"backup_not_configured")"), std::string::npos);
}

// Without an account the retention commands answer from the application's mailbox in memory:
// a rule is added off with its count and enabled only with that count confirmed.
TEST_F(BackupCommands, RetentionCommandsAddConfirmAndEnable) {
  // A fragment without outer braces, so that each call can wrap it into its own body.
  const std::string rule =
      R"("rule":{"scope":{"kind":"mailbox"},"olderThanDays":30,"ageFrom":"date",)"
      R"("action":"delete_message"})";
  // A preview stores nothing, so the rule has no id; the empty mailbox gives the count 0.
  EXPECT_EQ(call("retention_preview", "{" + rule + "}"), R"(ok:{"id":null,"count":0})");
  // This body has all its fields, so the refusal is about their values. The next one lacks action,
  // and the reply names that field.
  EXPECT_EQ(call("retention_preview", R"({"rule":{"scope":{"kind":"trash"},"olderThanDays":0,)"
                                      R"("ageFrom":"read","action":"remove_attachments"}})"),
            refusal(ErrorKind::InvalidSettings));
  EXPECT_NE(call("retention_preview", R"({"rule":{"scope":{"kind":"mailbox"},"olderThanDays":3,)"
                                      R"("ageFrom":"date"}})")
                .find("action"),
            std::string::npos);

  const std::string added = call("retention_add_rule", "{" + rule + "}");
  ASSERT_EQ(added.substr(0, 3), "ok:") << added;
  // Cuts the id out of the reply. In ok:{"id":5,"count":0} the search from position 4 skips the
  // colon of ok: and finds the one at 8; the first comma is at 10, so one character from position
  // 9 is taken: 5.
  const std::string id =
      added.substr(added.find(":", 4) + 1, added.find(',') - added.find(":", 4) - 1);
  EXPECT_EQ(added, R"(ok:{"id":)" + id + R"(,"count":0})");
  EXPECT_NE(call("retention_rules").find(R"("enabled":false)"), std::string::npos);
  // The count is 0, so confirming 1 means the caller has seen a different preview, and the rule is
  // not enabled.
  EXPECT_EQ(call("retention_enable_rule", R"({"id":)" + id + R"(,"confirmedCount":1})"),
            refusal(ErrorKind::PreviewChanged));
  EXPECT_EQ(call("retention_enable_rule", R"({"id":)" + id + R"(,"confirmedCount":0})"), "ok:null");
  EXPECT_NE(call("retention_rules").find(R"("enabled":true)"), std::string::npos);
  EXPECT_EQ(call("retention_set_weekly_summary", R"({"on":true})"), "ok:null");
  EXPECT_NE(call("retention_rules").find(R"("weeklySummary":true)"), std::string::npos);
  EXPECT_EQ(call("retention_remove_rule", R"({"id":)" + id + "}"), "ok:null");
  // The rule was removed by the call before, so its id is unknown now; 4242 in the next call names
  // no rule at all.
  EXPECT_EQ(call("retention_disable_rule", R"({"id":)" + id + "}"), refusal(ErrorKind::NotFound));
  EXPECT_EQ(call("retention_preview_rule", R"({"id":4242})"), refusal(ErrorKind::NotFound));
}

// Before unlock the application's empty mailbox and nothing on disk; with the account its data
// directory's size.
TEST_F(BackupCommands, SettingsStorageBeforeAndAfterUnlock) {
  // onDiskBytes is null and not 0: without an account there is no data directory to measure.
  EXPECT_EQ(call("settings_storage"),
            R"(ok:{"messages":0,"mailBytes":0,"withAttachments":0,"attachmentMessageBytes":0,)"
            R"("folders":[],"onDiskBytes":null})");
  attach(std::nullopt);
  const std::string usage = call("settings_storage");
  ASSERT_EQ(usage.substr(0, 3), "ok:") << usage;
  const auto at = usage.find(R"("onDiskBytes":)");
  ASSERT_NE(at, std::string::npos);
  // The key with its quotes and colon is 14 characters long, so the number starts at at + 14.
  // stoull stops at the first character after the digits, and throws if the value is null.
  EXPECT_GT(std::stoull(usage.substr(at + 14)), 0u) << usage;
}

}  // namespace
}  // namespace vantrel::shell
