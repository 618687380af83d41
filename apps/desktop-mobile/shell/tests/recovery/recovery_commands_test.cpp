// The recovery phrase commands over a running session: the reveal's two proofs, the 300-second
// copy window, the clipboard's clear after the latest copy only, and the check's commands.

#include "vantrel/shell/recovery/recovery_commands.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "../support/running_session.hpp"
#include "vantrel/api/account/account_options.hpp"
#include "vantrel/api/account/authenticators.hpp"
#include "vantrel/api/app/session_security.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/shell/host/fake_desktop_services.hpp"
#include "vantrel/testing/session_world.hpp"
#include "vantrel/testing/soft_authenticator.hpp"

namespace vantrel::shell {
namespace {

using proto::ErrorKind;

// Copies the text into the secret type that the answer command takes for its words.
crypto::SecretBytes as_secret(std::string_view text) {
  return crypto::SecretBytes(text.begin(), text.end());
}

// Runs the command bodies directly against the suite's running session. A successful reveal is
// recorded in revealed_, copy() consults that record, and the guard numbers each copy. Time and
// the clear step are both under the test's control, so nothing here waits.
class RecoveryPhraseCommands : public testing::RunningSessionSuite<RecoveryPhraseCommands> {
 protected:
  void SetUp() override {
    RunningSessionSuite::SetUp();
    // A test may end with the session detached, so each one attaches it again.
    running_->attach();
    guard_->clipboard = clipboard_;
    // Stands in for starting the clear thread: it notes the copy's number and reports success. The
    // clipboard is then wiped only when a test calls clear with that number.
    guard_->schedule_clear = [this](std::uint64_t n) {
      scheduled_.push_back(n);
      return true;
    };
  }
  // No value means that no secret was sent, which is answered differently from a wrong one. The
  // coroutine is run to its end here, so the viewed text need only live for the call.
  RecoveryResult<ipc::RecoveryWordsView> reveal(std::optional<std::string_view> secret) {
    std::optional<crypto::SecretBytes> bytes;
    if (secret) bytes.emplace(secret->begin(), secret->end());
    return rt::block_on(runtime_.handle(), recovery_phrase_reveal_body(*running_->slot(), revealed_,
                                                                       std::move(bytes)));
  }
  RecoveryResult<ipc::RecoveryCopyView> copy() {
    return recovery_phrase_copy_body(running_->slot().get(), revealed_, *guard_, nullptr,
                                     "settings");
  }
  // Joins the words with single spaces, the same form that copy() puts on the clipboard. It
  // returns a value, so it cannot use ASSERT; on failure it records the error and returns an empty
  // string.
  std::string revealed_text() {
    auto words = reveal(std::string(vantrel::testing::SessionWorld::kSecret));
    EXPECT_TRUE(words);
    std::string text;
    if (!words) return text;
    for (const auto& w : words->words) {
      if (!text.empty()) text += ' ';
      text += w;
    }
    return text;
  }

  rt::Runtime runtime_{rt::workers(1)};
  // Moves only when a test adds to it.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  // Reads now_ afresh at each call, so adding seconds to now_ ages a reveal already made.
  Revealed revealed_{[this] { return now_; }};
  std::shared_ptr<PhraseClipboard> guard_ = std::make_shared<PhraseClipboard>();
  std::shared_ptr<testing::FakeClipboard> clipboard_ = std::make_shared<testing::FakeClipboard>();
  std::vector<std::uint64_t> scheduled_;
};

TEST_F(RecoveryPhraseCommands, RevealNeedsTheSecretWithoutAConfirmation) {
  auto none = reveal(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "passphrase_required");
  auto wrong = reveal(std::string("not the secret"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "unlock_failed");
  // Neither recorded a reveal.
  auto early = copy();
  // Refused with the same code as a wrong secret, since there is no reveal to copy from.
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code, "unlock_failed");

  auto words = reveal(std::string(vantrel::testing::SessionWorld::kSecret));
  ASSERT_TRUE(words) << words.error().code;
  EXPECT_EQ(words->words.size(), 24u);

  running_->detach();
  // Even the right secret gets not_initialized once the session is detached.
  auto detached = reveal(std::string(vantrel::testing::SessionWorld::kSecret));
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().code, "not_initialized");
}

// A security key enrolled and the require-confirmation option on: a fresh confirmation of the
// reveal stands in for the secret, whatever secret comes with it, and serves one reveal.
TEST_F(RecoveryPhraseCommands, RevealWithAConfirmationNeededIgnoresTheSecret) {
  vantrel::testing::SoftAuthenticator soft;
  auto key = soft.authenticator();
  const std::string_view secret = vantrel::testing::SessionWorld::kSecret;
  const proto::ByteView secret_bytes(reinterpret_cast<const std::uint8_t*>(secret.data()),
                                     secret.size());
  // Takes the account lock itself, so it must not be called while the caller holds that lock.
  auto set_flag = [&](bool on) {
    auto guard = running_->app()->account->lock_blocking();
    return api::settings_flag_put(**guard, on).has_value();
  };
  {
    // The inner block releases the account lock before set_flag asks for it again.
    auto guard = running_->app()->account->lock_blocking();
    ASSERT_TRUE(
        api::enrol_security_key(**guard, key, "desk key", secret_bytes, proto::AppLockType::Any));
  }
  ASSERT_TRUE(set_flag(true));
  // The suite's other tests reveal with the secret alone.
  struct FlagOff {
    std::function<bool(bool)> set;
    // A destructor, so the option is switched off even when an ASSERT leaves the test early. Left
    // on, it would make the later secret-only reveals fail.
    ~FlagOff() { EXPECT_TRUE(set(false)); }
  } flag_off{set_flag};

  // No secret, a wrong one and the right one all get the same answer, so the secret plays no part
  // while the option is on.
  for (const std::optional<std::string>& given :
       {std::optional<std::string>(), std::optional<std::string>("not the secret"),
        std::optional<std::string>(secret)}) {
    auto r = reveal(given);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "confirmation_required");
  }
  // A confirmation counts only for its own action: one for adding a device does not open the
  // phrase.
  api::record_confirmation(*running_->app(), api::SensitiveAction::AddDevice);
  auto other = reveal(std::string(secret));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "confirmation_required");
  // The refused reveals above must not have opened the copy window.
  auto early = copy();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code, "unlock_failed");

  api::record_confirmation(*running_->app(), api::SensitiveAction::ViewRecoveryPhrase);
  // The wrong secret is sent on purpose: the confirmation alone carries this reveal, and the copy
  // below works from it.
  auto words = reveal(std::string("not the secret"));
  ASSERT_TRUE(words) << words.error().code;
  EXPECT_EQ(words->words.size(), 24u);
  EXPECT_TRUE(copy());
  // The reveal above used up the confirmation, so the next one needs a new one.
  auto spent = reveal(std::nullopt);
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().code, "confirmation_required");
}

TEST_F(RecoveryPhraseCommands, CopyWindowAndHistoryExclusion) {
  const std::string phrase = revealed_text();
  ASSERT_FALSE(phrase.empty());
  // One second inside the window: 299 seconds after the reveal a copy works, at 300 it is refused.
  now_ += std::chrono::seconds(299);
  auto at_299 = copy();
  ASSERT_TRUE(at_299) << at_299.error().code;
  EXPECT_EQ(at_299->clear_after_secs, 60u);
  EXPECT_TRUE(at_299->history_excluded);
  EXPECT_EQ(clipboard_->text(), phrase);
  // Asks the clipboard itself, so the answer's history_excluded is not just taken at its word.
  EXPECT_TRUE(clipboard_->history_excluded());
  // The age counts from the reveal; the copy made a second ago did not extend it.
  now_ += std::chrono::seconds(1);
  auto at_300 = copy();
  ASSERT_FALSE(at_300);
  EXPECT_EQ(at_300.error().code, "unlock_failed");

  (void)revealed_text();
  // The clock has not moved since the new reveal, so the refusal below comes from forgetting and
  // not from age.
  revealed_.forget();  // recovery_phrase_hide
  auto hidden = copy();
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().code, "unlock_failed");
}

TEST_F(RecoveryPhraseCommands, OnlyTheLatestCopyIsClearedAndOnlyWhileItIsThere) {
  const std::string phrase = revealed_text();
  ASSERT_TRUE(copy());
  now_ += std::chrono::seconds(10);
  ASSERT_TRUE(copy());
  ASSERT_EQ(scheduled_, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(guard_->clear(1), std::nullopt);  // the first copy's step finds a later one
  EXPECT_EQ(clipboard_->text(), phrase);
  EXPECT_EQ(guard_->clear(2), true);
  EXPECT_EQ(clipboard_->text(), std::string());

  // The earlier reveal is only 10 seconds old, so it still allows this copy, which gets number 3.
  ASSERT_TRUE(copy());
  ASSERT_TRUE(clipboard_->set_text("lunch at noon"));
  // False means that the step ran and found other text; an empty result, as for copy 1 above,
  // means that it had nothing to do.
  EXPECT_EQ(guard_->clear(3), false);
  EXPECT_EQ(clipboard_->text(), "lunch at noon");

  // A clear step that cannot be started runs at once and the copy answers internal.
  guard_->schedule_clear = [](std::uint64_t) { return false; };
  auto failed = copy();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "internal");
  // The clipboard held "lunch at noon" before this copy, so empty text shows that the phrase was
  // put there and then wiped.
  EXPECT_EQ(clipboard_->text(), std::string());
  guard_->clipboard = nullptr;
  auto no_clipboard = copy();
  ASSERT_FALSE(no_clipboard);
  // The window is still open here, so the code is internal and not unlock_failed.
  EXPECT_EQ(no_clipboard.error().code, "internal");
}

TEST_F(RecoveryPhraseCommands, CheckCommandsAndForget) {
  auto view = recovery_phrase_view_body(running_->slot().get());
  ASSERT_TRUE(view) << view.error().code;
  EXPECT_TRUE(view->held_for_check);
  EXPECT_TRUE(view->viewable);
  auto snooze = recovery_check_snooze_body(running_->slot().get(), 31);
  ASSERT_FALSE(snooze);
  EXPECT_EQ(snooze.error().code, "invalid_setting");
  // Position 3 is given twice with words that do not fit; the answer is the ordinary mismatch.
  auto mismatch = recovery_check_answer_body(running_->slot().get(), {3, 3, 7},
                                             {as_secret("a"), as_secret("b"), as_secret("c")});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code, "phrase_mismatch");

  (void)revealed_text();
  running_->detach();
  // Forget empties Revealed even when the operation itself fails (no session here).
  auto failed = recovery_phrase_forget_body(running_->slot().get(), revealed_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "not_initialized");
  // With the session back, the copy can fail only because the reveal is gone. The clock has not
  // moved, so a reveal still held would have allowed it.
  running_->attach();
  auto after = copy();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, "unlock_failed");
}

}  // namespace
}  // namespace vantrel::shell
