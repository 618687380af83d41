// The copied recovery phrase's guard: the clear step wipes the clipboard only while it holds the
// copied text, a later copy takes over from an earlier one, and the program's exit clears the
// latest copy.

#include "vantrel/shell/recovery/phrase_clipboard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../startup/startup_world.hpp"
#include "vantrel/shell/host/fake_desktop_services.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::shell {
namespace {

constexpr std::string_view kPhrase =
    "abandon ability able about above absent absorb abstract absurd abuse access accident "
    "account accuse achieve acid acoustic acquire across act action actor actress actual";

std::vector<std::string> cleared_fields(const rt::log::CaptureLayer& log) {
  std::vector<std::string> out;
  for (const auto& r : log.named("recovery_phrase_clipboard_expired"))
    for (const auto& [k, v] : r.fields)
      if (k == "cleared") out.push_back(v);
  return out;
}

TEST(PhraseClipboard, TheExitClearsTheClipboardOnlyWhileItHoldsThePhrase) {
  struct Case {
    const char* name;
    std::optional<std::string> on_clipboard_at_exit;  // none: the clipboard holds no text
    std::optional<std::string> left;
    const char* cleared;
  };
  const std::vector<Case> cases = {
      {"the phrase is still there", std::string(kPhrase), std::string(), "true"},
      {"the user copied something else", std::string("lunch at noon"), std::string("lunch at noon"),
       "false"},
      {"the phrase with one more character", std::string(kPhrase) + " ", std::string(kPhrase) + " ",
       "false"},
      {"the clipboard holds no text", std::nullopt, std::nullopt, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StartupWorld w;
    auto* guard = w.parts.states->find<PhraseClipboard>();
    ASSERT_NE(guard, nullptr) << "the program registers the guard";
    auto clipboard = std::make_shared<testing::FakeClipboard>();
    ASSERT_TRUE(clipboard->set_text(std::string(kPhrase)));
    ASSERT_EQ(guard->remember_copy(clipboard, kPhrase), 1u);
    if (c.on_clipboard_at_exit) {
      ASSERT_TRUE(clipboard->set_text(*c.on_clipboard_at_exit));
    } else {
      // A fresh clipboard stands for one whose text went away.
      clipboard = std::make_shared<testing::FakeClipboard>();
      ASSERT_EQ(guard->remember_copy(clipboard, kPhrase), 2u);
    }
    clear_copied_phrase(*w.app);
    EXPECT_EQ(clipboard->text(), c.left);
    EXPECT_EQ(cleared_fields(*w.log), (std::vector<std::string>{c.cleared}));
    // The copy is forgotten once its clear step ran: a second exit does nothing.
    clear_copied_phrase(*w.app);
    EXPECT_EQ(cleared_fields(*w.log).size(), 1u);
  }
}

TEST(PhraseClipboard, ALaterCopyTakesOverAndNothingCopiedLeavesTheClipboardAlone) {
  testing::StartupWorld w;
  auto* guard = w.parts.states->find<PhraseClipboard>();
  ASSERT_NE(guard, nullptr);
  auto clipboard = std::make_shared<testing::FakeClipboard>();
  ASSERT_TRUE(clipboard->set_text("the user's own text"));

  // Nothing copied: the exit neither reads nor changes the clipboard, and logs nothing.
  EXPECT_EQ(guard->latest(), 0u);
  clear_copied_phrase(*w.app);
  EXPECT_EQ(clipboard->text(), "the user's own text");
  EXPECT_TRUE(cleared_fields(*w.log).empty());

  ASSERT_TRUE(clipboard->set_text(std::string(kPhrase)));
  ASSERT_EQ(guard->remember_copy(clipboard, kPhrase), 1u);
  ASSERT_EQ(guard->remember_copy(clipboard, kPhrase), 2u);
  // The first copy's clear step finds the second waiting and does nothing.
  EXPECT_EQ(guard->clear(1), std::nullopt);
  EXPECT_EQ(clipboard->text(), kPhrase);
  EXPECT_TRUE(cleared_fields(*w.log).empty());
  // The second's clears it.
  EXPECT_EQ(guard->clear(2), true);
  EXPECT_EQ(clipboard->text(), "");
  EXPECT_EQ(cleared_fields(*w.log), (std::vector<std::string>{"true"}));
}

// Copies made on two threads at once: the latest number is always the pending copy's, so the
// exit's clear step finds it and wipes the clipboard.
TEST(PhraseClipboard, CopiesFromTwoThreadsLeaveTheLatestPending) {
  for (int round = 0; round < 20; ++round) {
    PhraseClipboard guard;
    auto clipboard = std::make_shared<testing::FakeClipboard>();
    ASSERT_TRUE(clipboard->set_text(std::string(kPhrase)));
    auto copy = [&] {
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(guard.remember_copy(clipboard, kPhrase));
    };
    std::thread a(copy);
    std::thread b(copy);
    a.join();
    b.join();
    ASSERT_EQ(guard.latest(), 400u);
    EXPECT_EQ(guard.clear(guard.latest()), true) << "round " << round;
    EXPECT_EQ(clipboard->text(), "");
  }
}

// The real clear thread, with its delay shortened: two copies in a row leave one clear (the
// second's), which wipes the clipboard on the thread; a guard gone before its thread wakes leaves
// the clipboard alone. Run under ThreadSanitizer too.
TEST(PhraseClipboard, TheClearThreadWipesOnlyTheLatestCopyAndOutlivesNoGuard) {
  using namespace std::chrono_literals;
  auto log = std::make_shared<rt::log::CaptureLayer>();
  rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {log});
  auto clipboard = std::make_shared<testing::FakeClipboard>();
  // The phrase copied and its clear thread started: the copy's number, 0 when either failed.
  auto copied = [&](PhraseClipboard& guard) -> std::uint64_t {
    if (!clipboard->set_secret_text(std::string(kPhrase))) return 0;
    const auto number = guard.remember_copy(clipboard, kPhrase);
    return number && guard.start_clear(*number) ? *number : 0;
  };
  {
    auto guard = std::make_shared<PhraseClipboard>();
    guard->clear_delay = 50ms;
    ASSERT_TRUE(copied(*guard));
    const std::uint64_t second = copied(*guard);
    ASSERT_EQ(second, 2u);
    EXPECT_TRUE(vantrel::testing::eventually([&] { return clipboard->text() == ""; }, 10s));
    EXPECT_TRUE(
        vantrel::testing::eventually([&] { return cleared_fields(*log).size() == 1; }, 10s));
    EXPECT_EQ(cleared_fields(*log), (std::vector<std::string>{"true"}));
    EXPECT_EQ(guard->clear(second), std::nullopt);  // already run
  }
  {
    auto guard = std::make_shared<PhraseClipboard>();
    guard->clear_delay = 200ms;
    ASSERT_TRUE(copied(*guard));
    guard.reset();
    std::this_thread::sleep_for(600ms);  // past the delay: a thread that held on would clear
    EXPECT_EQ(clipboard->text(), kPhrase);
    EXPECT_EQ(cleared_fields(*log).size(), 1u);
  }
  rt::log::uninstall();
}

}  // namespace
}  // namespace vantrel::shell
