#pragma once
// The shell's services under test: a scratch folder, an application with its states and
// recorded events, and a function run in a forked child with its output and end collected.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../support/child_output.hpp"
#include "invoke_fixture.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/shell/shell_app.hpp"
#include "vantrel/testing/scoped_env.hpp"

namespace vantrel::shell::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-shell-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}
inline std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The names in a folder, sorted.
inline std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets an environment variable for the scope (none: unset), restoring it after.
using EnvVar = ::vantrel::testing::ScopedEnv;

class FakeShellApp : public ShellApp {
 public:
  struct Emitted {
    std::string event;
    std::string json;
  };

  std::string version_text = "0.1.877";
  std::string identifier_text = "dev.vantrel.desktop.trial";
  std::map<std::string, bool, std::less<>> undecorated;  // window label → undecorated
  std::expected<bool, std::string> autostart = false;
  std::optional<std::string> autostart_switch_error;

  std::string_view version() const override { return version_text; }
  std::string_view identifier() const override { return identifier_text; }
  StateRegistry& states() const override { return *states_; }
  std::shared_ptr<StateRegistry> registry() const { return states_; }
  std::optional<bool> window_undecorated(std::string_view label) const override {
    const auto it = undecorated.find(label);
    if (it == undecorated.end()) return std::nullopt;
    return it->second;
  }
  void emit_to_all(std::string_view event, std::string json) override {
    std::lock_guard lk(m_);
    emitted_.push_back({std::string(event), std::move(json)});
  }
  std::expected<bool, std::string> autostart_enabled() override { return autostart; }
  std::expected<void, std::string> set_autostart(bool on) override {
    if (autostart_switch_error) return std::unexpected(*autostart_switch_error);
    autostart = on;
    return {};
  }
  void exit(int code) override {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  std::vector<Emitted> emitted() const {
    std::lock_guard lk(m_);
    return emitted_;
  }

 private:
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  mutable std::mutex m_;
  std::vector<Emitted> emitted_;
};

// Every event from info up, captured for the scope.
class InfoLog {
 public:
  InfoLog() { rt::log::replace(rt::log::Filter::level(rt::log::Level::Info), {layer}); }
  ~InfoLog() { rt::log::uninstall(); }
  std::shared_ptr<rt::log::CaptureLayer> layer = std::make_shared<rt::log::CaptureLayer>();
};

// Warnings and above, captured for the scope.
class WarnLog {
 public:
  WarnLog() { rt::log::replace(rt::log::Filter::level(rt::log::Level::Warn), {layer}); }
  ~WarnLog() { rt::log::uninstall(); }
  std::shared_ptr<rt::log::CaptureLayer> layer = std::make_shared<rt::log::CaptureLayer>();
};

struct ChildEnd {
  int status = 0;  // as waitpid gives it
  std::string out;
  std::string err;
  bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool killed_by(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

// Runs `body` in a forked child (which ends with exit status 0 when the body returns) and
// collects its standard output and error until it ends.
inline ChildEnd run_in_child(const std::function<void()>& body) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {-1, {}, {}};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    body();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  auto got = test_support::collect_child_output(pid, out[0], err[0]);
  return {got.status, std::move(got.out), std::move(got.err)};
}

// Invokes a command through the registry as the host would (window "main") and answers the
// reply as `reply_text` writes it. A command whose body runs in a task (on the runtime entered on
// this thread) is waited for, a minute at most.
inline std::string invoke(const CommandRegistry& registry, const std::shared_ptr<FakeShellApp>& app,
                          std::string command, std::string body = "{}") {
  Answers answers;
  Invocation inv = json_invocation(answers, command, std::move(body), app->registry());
  inv.set_app(app);
  EXPECT_TRUE(registry.ipc_invoke_handler(std::move(inv))) << command;
  (void)vantrel::testing::eventually([&] { return answers.size() > 0; }, std::chrono::minutes(1));
  auto got = answers.take();
  if (got.size() != 1) return "answers:" + std::to_string(got.size());
  return reply_text(got[0].reply);
}

}  // namespace vantrel::shell::testing
