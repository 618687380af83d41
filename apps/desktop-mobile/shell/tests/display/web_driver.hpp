#pragma once
// WebKit's WebDriver service (`WebKitWebDriver`) on a free loopback port, for the tests that
// drive the program through python3-selenium: started with the environment the program it
// launches should see, its output and the program's in one log file, stopped by its PID.

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "display_world.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/python.hpp"

namespace vantrel::shell::testing {

inline int free_loopback_port() {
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

inline std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A program's own profile for one test: HOME and the XDG folders under `home`, and a runtime
// folder of its own in /tmp (the single instance's socket path must stay short), removed with
// this. Another program started beside it (another test's) then shares neither its data nor
// its single instance.
class OwnProfile {
 public:
  explicit OwnProfile(std::filesystem::path home) : home_(std::move(home)) {
    std::string run = "/tmp/vp-XXXXXX";
    if (::mkdtemp(run.data()) != nullptr) run_ = std::move(run);
  }
  ~OwnProfile() {
    std::error_code ec;
    if (!run_.empty()) std::filesystem::remove_all(run_, ec);
  }
  OwnProfile(const OwnProfile&) = delete;
  OwnProfile& operator=(const OwnProfile&) = delete;
  bool ready() const { return !run_.empty(); }
  // The environment of the program: the folders above, the built-in deployment with its
  // directory asked on a closed loopback port (it never answers), and info logging.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", home_.string()},
            {"XDG_DATA_HOME", (home_ / "data").string()},
            {"XDG_CONFIG_HOME", (home_ / "config").string()},
            {"XDG_RUNTIME_DIR", run_},
            {"VANTREL_DIRECTORY_URL", "http://127.0.0.1:9"},
            {"VANTREL_LOG", "info"}};
  }

 private:
  std::filesystem::path home_;
  std::string run_;
};

// The start of every driving script: a session with the program at `binary` (its arguments
// after the script: the service's port, the program), in `driver`.
inline constexpr std::string_view kDriverPrelude = R"py(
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
)py";

class WebDriverService {
 public:
  // Why the service cannot run here (the driver or python3-selenium is missing), or empty.
  static std::string missing() {
    if (!vantrel::testing::program_installed("WebKitWebDriver") ||
        !vantrel::testing::find_python_with("selenium"))
      return "WebKitWebDriver (webkit2gtk-driver) or python3-selenium is not installed";
    return {};
  }

  // Starts the service with `env` added for it and the program it launches; whether it answers.
  bool start(const std::filesystem::path& log,
             const std::vector<std::pair<std::string, std::string>>& env) {
    log_ = log;
    port_ = free_loopback_port();
    if (port_ <= 0) return false;
    std::string command;
    for (const auto& [k, v] : env) command += k + "='" + v + "' ";
    command += "exec WebKitWebDriver --host=127.0.0.1 --port=" + std::to_string(port_) + " >>'" +
               log.string() + "' 2>&1";
    if (!process_.start({"sh", "-c", command})) return false;
    return vantrel::testing::eventually(
        [&] {
          return command_line(
                     "python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", " +
                     std::to_string(port_) + "), 1)' && echo up")
              .has_value();
        },
        std::chrono::seconds(10));
  }
  void stop() { process_.stop(); }
  int port() const noexcept { return port_; }
  std::string log() const { return file_text(log_); }

 private:
  vantrel::testing::ChildProcess process_;
  std::filesystem::path log_;
  int port_ = 0;
};

}  // namespace vantrel::shell::testing
