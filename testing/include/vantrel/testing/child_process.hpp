#pragma once
// A program a test starts and stops by its PID, with its standard output on a pipe.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (searched on PATH) with `argv`; false when it cannot be started. Standard error
  // goes to /dev/null unless `keep_stderr`.
  bool start(const std::vector<std::string>& argv, bool keep_stderr = false);
  // Writes `line` and a newline to its standard input; false when it is gone.
  bool write_line(const std::string& line);
  // The next line of its output without the newline, or none at the end or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // A command line and its one-line answer: writes `line`, then reads the next line within
  // `timeout`; "(no answer)" when it is gone or stays silent.
  std::string ask(const std::string& line, std::chrono::milliseconds timeout);
  // Ends the program also when this process ends without stopping it (a crash, a kill, an exit
  // that runs no destructors): a watchdog process waits on a pipe that only this process holds,
  // and once it closes, kills the program and removes `scratch` (a folder of the program's files,
  // without subfolders; none when empty). False when the program is not running or the watchdog
  // did not start.
  bool end_with_this_process(const std::filesystem::path& scratch = {});
  // SIGTERM, then SIGKILL after a second; waits for it. Harmless when it is not running. In a
  // child forked from the process that started it, this only lets go of the pipes: the program
  // and its watchdog stay the starter's.
  void stop();
  // SIGKILL at once, as a crash would end it; waits for it. Harmless when it is not running.
  void kill();
  // Whether it is still running (reaps it when it has ended).
  bool running();
  pid_t pid() const noexcept { return pid_; }
  pid_t watchdog_pid() const noexcept { return watchdog_; }

 private:
  void end_watchdog();

  pid_t pid_ = -1;
  pid_t owner_ = -1;     // the process that started it
  pid_t watchdog_ = -1;  // see end_with_this_process
  int watchdog_pipe_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffered_;
};

// Whether `program` is on PATH.
bool program_installed(const std::string& program);

}  // namespace vantrel::testing
