// The whole program driven through WebKit's WebDriver service: a recovery phrase copied with
// `recovery_phrase_copy` is on the display's clipboard (read by xclip), and when the program ends
// its clean-up runs: the phrase is cleared, or, when something else was copied meanwhile (xclip
// owning the clipboard), that is left on the clipboard.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "context/context_fixture.hpp"
#include "display_world.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/python.hpp"
#include "web_driver.hpp"

namespace vantrel::shell {
namespace {

// Copies the onboarding's phrase through the real commands, prints it, waits for a line on its
// standard input and closes window "main" through the bridge, which ends the program.
constexpr std::string_view kCopyAndCloseScript = R"py(
driver.set_script_timeout(60)

COPY = """
const done = arguments[arguments.length - 1];
const ipc = window.__VANTREL_IPC__;
(async () => {
  await ipc.invoke("onboarding_begin", {handle: "phrasetest"});
  const shown = await ipc.invoke("onboarding_phrase", {});
  const copied = await ipc.invoke("recovery_phrase_copy", {source: "onboarding"});
  return "phrase " + shown.words.join(" ") + "\\ncopy " + JSON.stringify(copied);
})().then(done, (e) => done("failed " + JSON.stringify(e)));
"""
end = time.time() + 30
while time.time() < end and not driver.execute_script("return !!window.__VANTREL_IPC__"):
    time.sleep(0.05)
print(driver.execute_async_script(COPY), flush=True)
sys.stdin.readline()
try:
    driver.execute_script("window.__VANTREL_IPC__.invoke('plugin:window|close', {}); return 1;")
except Exception:
    pass  # the window, and the session's browsing context with it, may go at once
print("closed", flush=True)
try:
    driver.quit()
except Exception:
    pass
)py";

// What the display's clipboard holds as text, or none.
std::optional<std::string> clipboard_text() {
  return testing::command_line("timeout 5 xclip -selection clipboard -o 2>/dev/null");
}

TEST(PhraseClipboardE2e, TheCopiedPhraseIsClearedWhenTheProgramEndsUnlessCopiedOver) {
  VANTREL_NEED_DISPLAY(world);
  std::string why = testing::WebDriverService::missing();
  if (why.empty() && !vantrel::testing::program_installed("xclip"))
    why = "xclip is not installed (scripts/install-deps installs it)";
  if (!why.empty()) {
    if (vantrel::testing::in_ci()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  const auto python = vantrel::testing::find_python_with("selenium");

  struct Case {
    const char* name;
    bool copied_over;  // the user copies something else before the program ends
  };
  for (const Case& c : {Case{"left on the clipboard", false}, Case{"copied over", true}}) {
    SCOPED_TRACE(c.name);
    testing::TempFolder scratch;
    scratch.write("drive.py",
                  std::string(testing::kDriverPrelude) + std::string(kCopyAndCloseScript));
    scratch.write("other.txt", "the user's own text");
    testing::OwnProfile profile(scratch.path());
    ASSERT_TRUE(profile.ready());
    testing::WebDriverService driver;
    ASSERT_TRUE(driver.start(scratch.path() / "driver.log", profile.env()));
    vantrel::testing::ChildProcess page;
    ASSERT_TRUE(
        page.start({*python, (scratch.path() / "drive.py").string(), std::to_string(driver.port()),
                    vantrel::testing::beside_test(VANTREL_PROGRAM)},
                   true));
    const auto phrase_line = page.read_line(std::chrono::seconds(90));
    const auto copy_line = page.read_line(std::chrono::seconds(5));
    ASSERT_TRUE(phrase_line && phrase_line->starts_with("phrase ")) << driver.log();
    const std::string phrase = phrase_line->substr(7);
    EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 23) << "not 24 words: " << phrase;
    ASSERT_TRUE(copy_line) << driver.log();
    EXPECT_EQ(*copy_line, R"(copy {"clearAfterSecs":60,"historyExcluded":true})");
    // The phrase is on the display's clipboard, served by the program.
    EXPECT_EQ(clipboard_text(), phrase);

    vantrel::testing::ChildProcess owner;
    if (c.copied_over) {
      ASSERT_TRUE(owner.start({"xclip", "-selection", "clipboard", "-quiet", "-i",
                               (scratch.path() / "other.txt").string()}));
      ASSERT_TRUE(vantrel::testing::eventually(
          [] { return clipboard_text() == "the user's own text"; }, std::chrono::seconds(10)));
    }
    ASSERT_TRUE(page.write_line("close"));
    EXPECT_EQ(page.read_line(std::chrono::seconds(30)), "closed") << driver.log();
    // The program's loop ends with its window; the clean-up runs after it, before the exit.
    const std::string expired = std::string("event=recovery_phrase_clipboard_expired cleared=") +
                                (c.copied_over ? "false" : "true");
    EXPECT_TRUE(vantrel::testing::eventually(
        [&] { return driver.log().find(expired) != std::string::npos; }, std::chrono::seconds(30)))
        << driver.log();
    EXPECT_TRUE(
        vantrel::testing::eventually([&] { return !page.running(); }, std::chrono::seconds(30)));
    const std::string log = driver.log();
    EXPECT_LT(log.find("event=close_requested window=main"), log.find(expired)) << log;
    // What the user copied stays; the phrase never does.
    EXPECT_NE(clipboard_text(), phrase);
    if (c.copied_over) {
      EXPECT_EQ(clipboard_text(), "the user's own text");
    }
    owner.stop();
    page.stop();
    driver.stop();
  }
}

}  // namespace
}  // namespace vantrel::shell
