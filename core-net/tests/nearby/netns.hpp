#pragma once
// Network namespaces made by a test (`ip netns add`), deleted when it ends. Code runs inside one
// on a thread of its own that joins the namespace first; sockets and threads it makes stay there.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace vantrel::net::testing {

inline int shell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Netns {
 public:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  ~Netns() {
    if (fd_ >= 0) ::close(fd_);
    if (made_) shell("ip netns del " + name_);
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  // Makes the namespace with its loopback up; with `multicast_lo`, loopback carries multicast.
  bool create(bool multicast_lo) {
    shell("ip netns del " + name_);
    if (shell("ip netns add " + name_) != 0) return false;
    made_ = true;
    if (exec("ip link set lo up" + std::string(multicast_lo ? " multicast on" : "")) != 0)
      return false;
    fd_ = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
  }

  // Runs a command inside the namespace; its exit status.
  int exec(const std::string& command) const {
    return shell("ip netns exec " + name_ + " " + command);
  }
  const std::string& name() const noexcept { return name_; }

  // Runs `body` on a thread inside the namespace and waits for it.
  void run(const std::function<void()>& body) const {
    std::thread t([&] {
      if (::setns(fd_, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "setns failed";
        return;
      }
      body();
    });
    t.join();
  }

 private:
  std::string name_;
  bool made_ = false;
  int fd_ = -1;
};

// Why namespaces cannot be made here, or empty when they can.
inline std::string netns_unavailable() {
  if (::geteuid() != 0) return "making network namespaces needs root";
  if (shell("command -v ip") != 0) return "iproute2 (ip) is not installed";
  const std::string probe = "vantrel-probe-" + std::to_string(::getpid());
  if (shell("ip netns add " + probe) != 0) return "ip netns add is refused here";
  shell("ip netns del " + probe);
  return {};
}

}  // namespace vantrel::net::testing

// Ends the test when namespaces cannot be made: a failure under CI=true, a skip otherwise.
#define VANTREL_REQUIRE_NETNS()                                                \
  if (auto why = ::vantrel::net::testing::netns_unavailable(); !why.empty()) { \
    if (::vantrel::testing::in_ci()) FAIL() << why;                            \
    GTEST_SKIP() << why;                                                       \
  }
