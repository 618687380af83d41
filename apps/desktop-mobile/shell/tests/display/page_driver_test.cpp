// The program itself driven through WebKit's WebDriver service by python3-selenium: the title
// bar's buttons act on window "main".

#include <gtest/gtest.h>

#include <string>

#include "context/context_fixture.hpp"
#include "display_world.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/python.hpp"
#include "web_driver.hpp"

namespace vantrel::shell {
namespace {

// After the prelude: the title bar's buttons clicked as a user would. The page learns each state
// from the window's state event, however long the window manager takes to apply it.
constexpr std::string_view kTitleBarScript = R"py(
def until(script, seconds=60):
    end = time.time() + seconds
    while time.time() < end:
        if driver.execute_script(script):
            return True
        time.sleep(0.05)
    return False

# A click lands where the button was when the driver measured it: while the window manager is
# still settling the window's new size, it can land beside the button, as a person's click can.
# So each click waits for the page's size to hold still first, and a button whose click changed
# nothing is clicked again, as a person would.
def settled(seconds=30):
    end = time.time() + seconds
    last, same = None, 0
    while time.time() < end and same < 5:
        try:
            size = driver.execute_script("return [window.innerWidth, window.innerHeight]")
        except Exception:  # the window has gone
            return
        same = same + 1 if size == last else 0
        last = size
        time.sleep(0.1)

def click_until(css, script, tries=4):
    for _ in range(tries):
        settled()
        try:
            driver.find_element(By.CSS_SELECTOR, css).click()
        except Exception as e:
            print("click", css, type(e).__name__, flush=True)
        if until(script, 15):
            return True
    return False

print("booted", until("return document.documentElement.hasAttribute('data-booted')"), flush=True)
print("maximized", click_until(".titlebar-maximize", "return document.querySelector('.titlebar').classList.contains('maximized')"), flush=True)
print("label", driver.find_element(By.CSS_SELECTOR, ".titlebar-maximize").get_attribute("aria-label"), flush=True)
print("restored", click_until(".titlebar-maximize", "return !document.querySelector('.titlebar').classList.contains('maximized')"), flush=True)
print("label", driver.find_element(By.CSS_SELECTOR, ".titlebar-maximize").get_attribute("aria-label"), flush=True)
def gone(seconds):
    end = time.time() + seconds
    while time.time() < end:
        try:
            driver.execute_script("return 1")
        except Exception:
            return True
        time.sleep(0.1)
    return False

# The close button is clicked again, as above, until the window has gone. The session ends once
# the window is gone (or after a minute), not before the page asked for the close.
clicks = 0
end = time.time() + 60
while time.time() < end:
    clicks += 1
    settled(10)
    try:
        driver.find_element(By.CSS_SELECTOR, ".titlebar-close").click()
    except Exception as e:  # the window, and the session's browsing context with it, may go at once
        print("click", clicks, type(e).__name__, flush=True)
    if gone(10):
        break
print("clicked close", clicks, flush=True)
try:
    driver.quit()
except Exception:
    pass
)py";

TEST(PageDriverE2e, TitleBarButtonsMaximizeAndClose) {
  VANTREL_NEED_DISPLAY(world);
  if (const std::string why = testing::WebDriverService::missing(); !why.empty()) {
    const char* ci = ::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << why;
    GTEST_SKIP() << why;
  }
  const auto python = vantrel::testing::find_python_with("selenium");
  testing::TempFolder scratch;
  scratch.write("drive.py", std::string(testing::kDriverPrelude) + std::string(kTitleBarScript));
  // The program's profile, settings and runtime folder are the test's own.
  testing::OwnProfile profile(scratch.path());
  ASSERT_TRUE(profile.ready());
  // The service and the program it launches log into one file; the program logs its events.
  testing::WebDriverService driver;
  ASSERT_TRUE(driver.start(scratch.path() / "driver.log", profile.env()));
  const int port = driver.port();

  const std::string command = *python + " " + (scratch.path() / "drive.py").string() + " " +
                              std::to_string(port) + " " +
                              vantrel::testing::beside_test(VANTREL_PROGRAM) + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (::fgets(buf, sizeof buf, p)) out += buf;
  const int status = ::pclose(p);
  // The close click reaches the program's main loop after the script has its answer, so its
  // log line is waited for before the service, and the program with it, is stopped.
  (void)vantrel::testing::eventually(
      [&] { return driver.log().find("event=close_requested window=main") != std::string::npos; },
      std::chrono::seconds(60));
  driver.stop();
  const std::string logged = driver.log();

  EXPECT_EQ(status, 0) << out << logged;
  EXPECT_NE(out.find("booted True"), std::string::npos) << out;
  EXPECT_NE(out.find("maximized True"), std::string::npos) << out;
  EXPECT_NE(out.find("label Restore"), std::string::npos) << out;
  EXPECT_NE(out.find("restored True"), std::string::npos) << out;
  EXPECT_NE(out.find("label Maximize"), std::string::npos) << out;
  EXPECT_NE(out.find("clicked close"), std::string::npos) << out;
  EXPECT_NE(logged.find("event=automation_mode"), std::string::npos) << logged;
  EXPECT_NE(logged.find("event=close_requested window=main"), std::string::npos) << logged;
}

}  // namespace
}  // namespace vantrel::shell
