// The program itself under the private display: a deployment that does not load ends it with the
// localized report and exit code 1; the built-in deployment starts it up to the interface.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/child_output.hpp"
#include "display_world.hpp"
#include "vantrel/testing/beside_test.hpp"
#include "vantrel/testing/child_process.hpp"
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/local_services.hpp"
#include "vantrel/testing/python.hpp"

namespace vantrel::shell {
namespace {

using ProgramEnd = test_support::ChildOutput;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the program with `env` added to the environment until it ends or `limit` passes (then it
// is killed by its PID).
ProgramEnd run_program(const std::vector<std::pair<std::string, std::string>>& env,
                       std::chrono::seconds limit) {
  // Resolved before the fork: the child only calls what is safe after it.
  const std::string program = vantrel::testing::beside_test(VANTREL_PROGRAM);
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  return test_support::collect_child_output(pid, out[0], err[0],
                                            std::chrono::steady_clock::now() + limit);
}

// The output of a shell command, or none when it failed.
std::optional<std::string> command_output(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[256];
  while (::fgets(buf, sizeof buf, p)) out += buf;
  return ::pclose(p) == 0 ? std::optional(out) : std::nullopt;
}

// Waits (at most 20 s) for the message box by its title, keeps a screenshot of the screen and
// closes the box with Return; whether the box was found.
bool close_message_box(const std::filesystem::path& screenshot) {
  std::string id;
  const bool found = vantrel::testing::eventually(
      [&] {
        auto ids = command_output("xdotool search --name 'Quenvale could not start' 2>/dev/null");
        if (!ids || ids->empty()) return false;
        id = ids->substr(0, ids->find('\n'));
        return true;
      },
      std::chrono::seconds(20));
  if (!found) return false;
  (void)command_output("import -window root '" + screenshot.string() + "' 2>/dev/null");
  // The box takes the key once it is mapped and focused, which on a busy display can be after it
  // is found by its name: Return is pressed again until the box is gone.
  return vantrel::testing::eventually(
      [&] {
        (void)command_output("xdotool windowactivate --sync " + id +
                             " key Return 2>/dev/null || xdotool key --window " + id + " Return");
        auto ids = command_output("xdotool search --name 'Quenvale could not start' 2>/dev/null");
        return !ids || ids->empty();
      },
      std::chrono::seconds(20));
}

class StartupFailureE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (testing::DisplayWorld::get(why) == nullptr) {
      if (std::getenv("CI") != nullptr) FAIL() << why;
      GTEST_SKIP() << why;
    }
    home_ = std::filesystem::temp_directory_path() /
            ("vantrel-startup-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    // The single instance's socket lives in the runtime folder, and a Unix socket's path holds
    // at most 107 bytes: under the long scratch folder the claim would fail (and a second launch
    // would run as a first one), so the runtime folder is a short one of its own.
    std::string run = "/tmp/vq-XXXXXX";
    ASSERT_NE(::mkdtemp(run.data()), nullptr);
    run_ = run;
  }
  void TearDown() override {
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
    if (!run_.empty()) std::filesystem::remove_all(run_, ec);
  }
  std::vector<std::pair<std::string, std::string>> env(std::string deployment) const {
    return {{"HOME", home_.string()},
            {"XDG_DATA_HOME", (home_ / "data").string()},
            // The single instance's folder of this run's own, whatever the machine's is.
            {"XDG_RUNTIME_DIR", run_.string()},
            {"LC_ALL", "en_US.UTF-8"},
            {"VANTREL_DEPLOYMENT", std::move(deployment)}};
  }
  std::vector<std::string> crash_reports() const {
    std::vector<std::string> out;
    const auto dir = home_ / "data" / "dev.vantrel.desktop.trial" / "crash-reports";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      out.push_back(read_text(e.path()));
    return out;
  }
  std::filesystem::path home_;
  std::filesystem::path run_;
};

TEST_F(StartupFailureE2e, AMissingOrInvalidDeploymentFileEndsWithTheReport) {
  const std::string missing = (home_ / "missing.toml").string();
  const std::string invalid = (home_ / "invalid.toml").string();
  std::ofstream(invalid) << "this is [not a deployment\n";
  struct Case {
    std::string path;
    std::string cause;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {missing, "deployment_unreadable",
       "The deployment file named by the VANTREL_DEPLOYMENT environment variable could not be "
       "read (it is missing, or you are not allowed to open it).\n\nFile: " +
           missing + "\n\n"},
      {invalid, "deployment_invalid",
       "The deployment file named by the VANTREL_DEPLOYMENT environment variable is not valid: "},
  };
  std::size_t reports = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    bool box = false;
    std::thread closer([&] {
      box = close_message_box(
          std::filesystem::path(vantrel::testing::beside_test(VANTREL_SOURCE_DIR)) / "build" /
          ("startup-failure-" + c.cause + ".png"));
    });
    const ProgramEnd end = run_program(env(c.path), std::chrono::seconds(30));
    closer.join();
    EXPECT_TRUE(box) << "no message box titled \"Quenvale could not start\"";
    ASSERT_FALSE(end.timed_out) << end.err;
    ASSERT_TRUE(WIFEXITED(end.status)) << end.err;
    EXPECT_EQ(WEXITSTATUS(end.status), 1) << end.err;
    const std::string head = "Quenvale could not start\n\n" + c.message_start;
    const auto at = end.err.find(head);
    ASSERT_NE(at, std::string::npos) << end.err;
    EXPECT_NE(end.err.find("then start Quenvale again.\n", at), std::string::npos) << end.err;
    if (c.path == invalid) {
      EXPECT_NE(end.err.find("File: " + invalid + "\n"), std::string::npos);
    }
    EXPECT_NE(end.err.find("cause=" + c.cause), std::string::npos) << end.err;
    const auto files = crash_reports();
    ASSERT_EQ(files.size(), ++reports);
    bool found = false;
    for (const auto& text : files)
      if (text.find("cause = \"" + c.cause + "\"") != std::string::npos &&
          text.find("thread = \"main\"") != std::string::npos)
        found = true;
    EXPECT_TRUE(found) << files.back();
  }
}

TEST_F(StartupFailureE2e, AnEmptyVariableStartsWithTheBuiltInDeployment) {
  auto e = env("");
  e.emplace_back("VANTREL_CSP_SELFTEST", "1");
  e.emplace_back("VANTREL_LOG", "info");
  const ProgramEnd end = run_program(e, std::chrono::seconds(60));
  ASSERT_FALSE(end.timed_out) << end.err;
  ASSERT_TRUE(WIFEXITED(end.status)) << end.err;
  EXPECT_EQ(WEXITSTATUS(end.status), 0) << end.err;
  EXPECT_NE(end.out.find("CSP_SELFTEST blocked=true"), std::string::npos) << end.out << end.err;
  EXPECT_NE(end.err.find("event=deployment source=built_in"), std::string::npos) << end.err;
  EXPECT_TRUE(crash_reports().empty());
}

// The program against the local service stack: its deployment names the directory, presence and
// relay doubles on 127.0.0.1.
class ProgramE2e : public StartupFailureE2e {
 protected:
  void SetUp() override {
    StartupFailureE2e::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    services_ = std::make_unique<vantrel::testing::LocalServices>(
        vantrel::testing::LocalServices::Options{home_ / "services", 8});
  }
  void TearDown() override {
    services_.reset();
    StartupFailureE2e::TearDown();
  }
  std::vector<std::pair<std::string, std::string>> local_env() const {
    auto e = env(services_->deployment_path().string());
    for (const auto& variable : services_->environment()) e.push_back(variable);
    return e;
  }
  // The GETs of the support contact the directory double has had.
  std::size_t support_requests() const {
    std::size_t n = 0;
    for (const auto& r : services_->directory().server().requests())
      if (r.method == "GET" && r.target.starts_with("/v1/support-contact")) ++n;
    return n;
  }
  std::unique_ptr<vantrel::testing::LocalServices> services_;
};

TEST_F(ProgramE2e, StartsOnTheLocalDeploymentAndAsksForTheSupportContactOnce) {
  auto e = local_env();
  e.emplace_back("VANTREL_CSP_SELFTEST", "1");
  e.emplace_back("VANTREL_LOG", "info");
  const ProgramEnd end = run_program(e, std::chrono::seconds(60));
  ASSERT_FALSE(end.timed_out) << end.err;
  ASSERT_TRUE(WIFEXITED(end.status)) << end.err;
  EXPECT_EQ(WEXITSTATUS(end.status), 0) << end.err;
  EXPECT_NE(end.out.find("CSP_SELFTEST blocked=true"), std::string::npos) << end.out << end.err;
  EXPECT_NE(end.err.find("event=deployment source=override mode=sovereign"), std::string::npos)
      << end.err;
  std::size_t support = 0;
  for (const auto& r : services_->directory().server().requests())
    if (r.method == "GET" && r.target.starts_with("/v1/support-contact")) ++support;
  EXPECT_EQ(support, 1u);
}

// A program left running while the test looks at it: its standard output and error go to one log
// file; it is killed by its PID when the test is done with it.
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::pair<std::string, std::string>>& env,
                 const std::vector<std::string>& args, std::filesystem::path log)
      : log_(std::move(log)) {
    std::vector<std::string> argv{vantrel::testing::beside_test(VANTREL_PROGRAM)};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) ::_exit(126);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (none >= 0) ::dup2(none, 0);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
  }
  ~RunningProgram() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  std::string log() const { return read_text(log_); }
  // Whether the log holds `part` before `limit` passes.
  bool logged(const std::string& part, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return vantrel::testing::eventually(
               [&] { return log().find(part) != std::string::npos || !running(); }, limit) &&
           log().find(part) != std::string::npos;
  }
  // Its exit status when it ends before `limit`.
  std::optional<int> wait_end(std::chrono::seconds limit) {
    vantrel::testing::eventually([&] { return !running(); }, limit);
    return status_;
  }
  bool running() {
    if (status_) return false;
    int status = 0;
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return false;
    }
    return true;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Whether a window titled "Quenvale" is mapped on the display.
bool main_window_mapped() {
  auto ids = command_output("xdotool search --onlyvisible --name '^Quenvale$' 2>/dev/null");
  return ids && !ids->empty();
}

// The status-notifier watcher double on the private bus, and the program's tray item on it.
class TrayWatcher {
 public:
  // Empty when the watcher runs, else why it does not.
  std::string start() {
    auto python = vantrel::testing::find_python_with("gi");
    if (!python) return "python3-gi is missing (scripts/install-deps installs it)";
    if (!process_.start({*python, vantrel::testing::beside_test(VANTREL_SN_WATCHER)}))
      return "the watcher did not start";
    const auto ready = process_.read_line(std::chrono::seconds(10));
    if (ready != "ready") return "the watcher did not own its name";
    return {};
  }
  // The sender and object path of the first item that registers, within `limit`.
  std::optional<std::pair<std::string, std::string>> item(std::chrono::seconds limit) {
    const auto line = process_.read_line(limit);
    if (!line || !line->starts_with("registered ")) return std::nullopt;
    const std::string rest = line->substr(11);
    const auto space = rest.find(' ');
    return std::pair{rest.substr(0, space), rest.substr(space + 1)};
  }
  void stop() { process_.stop(); }

 private:
  vantrel::testing::ChildProcess process_;
};

// Clicks the tray menu's entry labelled `label` as a status-notifier host does (dbusmenu's Event
// "clicked"); whether the entry was found and the call went through.
bool click_tray_entry(const std::string& sender, const std::string& item_path,
                      const std::string& label, std::string& why) {
  const std::string to = "gdbus call --session --dest '" + sender + "' ";
  auto menu = command_output(to + "--object-path '" + item_path +
                             "' --method org.freedesktop.DBus.Properties.Get "
                             "org.kde.StatusNotifierItem Menu 2>&1");
  if (!menu) return (why = "no Menu property"), false;
  const auto at = menu->find("'/");
  if (at == std::string::npos) return (why = "no menu path in " + *menu), false;
  const std::string menu_path = menu->substr(at + 1, menu->find('\'', at + 1) - at - 1);
  auto layout =
      command_output(to + "--object-path '" + menu_path +
                     "' --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []' 2>&1");
  if (!layout) {
    why = "no layout from " + menu_path + ": " +
          command_output(
              to + "--object-path '" + menu_path +
              "' --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []' 2>&1 || true")
              .value_or("");
    return false;
  }
  const auto entry = layout->find("'label': <'" + label + "'>");
  if (entry == std::string::npos) return (why = "no entry in " + *layout), false;
  // Each child is printed as "<(id, {properties}, [])>".
  const auto open = layout->rfind("<(", entry);
  if (open == std::string::npos) return (why = "unreadable layout " + *layout), false;
  const std::string id = layout->substr(open + 2, layout->find(',', open) - open - 2);
  const std::string answer = command_output(to + "--object-path '" + menu_path +
                                            "' --method com.canonical.dbusmenu.Event " + id +
                                            " clicked '<int32 0>' 0 2>&1 || true")
                                 .value_or("");
  // Quit may end the program before it answers the call: the bus then answers that the
  // recipient left without replying, and the caller sees the click's effect.
  if (answer.starts_with("()") || answer.find("NoReply") != std::string::npos) return true;
  return (why = "the click was refused: " + answer), false;
}

// The app data folder the program keeps its preferences in, under `data`.
std::filesystem::path program_data(const std::filesystem::path& data) {
  return data / "dev.vantrel.desktop.trial";
}

TEST_F(ProgramE2e, AHiddenStartNeedsTheExactArgumentTheChoiceAndATray) {
  auto e = local_env();
  e.emplace_back("VANTREL_LOG", "info");
  std::filesystem::create_directories(program_data(home_ / "data"));
  std::ofstream(program_data(home_ / "data") / "app-prefs.toml") << "start_minimized = true\n";
  struct Case {
    std::vector<std::string> args;
    bool watcher;
    bool hidden;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {{"--hidden"}, true, true, "event=started_hidden"},
      {{"--hidden"}, false, false, "event=tray_unavailable"},
      {{"--HIDDEN"}, true, false, "event=deployment"},
      {{"--hidden=1"}, true, false, "event=deployment"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.watcher ? " with the watcher" : " without a watcher"));
    TrayWatcher watcher;
    if (c.watcher) {
      const std::string why = watcher.start();
      if (!why.empty()) {
        if (vantrel::testing::in_ci()) FAIL() << why;
        GTEST_SKIP() << why;
      }
    }
    const std::size_t asked = support_requests();
    RunningProgram program(e, c.args, home_ / ("program-" + std::to_string(++run) + ".log"));
    if (c.watcher) {
      EXPECT_TRUE(watcher.item(std::chrono::seconds(30))) << program.log();
    }
    EXPECT_TRUE(program.logged(c.logged)) << program.log();
    if (c.hidden) {
      // The set-up step has ended once the support contact is asked for: "main" stayed unmapped.
      EXPECT_TRUE(vantrel::testing::eventually([&] { return support_requests() > asked; },
                                               std::chrono::seconds(30)))
          << program.log();
      EXPECT_FALSE(main_window_mapped()) << program.log();
    } else {
      EXPECT_TRUE(vantrel::testing::eventually(main_window_mapped, std::chrono::seconds(30)))
          << program.log();
      EXPECT_EQ(program.log().find("event=started_hidden"), std::string::npos);
    }
    EXPECT_TRUE(program.running()) << program.log();
    watcher.stop();
  }
}

TEST_F(ProgramE2e, TheTraysQuitEndsTheProgramWithZero) {
  TrayWatcher watcher;
  if (const std::string why = watcher.start(); !why.empty()) {
    if (vantrel::testing::in_ci()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  auto e = local_env();
  e.emplace_back("VANTREL_LOG", "info");
  RunningProgram program(e, {}, home_ / "program.log");
  const auto item = watcher.item(std::chrono::seconds(30));
  ASSERT_TRUE(item) << program.log();
  ASSERT_TRUE(vantrel::testing::eventually(main_window_mapped, std::chrono::seconds(30)))
      << program.log();
  std::string why;
  ASSERT_TRUE(click_tray_entry(item->first, item->second, "Quit", why)) << why;
  const auto status = program.wait_end(std::chrono::seconds(30));
  ASSERT_TRUE(status) << program.log();
  ASSERT_TRUE(WIFEXITED(*status)) << program.log();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << program.log();
  watcher.stop();
}

TEST_F(ProgramE2e, ASecondLaunchHandsItsLinkToTheFirst) {
  auto e = local_env();
  e.emplace_back("VANTREL_LOG", "info");
  RunningProgram first(e, {}, home_ / "first.log");
  ASSERT_TRUE(vantrel::testing::eventually(main_window_mapped, std::chrono::seconds(30)))
      << first.log();
  EXPECT_EQ(first.log().find("single_instance_failed"), std::string::npos) << first.log();
  RunningProgram second(e, {"vantrel://contact/alice.0123-4567-89ab"}, home_ / "second.log");
  const auto status = second.wait_end(std::chrono::seconds(30));
  ASSERT_TRUE(status) << second.log();
  ASSERT_TRUE(WIFEXITED(*status)) << second.log();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << second.log();
  // The first program takes the link in: it is opened (then "navigate" goes to the windows).
  EXPECT_TRUE(first.logged("event=deep_link_opened")) << first.log() << second.log();
  EXPECT_TRUE(first.running());
}

}  // namespace
}  // namespace vantrel::shell
