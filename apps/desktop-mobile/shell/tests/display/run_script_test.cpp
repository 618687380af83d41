// scripts/run on a machine without a display: it starts its own Xvfb, shows window "main" there,
// saves a screenshot of the frame, and stops that Xvfb when the program ends.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "display_world.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/eventually.hpp"

namespace vantrel::shell {
namespace {

namespace fs = std::filesystem;

// Reads what `fd` has until `until` appears in it or `deadline` passes; what was read.
std::string read_until(int fd, std::string_view until,
                       std::chrono::steady_clock::time_point deadline) {
  std::string out;
  while (out.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The PID of a running child of `parent` whose executable is `exe` (a full path, or a file name
// matched against the executable's name), or 0.
pid_t child_running(pid_t parent, const fs::path& exe) {
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                   "/children");
  for (pid_t child = 0; in >> child;) {
    std::error_code ec;
    const fs::path running = fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
    if (ec) continue;
    if (exe.has_parent_path() ? running == exe : running.filename() == exe) return child;
  }
  return 0;
}

TEST(RunScriptE2e, WithoutADisplayItShowsTheFrameOnItsOwnXvfbAndStopsItWhenTheProgramEnds) {
  // The world's checks (Xvfb, the bus, the web process's sandbox) apply to the script's display
  // too; the script is then run as if this machine had none.
  VANTREL_NEED_DISPLAY(world);
  for (const char* tool : {"xdotool", "import", "convert"}) {
    if (!vantrel::testing::program_installed(tool)) {
      const std::string why =
          std::string(tool) + " is not installed (scripts/install-deps installs it)";
      if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true")
        FAIL() << why;
      GTEST_SKIP() << why;
    }
  }
  std::string scratch_text = "/tmp/vr-XXXXXX";
  ASSERT_NE(::mkdtemp(scratch_text.data()), nullptr);
  const fs::path scratch = scratch_text;
  for (const char* d : {"home", "data", "runtime", "run"}) fs::create_directories(scratch / d);
  fs::permissions(scratch / "runtime", fs::perms::owner_all);
  const fs::path shot = scratch / "run-screenshot.png";
  const std::string program_file = vantrel::testing::beside_test(VANTREL_PROGRAM);
  const std::string script = vantrel::testing::beside_test(VANTREL_SOURCE_DIR) + "/scripts/run";

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::setpgid(0, 0);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("HOME", (scratch / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (scratch / "runtime").c_str(), 1);
    ::setenv("VANTREL_RUN_PROGRAM", program_file.c_str(), 1);
    ::setenv("VANTREL_RUN_DIR", (scratch / "run").c_str(), 1);
    ::setenv("VANTREL_RUN_SHOT", shot.c_str(), 1);
    // The built-in deployment with a directory nobody answers at: no local services are started.
    ::setenv("VANTREL_DIRECTORY_URL", "http://127.0.0.1:9", 1);
    ::execl("/bin/bash", "bash", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  const std::string said = read_until(out[0], "screenshot saved to",
                                      std::chrono::steady_clock::now() + std::chrono::seconds(120));
  const bool saved = said.find("screenshot saved to " + shot.string()) != std::string::npos;

  // The script's own display, as it printed it.
  std::string display;
  if (const auto at = said.find("private Xvfb at :"); at != std::string::npos) {
    const auto start = at + std::string_view("private Xvfb at :").size();
    display = said.substr(start, said.find_first_not_of("0123456789", start) - start);
  }
  std::optional<std::string> deviation;
  if (saved) {
    std::error_code ec;
    fs::copy_file(shot, testing::test_output_dir() / "run-script-screenshot.png",
                  fs::copy_options::overwrite_existing, ec);
    deviation = testing::command_line("convert '" + shot.string() +
                                      "' -format '%[fx:standard_deviation]' info:");
  }

  // The script's own children: the program and its Xvfb, by their executables.
  const pid_t program = child_running(pid, fs::canonical(program_file));
  const pid_t xvfb = child_running(pid, "Xvfb");

  // The program is asked to end: the script ends with it and stops its Xvfb.
  if (program > 0) ::kill(program, SIGTERM);
  int status = 0;
  const bool ended = vantrel::testing::eventually(
      [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30));
  if (!ended) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(out[0]);

  EXPECT_TRUE(saved) << said;
  ASSERT_FALSE(display.empty()) << said;
  EXPECT_NE(":" + display, world->display.name()) << "the script used the test's own display";
  ASSERT_TRUE(deviation) << said;
  EXPECT_GT(std::stod(*deviation), 0.0) << "the screenshot is blank";
  ASSERT_GT(program, 0) << "the script runs no program " << program_file;
  ASSERT_GT(xvfb, 0) << "the script runs no Xvfb of its own";
  EXPECT_TRUE(ended) << "the script did not end with its program";
  if (ended) {
    // The program's end is the script's: SIGTERM ends the program's loop, it stops and exits 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_TRUE(vantrel::testing::eventually(
      [&] { return ::kill(xvfb, 0) != 0 && !fs::exists("/tmp/.X11-unix/X" + display); },
      std::chrono::seconds(5)))
      << "the script's Xvfb still runs on :" << display;
  std::error_code ec;
  fs::remove_all(scratch, ec);
}

}  // namespace
}  // namespace vantrel::shell
