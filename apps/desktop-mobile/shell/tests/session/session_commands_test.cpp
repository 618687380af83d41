// The session commands through the dispatcher: unlock with the failed-unlock guard, status and
// the lock, on a passphrase account installed in the world's account directory.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../onboarding/onboarding_fixture.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/api/account/unlock_guard.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/proto/directory/directory_records.hpp"
#include "vantrel/testing/directory_double.hpp"

namespace vantrel::shell::testing {
namespace {

// Accounts installed here are protected with this text. It is pasted unescaped into JSON bodies,
// so it must hold no quote or backslash, and the table of calls made before the slot is set up
// spells it out again: change both together.
constexpr std::string_view kPass = "session commands pass";

// Ends right after the code, without the closing quote, so it serves only as a prefix for
// starts_with; the rest of the error answer is not compared.
std::string fail_text(std::string_view code) {
  return std::string("err:{\"code\":\"") + std::string(code);
}

// Builds the whole answer for comparison by equality, so field order and spacing count. The key
// protection follows from exists: "passphrase" for an account, null without one. The attempts text
// goes in as raw JSON, hence "2" for a number and "null" for no limit.
std::string status_text(bool exists, bool unlocked, std::string_view attempts = "null",
                        bool reachable = false) {
  std::string out = std::string(R"(ok:{"accountExists":)") + (exists ? "true" : "false") +
                    R"(,"unlocked":)" + (unlocked ? "true" : "false") + R"(,"keyProtection":)" +
                    (exists ? R"("passphrase")" : "null") + R"(,"attemptsLeft":)" +
                    std::string(attempts) + R"(,"deliveringWhileLocked":)" +
                    (reachable ? "true" : "false") + "}";
  return out;
}

class SessionCommandsBase : public ::testing::Test {
 protected:
  // Leaves the account installed but locked, so a test that needs a session must still call
  // unlock. A failed ASSERT returns from this helper only; the calling test runs on.
  void install_account() {
    auto pending = api::create_account(world_.account_dir(), "alice", "http://127.0.0.1:9");
    ASSERT_TRUE(pending);
    ASSERT_TRUE(confirm_asked_words(*pending));
    api::set_pending_passphrase(*pending, kPass);
    auto account = api::install_new_account(*pending);
    ASSERT_TRUE(account);
  }
  std::string unlock(std::string_view secret) {
    return world_.call("session_unlock", R"({"secret":")" + std::string(secret) + R"("})");
  }
  // Reads the guard from the account directory, not through a command, so the count can be checked
  // even while the session slot is not set up.
  proto::UnlockGuard guard() { return api::read_unlock_guard(world_.account_dir()); }
  // Replaces limit and count together: a call also sets the earlier failures to the number given.
  // An empty limit means unlimited attempts.
  void set_limit(std::optional<std::uint8_t> limit, std::uint8_t failures) {
    ASSERT_TRUE(api::write_unlock_guard(world_.account_dir(), proto::UnlockGuard{limit, failures}));
  }

  OnboardingWorld world_{"http://127.0.0.1:9"};
};

class SessionStatusCommands : public SessionCommandsBase {};

TEST_F(SessionStatusCommands, NoAccount) {
  // The literal is written out in full, which checks the field names independently of status_text.
  EXPECT_EQ(world_.call("session_status"),
            R"(ok:{"accountExists":false,"unlocked":false,"keyProtection":null,)"
            R"("attemptsLeft":null,"deliveringWhileLocked":false})");
}

TEST_F(SessionStatusCommands, AttemptsLeftFromTheGuard) {
  install_account();
  struct Case {
    std::optional<std::uint8_t> limit;
    std::uint8_t failures;
    const char* left;
  };
  // With a limit of 5, 2 failures leave 5 - 2 = 3. Both 5 and 6 failures leave 0, so the
  // subtraction must not wrap below zero. Without a limit the answer is null whatever the count.
  for (const Case& c :
       {Case{std::nullopt, 4, "null"}, Case{5, 2, "3"}, Case{5, 6, "0"}, Case{5, 5, "0"}}) {
    set_limit(c.limit, c.failures);
    EXPECT_EQ(world_.call("session_status"), status_text(true, false, c.left)) << c.left;
  }
}

TEST_F(SessionStatusCommands, LockWithDeliverWhileLockedKeepsTheSessionReachable) {
  install_account();
  ASSERT_EQ(unlock(kPass), status_text(true, true));
  api::set_deliver_while_locked(world_.slot(), true);
  // Locked and still reachable: unlocked turns false while the fourth argument expects
  // deliveringWhileLocked to be true.
  EXPECT_EQ(world_.call("session_lock"), status_text(true, false, "null", true));
  // The unlock adopts the background session.
  EXPECT_EQ(unlock(kPass), status_text(true, true));
  // Must come before the second lock, since the flag decides whether that lock keeps the session
  // in the background.
  api::set_deliver_while_locked(world_.slot(), false);
  EXPECT_EQ(world_.call("session_lock"), status_text(true, false));
}

class SessionUnlockCommands : public SessionCommandsBase {};

// One continuous sequence: each step starts from the guard count and session the step before it
// left, so the order matters.
TEST_F(SessionUnlockCommands, GuardTable) {
  install_account();
  // No limit: a wrong secret counts and answers unlock_failed.
  EXPECT_TRUE(unlock("wrong secret").starts_with(fail_text("unlock_failed")));
  EXPECT_EQ(guard().failed_unlocks, 1);
  // The failure just counted does not show here: without a limit attemptsLeft stays null.
  EXPECT_EQ(world_.call("session_status"), status_text(true, false));
  // The right secret opens the account and sets the count back.
  EXPECT_EQ(unlock(kPass), status_text(true, true));
  EXPECT_EQ(guard().failed_unlocks, 0);
  // Holding the session keeps its address from being reused, so equality below proves that the
  // second unlock left the same session in the slot.
  const auto first = api::slot_current(world_.slot());
  // Unlocked already: the right secret changes nothing.
  EXPECT_EQ(unlock(kPass), status_text(true, true));
  EXPECT_EQ(api::slot_current(world_.slot()), first);
  // A limit of 3 while unlocked: 2, 1, then the data is wiped.
  set_limit(3, 0);
  // Wrong secrets count against an open session too: 3 - 1 = 2 attempts left, and the session
  // stays unlocked.
  EXPECT_TRUE(unlock("wrong").starts_with(fail_text("unlock_failed")));
  EXPECT_EQ(world_.call("session_status"), status_text(true, true, "2"));
  EXPECT_TRUE(unlock("wrong").starts_with(fail_text("unlock_failed")));
  EXPECT_EQ(world_.call("session_status"), status_text(true, true, "1"));
  // The third failure uses up the limit and answers with a code of its own. Afterwards both status
  // commands report no account and no open session.
  EXPECT_TRUE(unlock("wrong").starts_with(fail_text("data_wiped")));
  EXPECT_EQ(world_.call("session_status"), status_text(false, false));
  EXPECT_EQ(world_.call("onboarding_status"),
            R"(ok:{"accountExists":false,"hardwareAvailable":false,"unlocked":false})");
}

TEST_F(SessionUnlockCommands, NoAccountIsNotInitialized) {
  const std::string answer = unlock(kPass);
  EXPECT_TRUE(answer.starts_with(fail_text("not_initialized"))) << answer;
}

// The window can call before the start-up step that sets the session slot up: every command on
// the slot answers not_initialized then, with an account on disk or not.
TEST_F(SessionStatusCommands, BeforeTheSlotIsSetUpEveryCommandIsNotInitialized) {
  // An unlock without an account also answers not_initialized, so the account is installed first
  // to leave the slot as the only cause.
  install_account();
  world_.slot_not_set_up();
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"session_status", "{}"},
      {"session_unlock", R"({"secret":"session commands pass"})"},
      {"session_unlock_with", R"({"with":"security_key"})"},
      {"session_lock", "{}"},
      {"session_register", "{}"},
      {"auth_view", "{}"},
      {"unlock_options", "{}"},
      {"security_confirm", R"({"action":"change_unlock","with":"security_key"})"},
      {"lock_view", "{}"},
      {"lock_set_auto_lock", R"({"minutes":5})"},
      {"onboarding_status", "{}"},
      {"onboarding_finish",
       R"({"method":"password","secret":"a long enough secret","autoLockMinutes":5})"},
  };
  for (const auto& [command, body] : calls) {
    const std::string answer = world_.call(command, body);
    EXPECT_TRUE(answer.starts_with(fail_text("not_initialized"))) << command << ": " << answer;
  }
  // The refused unlocks were not counted as failed attempts.
  EXPECT_EQ(guard().failed_unlocks, 0);
}

}  // namespace
}  // namespace vantrel::shell::testing

namespace vantrel::shell::testing {
namespace {

// Registration after an unlock, against the directory double over HTTP.
class SessionRegisterE2e : public ::testing::Test {
 protected:
  // The directory double comes first because the world and the account both take its base URL.
  void SetUp() override {
    vantrel::testing::DirectoryDouble::Options options;
    options.start_unix_secs = proto::system_clock_new()->now_unix_secs();
    directory_ = std::make_unique<vantrel::testing::DirectoryDouble>(options);
    world_ = std::make_unique<OnboardingWorld>(directory_->base_url());
    auto pending = api::create_account(world_->account_dir(), "alice", directory_->base_url());
    ASSERT_TRUE(pending);
    // ASSERT macros need a function returning void, so this lambda uses EXPECT and yields an empty
    // id if the install fails.
    user_id_ = [&] {
      EXPECT_TRUE(confirm_asked_words(*pending));
      api::set_pending_passphrase(*pending, kPass);
      auto account = api::install_new_account(*pending);
      EXPECT_TRUE(account);
      return account ? account->user_id : std::string();
    }();
  }
  // Reverse of the set-up: the world goes before the server whose address it uses.
  void TearDown() override {
    world_.reset();
    directory_.reset();
  }
  // Counts the register requests that reached the server, refused ones included.
  std::size_t registers() {
    std::size_t n = 0;
    for (const auto& r : directory_->server().requests()) n += r.target == "/v1/register" ? 1 : 0;
    return n;
  }
  std::unique_ptr<vantrel::testing::DirectoryDouble> directory_;
  std::unique_ptr<OnboardingWorld> world_;
  std::string user_id_;
};

TEST_F(SessionRegisterE2e, RegistersOnceThenAnswersFalseWithoutARequest) {
  // Registration needs an open session; an installed but locked account is not enough.
  EXPECT_TRUE(world_->call("session_register").starts_with(fail_text("not_initialized")));
  ASSERT_TRUE(world_->call("session_unlock", R"({"secret":")" + std::string(kPass) + R"("})")
                  .starts_with("ok:"));
  EXPECT_EQ(world_->call("session_register"), "ok:true");
  EXPECT_TRUE(directory_->account(user_id_).has_value());
  EXPECT_EQ(registers(), 1u);
  // False means already registered, and the unchanged count below shows that no second request was
  // sent.
  EXPECT_EQ(world_->call("session_register"), "ok:false");
  EXPECT_EQ(registers(), 1u);
}

TEST_F(SessionRegisterE2e, OtherRefusalsAreAnsweredAfterOneAttempt) {
  auto body = proto::encode_versioned(proto::DirectoryErrorBody{5, std::nullopt});
  ASSERT_TRUE(body);
  // Set before the unlock, so the first registration attempt already meets the refusal.
  directory_->set_fault("/v1/register", vantrel::testing::TestReply::with_body(409, *body));
  ASSERT_TRUE(world_->call("session_unlock", R"({"secret":")" + std::string(kPass) + R"("})")
                  .starts_with("ok:"));
  EXPECT_TRUE(world_->call("session_register").starts_with(fail_text("handle_unavailable")));
  // A single request shows that this refusal is not retried.
  EXPECT_EQ(registers(), 1u);
}

}  // namespace
}  // namespace vantrel::shell::testing
