// The onboarding commands through the dispatcher: the steps before the finish, the finish's
// validation, and the whole path against the directory double over HTTP.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "onboarding_fixture.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/proto/directory/directory_records.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/testing/directory_double.hpp"

namespace vantrel::shell::testing {
namespace {

// Runs onboarding as a client would, by sending JSON commands and comparing the answer strings. A
// run goes from begin to phrase to confirm to finish, and the pending onboarding carried between
// those commands is what most of the checks are about: which failures keep it and which drop it.
// Some fixtures use a directory double that records requests and can be told to fail, others an
// address where nothing is expected to listen, and one adds manual time to step through the
// registration retries. Refusals are matched with starts_with against the prefix built here, which
// stops right after the code, without its closing quote.
std::string err(std::string_view code) {
  return std::string("err:{\"code\":\"") + std::string(code);
}

// The directory double on real time (the client signs with the system clock), difficulty 8.
class OnboardingE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = onboarding_directory();
    world_ = std::make_unique<OnboardingWorld>(directory_->base_url());
  }
  // The world is the directory's client, so it is taken down while the directory still stands.
  void TearDown() override {
    world_.reset();
    directory_.reset();
  }
  // Matches by prefix, so a target that carries a query after the path is counted as well.
  std::size_t requests_to(std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : directory_->server().requests()) {
      if (r.target.starts_with(path)) ++n;
    }
    return n;
  }
  std::unique_ptr<vantrel::testing::DirectoryDouble> directory_;
  std::unique_ptr<OnboardingWorld> world_;
};

TEST_F(OnboardingE2e, StatusOnAFreshDirectory) {
  EXPECT_EQ(world_->call("onboarding_status"),
            R"(ok:{"accountExists":false,"hardwareAvailable":false,"unlocked":false})");
  // Changing the chip alters hardwareAvailable alone, and the next status call already shows it
  // without a new world.
  world_->set_chip(true);
  EXPECT_EQ(world_->call("onboarding_status"),
            R"(ok:{"accountExists":false,"hardwareAvailable":true,"unlocked":false})");
}

TEST_F(OnboardingE2e, CheckHandleNormalisesAndRefusesBeforeAnyRequest) {
  EXPECT_EQ(world_->call("onboarding_check_handle", R"({"handle":" Alice "})"),
            R"(ok:{"handle":"alice","available":true})");
  EXPECT_EQ(requests_to("/v1/handle-check"), 1u);
  // Emptied so that the final check sees just the requests of the refused handles, not the one
  // made for alice.
  directory_->server().clear_log();
  struct Case {
    const char* handle;
    const char* code;
  };
  for (const Case& c : {Case{"admin", "handle_unavailable"}, Case{"9x", "invalid_handle"}}) {
    EXPECT_TRUE(
        world_->call("onboarding_check_handle", std::string(R"({"handle":")") + c.handle + R"("})")
            .starts_with(err(c.code)))
        << c.handle;
  }
  // An empty log proves that both handles were turned down locally. The codes alone couldn't show
  // that, as a directory might refuse a handle too.
  EXPECT_TRUE(directory_->server().requests().empty());
}

TEST_F(OnboardingE2e, FullOnboardingRegistersAndUnlocks) {
  // The id is fixed before the finish. The finish answer and the directory's account are both
  // checked against it.
  const std::string user_id = world_->begin_confirmed("alice");
  const std::string setup = world_->call(
      "onboarding_finish",
      R"({"method":"password","secret":"correct horse battery","autoLockMinutes":15})");
  EXPECT_EQ(setup, R"(ok:{"userId":")" + user_id +
                       R"(","keyProtection":"passphrase","autoLockMinutes":15,"registered":true})");
  EXPECT_TRUE(directory_->account(user_id).has_value());
  EXPECT_EQ(world_->call("session_status"),
            R"(ok:{"accountExists":true,"unlocked":true,"keyProtection":"passphrase",)"
            R"("attemptsLeft":null,"deliveringWhileLocked":false})");
  EXPECT_EQ(world_->call("onboarding_status"),
            R"(ok:{"accountExists":true,"hardwareAvailable":false,"unlocked":true})");
  EXPECT_TRUE(world_->call("onboarding_begin", R"({"handle":"bob"})")
                  .starts_with(err("already_initialized")));
}

// The terms accepted on the first screen, before any account exists, are written into the new
// account's settings by the finish's bring-up, off the runtime's workers.
TEST_F(OnboardingE2e, TermsAcceptedBeforeTheAccountReachItsSettings) {
  // With no account there are no settings to read, so the status is refused, yet the acceptance
  // that follows must succeed and be kept until the finish.
  EXPECT_TRUE(world_->call("legal_status").starts_with(err("not_initialized")));
  EXPECT_EQ(world_->call("legal_accept", R"({"version":"2026-12-15","ageConfirmed":true})"),
            "ok:null");
  world_->begin_confirmed("alice");
  EXPECT_TRUE(
      world_
          ->call("onboarding_finish",
                 R"({"method":"password","secret":"correct horse battery","autoLockMinutes":15})")
          .starts_with("ok:"));
  const std::string status = world_->call("legal_status");
  EXPECT_TRUE(status.starts_with("ok:")) << status;
  EXPECT_NE(status.find(R"("needsAcceptance":false)"), std::string::npos) << status;
}

TEST_F(OnboardingE2e, HandleTakenEndsTheFinishAtOnce) {
  auto body = proto::encode_versioned(proto::DirectoryErrorBody{5, std::nullopt});
  ASSERT_TRUE(body);
  // The 409 carries an encoded error record, which is what lets the client answer with a specific
  // code. The bare 503 used further down has none and ends as server_rejected.
  directory_->set_fault("/v1/register", vantrel::testing::TestReply::with_body(409, *body));
  world_->begin_confirmed("alice");
  EXPECT_TRUE(
      world_
          ->call("onboarding_finish",
                 R"({"method":"password","secret":"correct horse battery","autoLockMinutes":5})")
          .starts_with(err("handle_unavailable")));
  // One request means this refusal isn't retried, unlike a 503, which is tried three times.
  EXPECT_EQ(requests_to("/v1/register"), 1u);
  EXPECT_FALSE(api::master_key_present(world_->account_dir()));
  // The second finish answers not_found because the first one dropped the pending onboarding. A
  // new begin is needed after this refusal, whereas after an unreachable or busy server the same
  // onboarding can be finished again.
  EXPECT_TRUE(
      world_
          ->call("onboarding_finish",
                 R"({"method":"password","secret":"correct horse battery","autoLockMinutes":5})")
          .starts_with(err("not_found")));
}

// The steps before the finish need no directory.
class OnboardingCommandsTest : public ::testing::Test {
 protected:
  OnboardingWorld world_{"http://127.0.0.1:9"};
};

TEST_F(OnboardingCommandsTest, BeginTwiceShowsTheSecondPhrase) {
  const std::string first = world_.call("onboarding_begin", R"({"handle":"alice"})");
  const std::string first_words = world_.call("onboarding_phrase");
  // A second begin replaces the pending onboarding even for the same handle: the user id and the
  // phrase are both new, so words noted from the first phrase no longer apply.
  const std::string second = world_.call("onboarding_begin", R"({"handle":"alice"})");
  const std::string second_words = world_.call("onboarding_phrase");
  ASSERT_TRUE(first.starts_with("ok:") && second.starts_with("ok:")) << first << second;
  // substr(3) drops the leading ok: so that the helper gets the bare JSON.
  EXPECT_EQ(OnboardingWorld::text_of(second.substr(3), "handle"), "alice");
  EXPECT_NE(OnboardingWorld::text_of(first.substr(3), "userId"),
            OnboardingWorld::text_of(second.substr(3), "userId"));
  EXPECT_NE(first_words, second_words);
  EXPECT_EQ(OnboardingWorld::words_of(second_words.substr(3)).size(), 24u);
  const auto positions = OnboardingWorld::numbers_of(second.substr(3), "confirmPositions");
  ASSERT_EQ(positions.size(), 3u);
  // Strictly rising positions also mean that no word is asked for twice.
  EXPECT_LT(positions[0], positions[1]);
  EXPECT_LT(positions[1], positions[2]);
}

TEST_F(OnboardingCommandsTest, ConfirmTable) {
  const std::string started = world_.call("onboarding_begin", R"({"handle":"alice"})");
  const auto words = OnboardingWorld::words_of(world_.call("onboarding_phrase").substr(3));
  const auto positions = OnboardingWorld::numbers_of(started.substr(3), "confirmPositions");
  auto upper = [](std::string w) {
    // Shifts each letter from a-z to A-Z, for example c to C. It holds just for lowercase letters,
    // which is what the phrase words consist of here.
    for (char& c : w) c = static_cast<char>(c - 'a' + 'A');
    return w;
  };
  // Two words where three are asked for. The mismatch doesn't end the onboarding, as the right
  // words are accepted right after.
  EXPECT_TRUE(world_.call("onboarding_confirm", R"({"words":["a","b"]})")
                  .starts_with(err("phrase_mismatch")));
  std::string padded = "[";
  for (std::size_t i = 0; i < 3; ++i) {
    if (i) padded += ",";
    // Positions count from 1 and the vector from 0, so position 1 reads words.at(0). The added
    // spaces and capitals check that confirm ignores both.
    padded += "\"  " + upper(words.at(positions[i] - 1)) + " \"";
  }
  padded += "]";
  EXPECT_EQ(world_.call("onboarding_confirm", R"({"words":)" + padded + "}"), "ok:null");
  // Once confirmed, the phrase can't be shown again.
  EXPECT_TRUE(world_.call("onboarding_phrase").starts_with(err("not_found")));
  // Confirming again succeeds even with wrong words, since the confirmation has already been
  // given.
  EXPECT_EQ(world_.call("onboarding_confirm", R"({"words":["x","y","z"]})"), "ok:null");
  EXPECT_EQ(world_.call("onboarding_cancel"), "ok:null");
  EXPECT_EQ(world_.call("onboarding_cancel"), "ok:null");
  // After the cancel the same command answers not_found and not phrase_mismatch, so having nothing
  // pending is checked before the words.
  EXPECT_TRUE(
      world_.call("onboarding_confirm", R"({"words":["x"]})").starts_with(err("not_found")));
}

class OnboardingFinishTest : public ::testing::Test {
 protected:
  OnboardingWorld world_{"http://127.0.0.1:9"};
};

TEST_F(OnboardingFinishTest, ValidationAnswersBeforeAnyFile) {
  // Shortens the pause between registration attempts, which is otherwise two seconds, so the
  // finishes that go on to the unreachable directory fail quickly.
  world_.onboarding().register_pause = std::chrono::milliseconds(1);
  world_.begin_confirmed("alice");
  // Exactly 1024 characters, the longest password these cases show to be accepted. One more is
  // refused in the table.
  const std::string kilo(1024, 'p');
  struct Case {
    bool chip;
    std::string method;
    std::string secret;
    int minutes;
    const char* code;  // null: passes validation (and then fails at the unreachable directory)
  };
  // The first three rows pair a bad lock time with a weak secret and expect invalid_setting, which
  // fixes the order of the checks. A six-digit PIN is refused without the chip. With it, 5 digits,
  // 13 digits and a letter are refused. Without the chip an 11-character password is too short,
  // while the 12 characters of the last finish in this test pass. Twelve spaces are long enough
  // but still weak.
  const std::vector<Case> cases = {
      {false, "password", "short", 0, "invalid_setting"},
      {false, "password", "short", 10, "invalid_setting"},
      {false, "password", "short", 120, "invalid_setting"},
      {false, "pin", "123456", 15, "weak_secret"},
      {true, "pin", "12345", 15, "weak_secret"},
      {true, "pin", "1234567890123", 15, "weak_secret"},
      {true, "pin", "12345a", 15, "weak_secret"},
      {false, "password", "elevenchars", 15, "weak_secret"},
      {true, "password", "sevench", 15, "weak_secret"},
      {false, "password", kilo + "p", 15, "weak_secret"},
      {false, "password", std::string(12, ' '), 15, "weak_secret"},
  };
  for (const Case& c : cases) {
    world_.set_chip(c.chip);
    const std::string body = R"({"method":")" + c.method + R"(","secret":")" + c.secret +
                             R"(","autoLockMinutes":)" + std::to_string(c.minutes) + "}";
    EXPECT_TRUE(world_.call("onboarding_finish", body).starts_with(err(c.code)))
        << c.method << " " << c.secret.size() << " " << c.minutes;
    // Checked after each case, so a refusal that had already created the folder is caught at the
    // row that caused it.
    EXPECT_FALSE(std::filesystem::exists(world_.account_dir())) << c.secret.size();
  }
  // The pending onboarding is still there: the accepted forms reach the directory (refused
  // here: nothing listens) and then put it back.
  world_.set_chip(false);
  const std::string accepted =
      world_.call("onboarding_finish",
                  R"({"method":"password","secret":")" + kilo + R"(","autoLockMinutes":60})");
  EXPECT_TRUE(accepted.starts_with(err("server_unreachable"))) << accepted;
  EXPECT_FALSE(api::master_key_present(world_.account_dir()));
  // Answering server_unreachable again, and not not_found, shows that the failed finish kept the
  // pending onboarding. This form uses the shortest accepted values: 12 characters and 1 minute.
  EXPECT_TRUE(world_
                  .call("onboarding_finish",
                        R"({"method":"password","secret":"twelve chars","autoLockMinutes":1})")
                  .starts_with(err("server_unreachable")));
}

TEST_F(OnboardingFinishTest, BeforeConfirmAnswersPhraseMismatchAndKeepsThePending) {
  // Two different refusals: not_found while nothing was begun, then phrase_mismatch once an
  // onboarding exists whose words weren't confirmed.
  EXPECT_TRUE(world_
                  .call("onboarding_finish",
                        R"({"method":"password","secret":"twelve chars","autoLockMinutes":1})")
                  .starts_with(err("not_found")));
  world_.call("onboarding_begin", R"({"handle":"alice"})");
  EXPECT_TRUE(world_
                  .call("onboarding_finish",
                        R"({"method":"password","secret":"twelve chars","autoLockMinutes":1})")
                  .starts_with(err("phrase_mismatch")));
  EXPECT_TRUE(world_.call("onboarding_phrase").starts_with("ok:"));
}

// The registration's pauses on manual time: the finish waits on the runtime's timer.
class OnboardingFinishRetries : public ::testing::Test {
 protected:
  void SetUp() override {
    rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {log_});
    vantrel::testing::DirectoryDouble::Options options;
    // The double starts at the present time because the client signs with the system clock, and
    // the two have to agree.
    options.start_unix_secs = proto::system_clock_new()->now_unix_secs();
    directory_ = std::make_unique<vantrel::testing::DirectoryDouble>(options);
    world_ = std::make_unique<OnboardingWorld>(directory_->base_url(), true);
    vantrel::testing::TestReply busy;
    busy.status = 503;
    // The fault stays in place for each attempt until clear_faults is called.
    directory_->set_fault("/v1/register", busy);
  }
  // The log capture is removed last, so it is still installed while the world and the directory
  // shut down.
  void TearDown() override {
    world_.reset();
    directory_.reset();
    rt::log::uninstall();
  }
  std::size_t registers() {
    std::size_t n = 0;
    // Compares the whole target, so just the registration attempts themselves are counted.
    for (const auto& r : directory_->server().requests()) n += r.target == "/v1/register" ? 1 : 0;
    return n;
  }
  // Waits for attempt `n` to have failed and its pause to have begun.
  void await_pause_after(std::size_t n) {
    ASSERT_TRUE(vantrel::testing::eventually([&] {
      return registers() == n && log_->named("register_retry").size() == n;
    })) << registers();
    // The log line alone isn't enough. Time moved forward before the timer is set wouldn't count
    // towards the pause, and the next attempt would then never come due.
    ASSERT_TRUE(vantrel::testing::eventually([&] { return world_->time().pending_timers() > 0; }));
  }
  std::shared_ptr<rt::log::CaptureLayer> log_ = std::make_shared<rt::log::CaptureLayer>();
  std::unique_ptr<vantrel::testing::DirectoryDouble> directory_;
  std::unique_ptr<OnboardingWorld> world_;
};

constexpr const char* kFinishBody =
    R"({"method":"password","secret":"correct horse battery","autoLockMinutes":30})";

TEST_F(OnboardingFinishRetries, TwoRefusalsThenAcceptedMakeThreeAttemptsTwoSecondsApart) {
  const std::string user_id = world_->begin_confirmed("alice");
  // Sent and not called, because the finish can't complete until this test moves the time forward.
  world_->send("onboarding_finish", kFinishBody);
  await_pause_after(1);
  // One millisecond short of the pause must not trigger an attempt. The single millisecond after
  // it makes 2000 ms and does.
  world_->time().advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(registers(), 1u);
  world_->time().advance(std::chrono::milliseconds(1));
  await_pause_after(2);
  // Cleared during the second pause, so the third attempt is the first one to reach a working
  // registration.
  directory_->clear_faults();
  world_->time().advance(std::chrono::seconds(2));
  std::optional<std::string> answer;
  ASSERT_TRUE(vantrel::testing::eventually([&] { return (answer = world_->answer()).has_value(); },
                                           std::chrono::seconds(60)));
  EXPECT_EQ(*answer,
            R"(ok:{"userId":")" + user_id +
                R"(","keyProtection":"passphrase","autoLockMinutes":30,"registered":true})");
  EXPECT_EQ(registers(), 3u);
  // Three attempts have two pauses between them, and a retry is logged for each pause.
  EXPECT_EQ(log_->named("register_retry").size(), 2u);
  EXPECT_TRUE(directory_->account(user_id).has_value());
}

TEST_F(OnboardingFinishRetries, AlwaysRefusedEndsAfterThreeAttemptsAndKeepsThePending) {
  world_->begin_confirmed("alice");
  world_->send("onboarding_finish", kFinishBody);
  await_pause_after(1);
  world_->time().advance(std::chrono::seconds(2));
  await_pause_after(2);
  // This starts the third and last attempt. No pause is awaited after it, because its failure ends
  // the finish.
  world_->time().advance(std::chrono::seconds(2));
  std::optional<std::string> answer;
  ASSERT_TRUE(vantrel::testing::eventually([&] { return (answer = world_->answer()).has_value(); },
                                           std::chrono::seconds(60)));
  // A 503 without the directory's error record is a refusal of the server.
  EXPECT_TRUE(answer->starts_with(err("server_rejected"))) << *answer;
  EXPECT_EQ(registers(), 3u);
  EXPECT_EQ(log_->named("onboarding_not_registered").size(), 1u);
  // The key written for the attempt is gone, while the onboarding itself lives on in memory and
  // can be finished later.
  EXPECT_FALSE(std::filesystem::exists(world_->account_dir() / "master.key"));
  // Still pending and confirmed: any words are accepted.
  EXPECT_EQ(world_->call("onboarding_confirm", R"({"words":["x","y","z"]})"), "ok:null");
}

}  // namespace
}  // namespace vantrel::shell::testing
