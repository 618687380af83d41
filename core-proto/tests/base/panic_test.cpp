/*
 * Checks how a panic reports and aborts, and how hooks are installed, chained and replaced. Tests
 * that really panic run inside EXPECT_EXIT, in a child process, so neither the abort nor the hook
 * set there reaches the other tests. The last test stays in the test process and must put the hook
 * back itself.
 */
#include "vantrel/proto/base/panic.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

namespace vantrel::proto {
namespace {

TEST(PanicDeathTest, DefaultHookPrintsTheLocationAndMessageThenAborts) {
  // The pattern also fixes roughly where in the file this call stands, so moving it far down
  // breaks the match.
  EXPECT_EXIT(panic("broken invariant"), ::testing::KilledBySignal(SIGABRT),
              R"(panicked at .*panic_test\.cpp:1[0-9]:[0-9]+: broken invariant)");
}

TEST(PanicDeathTest, HooksChainThroughTheOneTheyReplace) {
  EXPECT_EXIT(
      {
        auto previous = set_panic_hook(nullptr);  // the default
        set_panic_hook([previous](const PanicInfo& info) {
          std::fprintf(stderr, "hook saw line %u\n", static_cast<unsigned>(info.location.line()));
          previous(info);
        });
        std::thread([] { panic("on a worker"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), R"(hook saw line [0-9]+.*panicked at .*: on a worker)");
}

TEST(PanicDeathTest, UpdateWrapsTheInstalledHookInOneStep) {
  EXPECT_EXIT(
      {
        update_panic_hook([](PanicHook previous) -> PanicHook {
          return [previous](const PanicInfo& info) {
            std::fputs("wrapper first\n", stderr);
            previous(info);
          };
        });
        panic("wrapped");
      },
      ::testing::KilledBySignal(SIGABRT), "wrapper first.*panicked at .*: wrapped");
}

TEST(PanicDeathTest, AThrowingOrPanickingHookStillAborts) {
  // The hook prints nothing itself, so the expected text shows that panic still reports the first
  // message when a hook throws.
  EXPECT_EXIT(
      {
        set_panic_hook([](const PanicInfo&) { throw std::runtime_error("hook failed"); });
        panic("first");
      },
      ::testing::KilledBySignal(SIGABRT), "panicked at .*: first");
  EXPECT_EXIT(
      {
        set_panic_hook([](const PanicInfo&) { panic("again"); });
        panic("first");
      },
      ::testing::KilledBySignal(SIGABRT), "panicked at .*: again");
}

TEST(Panic, SetHookAnswersThePreviousOne) {
  int calls = 0;
  PanicHook mine = [&calls](const PanicInfo&) { ++calls; };
  PanicHook before = set_panic_hook(mine);
  ASSERT_TRUE(before);
  // Puts the earlier hook back before calls goes out of scope, since mine refers to it. The hook
  // handed back is then called directly, which counts without aborting.
  PanicHook back = set_panic_hook(std::move(before));
  ASSERT_TRUE(back);
  back(PanicInfo{"x", std::source_location::current()});
  EXPECT_EQ(calls, 1);
  set_panic_hook(nullptr);
}

}  // namespace
}  // namespace vantrel::proto
