// vantrel-local-services <dir>: the directory, presence and relay doubles on 127.0.0.1 for a
// program on this machine. Writes <dir>/deployment.toml and <dir>/environment (one NAME=value a
// line: what the program's environment needs), prints the deployment's path on a line of its
// own once the services answer, and runs until SIGTERM or SIGINT.

#include <signal.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "vantrel/testing/local_services.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vantrel-local-services <dir>\n");
    return 2;
  }
  // The stop signals are taken synchronously by this thread; every other thread the services
  // start inherits the mask and never sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  try {
    const std::filesystem::path dir = argv[1];
    vantrel::testing::LocalServices services({dir, 8});
    {
      std::ofstream env(dir / "environment", std::ios::trunc);
      for (const auto& [name, value] : services.environment()) env << name << '=' << value << '\n';
    }
    std::printf("%s\n", services.deployment_path().c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
    std::fprintf(stderr, "vantrel-local-services: stopping on signal %d\n", received);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantrel-local-services: %s\n", e.what());
    return 1;
  }
  return 0;
}
