// The program itself driven through WebKit's WebDriver service by python3-selenium: the title
// bar's buttons act on window "main".

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "context/context_fixture.hpp"
#include "display_world.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/python.hpp"

namespace vantrel::shell {
namespace {

constexpr std::string_view kDriverScript = R"py(
import sys, time
from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.webkitgtk.options import Options

port, binary = sys.argv[1], sys.argv[2]
options = Options()
options.binary_location = binary
# The service launches a browser of its choice with no argument: the program is told by
# "--automation" that it is driven. The session is matched against the name the program gives
# its automation sessions.
options.add_argument("--automation")
options.set_capability("browserName", "vantrel")
driver = webdriver.Remote(command_executor="http://127.0.0.1:" + port, options=options)

def until(script, seconds=20):
    end = time.time() + seconds
    while time.time() < end:
        if driver.execute_script(script):
            return True
        time.sleep(0.05)
    return False

print("booted", until("return document.documentElement.hasAttribute('data-booted')"), flush=True)
driver.find_element(By.CSS_SELECTOR, ".titlebar-maximize").click()
print("maximized", until("return document.querySelector('.titlebar').classList.contains('maximized')"), flush=True)
print("label", driver.find_element(By.CSS_SELECTOR, ".titlebar-maximize").get_attribute("aria-label"), flush=True)
close = driver.find_element(By.CSS_SELECTOR, ".titlebar-close")
try:
    close.click()  # the window, and the session's browsing context with it, may go at once
except Exception:
    pass
print("clicked close", flush=True)
try:
    driver.quit()
except Exception:
    pass
)py";

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PageDriverE2e, TitleBarButtonsMaximizeAndClose) {
  VANTREL_NEED_DISPLAY(world);
  const auto python = vantrel::testing::find_python_with("selenium");
  if (!vantrel::testing::program_installed("WebKitWebDriver") || !python) {
    const char* ci = ::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "WebKitWebDriver or python3-selenium missing";
    GTEST_SKIP() << "WebKitWebDriver (webkit2gtk-driver) or python3-selenium is not installed";
  }
  testing::TempFolder scratch;
  scratch.write("drive.py", kDriverScript);
  const auto log = scratch.path() / "driver.log";
  const int port = free_loopback_port();
  ASSERT_GT(port, 0);

  // The service and the program it launches log into one file; the program logs its events.
  ::setenv("VANTREL_LOG", "info", 1);
  vantrel::testing::ChildProcess driver;
  ASSERT_TRUE(driver.start({"sh", "-c",
                            "exec WebKitWebDriver --host=127.0.0.1 --port=" + std::to_string(port) +
                                " >>'" + log.string() + "' 2>&1"}));
  ASSERT_TRUE(vantrel::testing::eventually(
      [&] {
        return testing::command_line("python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", " +
                                     std::to_string(port) + "), 1)' && echo up")
            .has_value();
      },
      std::chrono::seconds(10)));

  const std::string command = *python + " " + (scratch.path() / "drive.py").string() + " " +
                              std::to_string(port) + " " + VANTREL_PROGRAM + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (::fgets(buf, sizeof buf, p)) out += buf;
  const int status = ::pclose(p);
  driver.stop();
  ::unsetenv("VANTREL_LOG");
  const std::string logged = file_text(log);

  EXPECT_EQ(status, 0) << out << logged;
  EXPECT_NE(out.find("booted True"), std::string::npos) << out;
  EXPECT_NE(out.find("maximized True"), std::string::npos) << out;
  EXPECT_NE(out.find("label Restore"), std::string::npos) << out;
  EXPECT_NE(out.find("clicked close"), std::string::npos) << out;
  EXPECT_NE(logged.find("event=automation_mode"), std::string::npos) << logged;
  EXPECT_NE(logged.find("event=close_requested window=main"), std::string::npos) << logged;
}

}  // namespace
}  // namespace vantrel::shell
