#include "vantrel/testing/swtpm.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vantrel::testing {

namespace {

std::string errno_text(int e) { return std::system_category().message(e); }

// A shortage the machine recovers from: the same step may succeed in a moment.
bool transient(int e) {
  return e == EAGAIN || e == ENOMEM || e == ENOBUFS || e == EMFILE || e == ENFILE || e == EINTR;
}

// The kernel's ephemeral range, where connect() and bind(0) take their ports.
std::pair<int, int> ephemeral_range() {
  int low = 32768, high = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768, high = 60999;
    std::fclose(f);
  }
  return {low, high};
}

bool port_free(std::uint16_t port, int& error) {
  const int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (t < 0) {
    error = errno;
    return false;
  }
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  b.sin_port = htons(port);
  const bool free = ::bind(t, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
  if (!free) error = errno;
  ::close(t);
  return free;
}

// A port P such that P and P + 1 are both free on 127.0.0.1 now, drawn outside the ephemeral
// range: there every even port may hold a TIME_WAIT socket of the machine's own loopback traffic
// (connect() takes even ports, bind(0) odd ones), so a pair from bind(0) is nearly always refused
// on a busy machine. None, with `error` set, when no pair was found.
std::optional<std::uint16_t> free_port_pair(int& error) {
  error = 0;
  const auto [low, high] = ephemeral_range();
  std::vector<std::pair<int, int>> spans;
  if (low - 1 > 10000) spans.emplace_back(10000, low - 2);
  if (high + 1 < 65534) spans.emplace_back(high + 1, 65533);
  if (spans.empty()) spans.emplace_back(1024, 65533);
  std::random_device rd;
  std::mt19937 pick(rd());
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto& span = spans[pick() % spans.size()];
    const auto port = static_cast<std::uint16_t>(
        std::uniform_int_distribution<int>(span.first, span.second)(pick));
    if (port_free(port, error) && port_free(static_cast<std::uint16_t>(port + 1), error)) {
      return port;
    }
    if (transient(error)) return std::nullopt;
  }
  if (error == 0) error = EADDRINUSE;
  return std::nullopt;
}

bool port_answers(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace

bool Swtpm::installed() { return std::system("command -v swtpm >/dev/null 2>&1") == 0; }

Swtpm::Swtpm() {
  std::random_device rd;
  state_dir_ = std::filesystem::temp_directory_path() /
               ("vantrel-swtpm-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(state_dir_);
}

Swtpm::~Swtpm() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(state_dir_, ec);
}

std::string Swtpm::tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }

// Why a launch failed, and whether trying again later may help (the machine short of processes,
// memory or descriptors for a moment, as under a full parallel run) or a fresh port pair may.
struct Swtpm::Launch {
  enum Outcome { Started, Busy, PortTaken, Failed } outcome;
  std::string why;
};

Swtpm::Launch Swtpm::launch(std::uint16_t port) {
  const std::string server = "type=tcp,port=" + std::to_string(port) + ",bindaddr=127.0.0.1";
  const std::string ctrl = "type=tcp,port=" + std::to_string(port + 1) + ",bindaddr=127.0.0.1";
  const std::string state = "dir=" + state_dir_.string();
  const auto kind = [](int e) { return transient(e) ? Launch::Busy : Launch::Failed; };
  // The child writes exec's errno here; the end of the pipe without a word means swtpm runs.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    return {kind(e), "pipe: " + errno_text(e)};
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return {kind(e), "fork: " + errno_text(e)};
  }
  if (pid == 0) {
    ::close(report[0]);
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      ::dup2(devnull, STDOUT_FILENO);
      ::dup2(devnull, STDERR_FILENO);
    }
    ::execlp("swtpm", "swtpm", "socket", "--tpm2", "--server", server.c_str(), "--ctrl",
             ctrl.c_str(), "--flags", "not-need-init,startup-clear", "--tpmstate", state.c_str(),
             static_cast<char*>(nullptr));
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int reader = report[0];
  // Ready once the data port accepts a connection; a generous deadline, as the machine may be
  // busy. Between the checks the wait is on the report pipe, so a failed exec is seen at once. An
  // exit after exec is almost always a port taken between the probe and swtpm's bind.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (reader >= 0) {
      pollfd p{reader, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        int exec_errno = 0;
        const ssize_t n = ::read(reader, &exec_errno, sizeof exec_errno);
        if (n < 0 && errno == EINTR) continue;
        ::close(reader);
        reader = -1;
        if (n == static_cast<ssize_t>(sizeof exec_errno)) {
          ::waitpid(pid, nullptr, 0);
          return {kind(exec_errno), "exec swtpm: " + errno_text(exec_errno)};
        }
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (reader >= 0) ::close(reader);
      return {Launch::PortTaken, WIFSIGNALED(status)
                                     ? "swtpm ended by signal " + std::to_string(WTERMSIG(status))
                                     : "swtpm exited with " + std::to_string(WEXITSTATUS(status))};
    }
    if (port_answers(port)) {
      if (reader >= 0) ::close(reader);
      pid_ = pid;
      port_ = port;
      return {Launch::Started, {}};
    }
  }
  if (reader >= 0) ::close(reader);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return {Launch::Failed, "swtpm did not answer on port " + std::to_string(port) + " in 30 s"};
}

bool Swtpm::start() {
  if (running()) return true;
  // The same ports again first (a restart), then fresh pairs: another process may take a port
  // between the probe and swtpm's bind. A moment's shortage of processes, memory or descriptors
  // is waited out (with a growing pause, under a deadline) rather than counted as an attempt.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto pause = std::chrono::milliseconds(5);
  std::string why;
  int fresh_pairs = 0;
  bool same_ports = port_ != 0;
  while (fresh_pairs < 20 && std::chrono::steady_clock::now() < deadline) {
    std::optional<std::uint16_t> port;
    if (same_ports) {
      port = port_;
    } else {
      int e = 0;
      port = free_port_pair(e);
      if (!port) {
        why = "no free port pair: " + errno_text(e);
        if (!transient(e)) break;
      }
    }
    Launch l = port ? launch(*port) : Launch{Launch::Busy, why};
    if (l.outcome == Launch::Started) return true;
    why = l.why;
    if (l.outcome == Launch::Failed) break;
    if (l.outcome == Launch::Busy) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(500));
      continue;
    }
    same_ports = false;
    ++fresh_pairs;
  }
  error_ = "swtpm did not start on 127.0.0.1 (" + why + ")";
  return false;
}

void Swtpm::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool Swtpm::restart() {
  stop();
  return start();
}

std::optional<std::uint32_t> Swtpm::transient_objects() const {
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  if (Tss2_TctiLdr_Initialize(this->tcti().c_str(), &tcti) != TSS2_RC_SUCCESS) return std::nullopt;
  ESYS_CONTEXT* ctx = nullptr;
  std::optional<std::uint32_t> count;
  if (Esys_Initialize(&ctx, tcti, nullptr) == TSS2_RC_SUCCESS) {
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA* data = nullptr;
    if (Esys_GetCapability(ctx, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES,
                           TPM2_TRANSIENT_FIRST, TPM2_MAX_CAP_HANDLES, &more,
                           &data) == TSS2_RC_SUCCESS) {
      count = data->data.handles.count;
      Esys_Free(data);
    }
    Esys_Finalize(&ctx);
  }
  Tss2_TctiLdr_Finalize(&tcti);
  return count;
}

}  // namespace vantrel::testing
