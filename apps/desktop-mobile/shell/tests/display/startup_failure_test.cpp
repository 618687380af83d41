// The program itself under the private display: a deployment that does not load ends it with the
// localized report and exit code 1; the built-in deployment starts it up to the interface.

#include <gtest/gtest.h>
#include <poll.h>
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
#include "vantrel/testing/eventually.hpp"
#include "vantrel/testing/local_services.hpp"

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
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execl(VANTREL_PROGRAM, VANTREL_PROGRAM, static_cast<char*>(nullptr));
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
  (void)command_output("xdotool windowactivate --sync " + id +
                       " key Return 2>/dev/null || xdotool key --window " + id + " Return");
  return true;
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
  }
  void TearDown() override {
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  }
  std::vector<std::pair<std::string, std::string>> env(std::string deployment) const {
    return {{"HOME", home_.string()},
            {"XDG_DATA_HOME", (home_ / "data").string()},
            // The single instance's folder of this run's own, whatever the machine's is.
            {"XDG_RUNTIME_DIR", (home_ / "run").string()},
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
      box = close_message_box(std::filesystem::path(VANTREL_SOURCE_DIR) / "build" /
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

}  // namespace
}  // namespace vantrel::shell
