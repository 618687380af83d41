#pragma once
// What a forked child writes on its standard output and error, read until both pipes close, then
// its exit status. With a deadline, a child still writing when it passes is killed (SIGKILL).

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace vantrel::shell::test_support {

struct ChildOutput {
  int status = -1;  // as waitpid gives it
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Reads `out_fd` and `err_fd` (the parent's ends; both are closed here) and reaps `pid`.
inline ChildOutput collect_child_output(
    pid_t pid, int out_fd, int err_fd,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  ChildOutput end;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_pipes = 2;
  while (open_pipes > 0) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        end.timed_out = true;
        ::kill(pid, SIGKILL);
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0 && !deadline) break;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
        continue;
      }
      (i == 0 ? end.out : end.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  ::waitpid(pid, &end.status, 0);
  return end;
}

}  // namespace vantrel::shell::test_support
