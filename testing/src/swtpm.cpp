#include "vantrel/testing/swtpm.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace vantrel::testing {

namespace {

// A port P such that P and P + 1 are both free on 127.0.0.1 now.
std::optional<std::uint16_t> free_port_pair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(s);
      continue;
    }
    const std::uint16_t port = ntohs(a.sin_port);
    ::close(s);
    if (port >= 65534) continue;
    bool both = true;
    for (std::uint16_t p : {port, static_cast<std::uint16_t>(port + 1)}) {
      const int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in b{};
      b.sin_family = AF_INET;
      b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      b.sin_port = htons(p);
      if (::bind(t, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) both = false;
      ::close(t);
    }
    if (both) return port;
  }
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

bool Swtpm::launch(std::uint16_t port) {
  const std::string server = "type=tcp,port=" + std::to_string(port) + ",bindaddr=127.0.0.1";
  const std::string ctrl = "type=tcp,port=" + std::to_string(port + 1) + ",bindaddr=127.0.0.1";
  const std::string state = "dir=" + state_dir_.string();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      ::dup2(devnull, STDOUT_FILENO);
      ::dup2(devnull, STDERR_FILENO);
    }
    ::execlp("swtpm", "swtpm", "socket", "--tpm2", "--server", server.c_str(), "--ctrl",
             ctrl.c_str(), "--flags", "not-need-init,startup-clear", "--tpmstate", state.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;  // it could not bind, or failed
    if (port_answers(port)) {
      pid_ = pid;
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

bool Swtpm::start() {
  if (running()) return true;
  // The same ports again first (a restart), then fresh pairs: another process may take a port
  // between the probe and swtpm's bind. On a machine whose tests churn through the ephemeral
  // range (every TPM command is a TCP connection, and thousands sit in TIME-WAIT), most probed
  // pairs can be lost that way, so there are many tries; a lost one costs swtpm's start, a few ms.
  if (port_ != 0 && launch(port_)) return true;
  for (int attempt = 0; attempt < 40; ++attempt) {
    const auto port = free_port_pair();
    if (!port) break;
    if (launch(*port)) return true;
  }
  error_ = "swtpm did not start on 127.0.0.1";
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
