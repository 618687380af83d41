#include "vantrel/testing/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace vantrel::testing {

namespace {

// What the watchdog holds: it runs in a fork of a process that may have other threads, so it
// makes only system calls, on what was prepared before the fork.
struct Watch {
  int pipe = -1;   // read end: a byte means "stopped by its starter", the end "the starter died"
  int pidfd = -1;  // the program, or -1 where the kernel has no pidfds (then its PID)
  pid_t pid = -1;
  int folder = -1;             // the scratch folder, or -1
  int parent = -1;             // the folder that holds it
  const char* name = nullptr;  // its name in there
};

// Closes every descriptor but the watch's own (the test's output pipes among them, which the
// test's runner reads to their end).
void close_all_but(const Watch& w) {
  int keep[] = {w.pipe, w.pidfd, w.folder, w.parent};
  std::sort(std::begin(keep), std::end(keep));
  unsigned from = 0;
  for (int k : keep) {
    if (k < 0) continue;
    if (static_cast<unsigned>(k) > from) ::close_range(from, static_cast<unsigned>(k) - 1, 0);
    from = static_cast<unsigned>(k) + 1;
  }
  ::close_range(from, ~0U, 0);
}

// Removes the files of the folder (it has no subfolders), then the folder.
void remove_folder(const Watch& w) {
  if (w.folder < 0) return;
  alignas(8) char buf[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, w.folder, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode, offset, record length, type, name.
      std::uint16_t reclen = 0;
      std::memcpy(&reclen, buf + at + 16, sizeof reclen);
      const char* name = buf + at + 19;
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
        ::unlinkat(w.folder, name, 0);
      at += reclen;
    }
  }
  ::unlinkat(w.parent, w.name, AT_REMOVEDIR);
}

[[noreturn]] void run_watchdog(const Watch& w) {
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(s, SIG_IGN);
  close_all_but(w);
  char b = 0;
  ssize_t n = 0;
  do {
    n = ::read(w.pipe, &b, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) ::_exit(0);
  if (w.pidfd >= 0) {
    ::syscall(SYS_pidfd_send_signal, w.pidfd, SIGKILL, nullptr, 0);
  } else {
    ::kill(w.pid, SIGKILL);
  }
  remove_folder(w);
  ::_exit(0);
}

}  // namespace

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::end_with_this_process(const std::filesystem::path& scratch) {
  if (pid_ <= 0 || watchdog_ > 0 || owner_ != ::getpid()) return false;
  Watch w;
  w.pid = pid_;
  w.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  const std::string name = scratch.filename().string();
  if (!scratch.empty()) {
    w.folder = ::open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    w.parent = ::open(scratch.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    w.name = name.c_str();
  }
  int fds[2];
  const auto close_watch = [&] {
    for (int fd : {w.pidfd, w.folder, w.parent}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if ((!scratch.empty() && (w.folder < 0 || w.parent < 0)) || ::pipe2(fds, O_CLOEXEC) != 0) {
    close_watch();
    return false;
  }
  w.pipe = fds[0];
  const pid_t dog = ::fork();
  if (dog == 0) run_watchdog(w);
  ::close(fds[0]);
  close_watch();
  if (dog < 0) {
    ::close(fds[1]);
    return false;
  }
  watchdog_ = dog;
  watchdog_pipe_ = fds[1];
  return true;
}

void ChildProcess::end_watchdog() {
  if (watchdog_pipe_ < 0) return;
  if (owner_ == ::getpid()) {
    // Told before the program is stopped: once reaped, its PID may name another process.
    const char stopped = 's';
    (void)!::write(watchdog_pipe_, &stopped, 1);
    ::close(watchdog_pipe_);
    ::waitpid(watchdog_, nullptr, 0);
  } else {
    ::close(watchdog_pipe_);
  }
  watchdog_pipe_ = -1;
  watchdog_ = -1;
}

bool ChildProcess::start(const std::vector<std::string>& argv, bool keep_stderr) {
  if (argv.empty() || pid_ > 0) return false;
  int pipefd[2];
  int inpipe[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return false;
  if (::pipe2(inpipe, O_CLOEXEC) != 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return false;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {pipefd[0], pipefd[1], inpipe[0], inpipe[1]}) ::close(fd);
    return false;
  }
  if (pid == 0) {
    ::dup2(pipefd[1], STDOUT_FILENO);
    ::dup2(inpipe[0], STDIN_FILENO);
    if (!keep_stderr) {
      const int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) ::dup2(devnull, STDERR_FILENO);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  ::close(inpipe[0]);
  out_ = pipefd[0];
  in_ = inpipe[1];
  pid_ = pid;
  owner_ = ::getpid();
  return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      continue;
    }
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string ChildProcess::ask(const std::string& line, std::chrono::milliseconds timeout) {
  if (!write_line(line)) return "(no answer)";
  auto reply = read_line(timeout);
  return reply ? *reply : std::string("(no answer)");
}

bool ChildProcess::write_line(const std::string& line) {
  if (in_ < 0) return false;
  ::signal(SIGPIPE, SIG_IGN);  // a child that has gone answers EPIPE, not a signal
  const std::string data = line + "\n";
  return ::write(in_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    end_watchdog();
    return false;
  }
  return true;
}

void ChildProcess::stop() {
  end_watchdog();
  if (pid_ > 0 && owner_ != ::getpid()) pid_ = -1;  // the starter's, not this fork's
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }
  for (int* fd : {&out_, &in_}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
}

void ChildProcess::kill() {
  end_watchdog();
  if (pid_ > 0 && owner_ != ::getpid()) pid_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  stop();
}

bool program_installed(const std::string& program) {
  const std::string probe = "command -v '" + program + "' >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

}  // namespace vantrel::testing
