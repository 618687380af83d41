// One instance per user: an exclusive flock on "instance.lock" decides the first instance, which
// listens on "instance.sock"; a later launch connects, sends {"arguments":[...],"cwd":"..."} as
// one line and waits for the line "ok".

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/shell/linux/desktop_services.hpp"

namespace vantrel::shell::linux_host {

namespace {

// Decides whether this process is the first instance, and carries later launches to the one that
// is. claim either wins the lock and starts the listener thread, or sends its arguments over the
// socket and waits for the acknowledgement, retrying until a deadline. The listener parses each
// line into a Launch and posts it to the main loop, or parks it in early_ while no handler is set.
// The handler and the parked launches are shared between threads under m_; the descriptors are not
// locked and rely on the order of start, join and close.
constexpr std::size_t kLaunchLineMax = 256 * 1024;
// Used as three separate limits: for claim's retries, for the wait for "ok", and for the
// listener's wait for a launch line.
constexpr int kHandOverTimeoutMs = 5000;

// Reads errno, so it must come directly after the failed call, before anything else can change it.
std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

bool socket_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The terminating NUL must fit too. With Linux's 108-byte sun_path a path of 107 bytes is copied
  // as 108, and one of 108 bytes is refused.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// Reads up to a newline within the deadline; none on a timeout, an error or an over-long line.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string line;
  // One deadline covers the whole line, so a peer that sends a byte now and then cannot stretch
  // the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // The cast cuts to whole milliseconds, so less than 1 ms left counts as expired. This also
    // keeps a negative value from poll, which would wait without limit.
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the peer closed before sending a newline; the partial line is dropped.
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<std::size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      // Cuts off the newline and whatever came after it in the same read: a connection carries one
      // line each way.
      line.resize(nl);
      return line;
    }
    // Checked after each read that brought no newline, so the buffer outgrows the limit by at most
    // one read of 4096 bytes.
    if (line.size() > kLaunchLineMax) return std::nullopt;
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; otherwise SIGPIPE would end the process by default.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The trailing newline ends the message for read_line, so the JSON before it must not contain a
// raw one.
std::string launch_line(const std::vector<std::string>& arguments, const std::string& cwd) {
  return "{\"arguments\":" + ipc::to_json(arguments) + ",\"cwd\":" + ipc::to_json(cwd) + "}\n";
}

struct Launch {
  std::vector<std::string> arguments;
  std::string cwd;
};

// Accepts a launch whole or not at all: a single argument that is not a string rejects it. An
// empty argument array is valid, and further keys are ignored.
std::optional<Launch> read_launch(std::string_view line) {
  auto v = ipc::parse_payload(line);
  if (!v) return std::nullopt;
  const auto root = v->root();
  if (root.type() != ipc::JsonType::Object) return std::nullopt;
  const auto args = root.find("arguments");
  const auto cwd = root.find("cwd");
  if (!args.valid() || args.type() != ipc::JsonType::Array || !cwd.valid() ||
      cwd.type() != ipc::JsonType::String)
    return std::nullopt;
  Launch out;
  // Copied into a string because the Launch outlives the parsed document.
  out.cwd = std::string(cwd.as_string());
  auto e = args.first_child();
  for (std::uint32_t i = 0; i < args.size(); ++i, e = e.next()) {
    if (e.type() != ipc::JsonType::String) return std::nullopt;
    out.arguments.emplace_back(e.as_string());
  }
  return out;
}

// Life cycle: claim, then on_second_instance at any time, then stop_taking_launches or the
// destructor. Only the instance that got the lock ever has a listener thread and a socket.
class LockSocketInstance final : public host::SingleInstance {
 public:
  LockSocketInstance(std::filesystem::path dir, host::MainPoster post)
      : dir_(std::move(dir)), post_(std::move(post)) {}

  // The lock goes last. Were it released before the socket is unlinked, a new first instance could
  // bind its own socket and have it removed by this one. The stop pipe closes after the join
  // because the listener polls it.
  ~LockSocketInstance() override {
    stop_taking_launches();
    for (int fd : stop_)
      if (fd >= 0) ::close(fd);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  // The listener ends and its socket goes; the lock stays held. A later launch finds nobody to
  // hand over to and waits for the lock (claim's retries), so it starts as the first instance once
  // this one has ended, rather than being acknowledged here and dropped with this process.
  void stop_taking_launches() override {
    if (stop_[1] >= 0 && listener_.joinable()) {
      const char c = 1;
      [[maybe_unused]] auto n = ::write(stop_[1], &c, 1);
    }
    // Can take a few seconds: the listener looks at the stop pipe between connections, not while
    // it waits for a client's line.
    if (listener_.joinable()) listener_.join();
    // Set only after the lock was won, so an instance that handed over never removes the running
    // one's socket. The reset to -1 lets the destructor repeat this call without effect.
    if (listen_fd_ >= 0) {
      ::unlink((dir_ / "instance.sock").c_str());
      ::close(listen_fd_);
      listen_fd_ = -1;
    }
  }

  std::expected<host::InstanceRole, std::string> claim(
      const std::vector<std::string>& arguments, const std::string& working_directory) override {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return std::unexpected("cannot create " + dir_.string() + ": " + ec.message());
    // create_directories leaves an existing folder's mode alone and applies the umask to a new
    // one, so the mode is set explicitly.
    if (::chmod(dir_.c_str(), 0700) != 0) return std::unexpected(errno_text("chmod"));
    const auto lock_path = dir_ / "instance.lock";
    const auto sock_path = dir_ / "instance.sock";
    sockaddr_un addr{};
    if (!socket_address(sock_path, addr))
      return std::unexpected("the socket path is too long: " + sock_path.string());

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandOverTimeoutMs);
    for (;;) {
      if (lock_fd_ < 0) {
        // flock belongs to the open file description, so a child that inherited this descriptor
        // would keep the lock held after this process ended; O_CLOEXEC prevents that across exec.
        lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_fd_ < 0) return std::unexpected(errno_text("open " + lock_path.string()));
      }
      // Does not block: a lock held elsewhere fails at once with EWOULDBLOCK, which leads to the
      // hand-over below.
      if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return listen(addr, sock_path);
      if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(errno_text("flock"));
      // Another instance holds the lock: hand this launch over.
      if (hand_over(addr, launch_line(arguments, working_directory)))
        return host::InstanceRole::Handed;
      // Tested after an attempt, so at least one hand-over is tried. An attempt begun just before
      // the deadline may still wait its own 5 seconds for the answer.
      if (std::chrono::steady_clock::now() >= deadline)
        return std::unexpected("the running instance did not take the launch");
      // The running instance may be between its lock and its listen, or ending.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Launches that arrived before the handler was set are handed to it now, in order.
  void on_second_instance(host::SecondInstanceHandler handler) override {
    std::vector<Launch> early;
    std::shared_ptr<host::SecondInstanceHandler> h;
    {
      // Setting the handler and taking the parked launches is one step under the lock. The
      // listener therefore either parks a launch before it, to be collected here, or sees the
      // handler after it; no launch falls between.
      std::lock_guard lk(m_);
      handler_ = std::make_shared<host::SecondInstanceHandler>(std::move(handler));
      h = handler_;
      early = std::exchange(early_, {});
    }
    for (auto& l : early) deliver(h, std::move(l));
  }

 private:
  std::expected<host::InstanceRole, std::string> listen(const sockaddr_un& addr,
                                                        const std::filesystem::path& sock_path) {
    // The lock is ours: a socket left there belongs to an instance that is gone.
    ::unlink(sock_path.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return std::unexpected(errno_text("socket"));
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      return std::unexpected(errno_text("bind " + sock_path.string()));
    ::chmod(sock_path.c_str(), 0600);
    // Connections are refused until this call, so the socket's mode is already set when the first
    // client can get in.
    if (::listen(listen_fd_, 16) != 0) return std::unexpected(errno_text("listen"));
    if (::pipe2(stop_, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe"));
    // Started last because serve reads listen_fd_ and stop_ without a lock; both must be final by
    // then.
    listener_ = std::thread([this] { serve(); });
    return host::InstanceRole::First;
  }

  // The posted call shares ownership of the handler, so it stays valid even if another one is set
  // before the call runs. Without a poster the launch is dropped.
  void deliver(const std::shared_ptr<host::SecondInstanceHandler>& handler, Launch launch) {
    if (!post_) return;
    post_([handler, l = std::move(launch)]() mutable {
      (*handler)(std::move(l.arguments), std::move(l.cwd));
    });
  }

  static bool hand_over(const sockaddr_un& addr, const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Connecting fails when the socket is absent or nobody listens on it; claim takes the false as
    // a reason to try again.
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
              send_all(fd, line);
    if (ok) {
      auto ack = read_line(fd, kHandOverTimeoutMs);
      ok = ack && *ack == "ok";
    }
    ::close(fd);
    return ok;
  }

  // Body of the listener thread. It handles one connection at a time, so a client that sends
  // nothing holds up those behind it for at most the read timeout.
  void serve() {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      const int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // The stop byte is looked at before the listening socket, so a waiting connection does not
      // delay the end.
      if (r < 0 || (p[1].revents & POLLIN) != 0) return;
      if ((p[0].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Only this user's processes may hand a launch over (the folder is 0700 as well).
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        ::close(fd);
        continue;
      }
      auto line = read_line(fd, kHandOverTimeoutMs);
      std::optional<Launch> launch = line ? read_launch(*line) : std::nullopt;
      if (launch) {
        std::shared_ptr<host::SecondInstanceHandler> handler;
        {
          std::lock_guard lk(m_);
          handler = handler_;
          // Moves the launch only when it is parked; otherwise it is still intact for deliver,
          // which runs outside the lock.
          if (!handler) early_.push_back(std::move(*launch));
        }
        if (handler) deliver(handler, std::move(*launch));
        // Sent once the launch has been parked or passed to deliver. A line that cannot be read or
        // parsed gets no answer, and the client sees the connection close.
        send_all(fd, "ok\n");
      }
      ::close(fd);
    }
  }

  std::filesystem::path dir_;
  host::MainPoster post_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  // serve polls the read end [0]; a byte written to [1] wakes it from its unlimited poll.
  int stop_[2] = {-1, -1};
  std::thread listener_;
  // Guards handler_ and early_, which the listener and the caller of on_second_instance both use.
  std::mutex m_;
  std::shared_ptr<host::SecondInstanceHandler> handler_;
  std::vector<Launch> early_;
};

}  // namespace

// Touches neither folder, lock nor socket; that begins with claim.
std::unique_ptr<host::SingleInstance> make_single_instance(std::filesystem::path dir,
                                                           host::MainPoster post) {
  return std::make_unique<LockSocketInstance>(std::move(dir), std::move(post));
}

}  // namespace vantrel::shell::linux_host
