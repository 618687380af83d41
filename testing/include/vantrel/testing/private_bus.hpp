#pragma once
// A private message bus for tests: dbus-daemon with the session policy on a socket in a scratch
// folder of its own, stopped by its PID, so nothing a test does reaches the machine's buses. The
// daemon ends with the test process on every path: stopped here, or by its watchdog when the
// process ends without stopping it (a crash, a kill by the test runner, an exit that skips
// destructors), which removes the folder too.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/testdata.hpp"

namespace vantrel::testing {

class PrivateBus {
 public:
  PrivateBus() = default;
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() { stop(); }

  // Starts the daemon and reads the address it listens on; false when it did not start.
  bool start() {
    if (!address_.empty()) return true;
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-bus-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return false;
    dir_ = tmpl;
    owner_ = ::getpid();
    const std::string address = "unix:path=" + (dir_ / "bus").string();
    if (!daemon_.start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                        "--address=" + address}) ||
        !daemon_.end_with_this_process(dir_)) {
      stop();
      return false;
    }
    auto line = daemon_.read_line(std::chrono::milliseconds(5000));
    if (!line) return false;
    address_ = *line;
    return true;
  }
  // In a child forked from the process that started it, this lets go of the bus and leaves the
  // daemon and its folder to the starter.
  void stop() {
    daemon_.stop();
    address_.clear();
    std::error_code ec;
    if (!dir_.empty() && owner_ == ::getpid()) std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
  const std::string& address() const { return address_; }
  const std::filesystem::path& folder() const { return dir_; }
  pid_t pid() const noexcept { return daemon_.pid(); }

 private:
  std::filesystem::path dir_;
  pid_t owner_ = -1;
  ChildProcess daemon_;
  std::string address_;
};

}  // namespace vantrel::testing

// Starts a private bus named `var`; skips without dbus-daemon (fails under CI=true).
#define VANTREL_PRIVATE_BUS(var)                                                  \
  if (!::vantrel::testing::program_installed("dbus-daemon")) {                    \
    if (::vantrel::testing::in_ci()) FAIL() << "dbus-daemon is not installed";    \
    GTEST_SKIP() << "dbus-daemon is not installed (apt-get install dbus-daemon)"; \
  }                                                                               \
  ::vantrel::testing::PrivateBus var;                                             \
  ASSERT_TRUE(var.start())
