// vantrel-local-services <dir>: the directory, presence and relay doubles on 127.0.0.1 for a
// program on this machine. Writes <dir>/deployment.toml and <dir>/environment (one NAME=value a
// line: what the program's environment needs), prints the deployment's path on a line of its
// own once the services answer, and runs until SIGTERM or SIGINT.
//
// SIGHUP names the deployment's support contact: the directory answers what <dir>/support holds
// (its first line the support account's user address, its second line, when present, the support
// e-mail address; a missing or empty file names none), and the program prints "support" and the
// account on a line of their own once the directory answers so.

#include <signal.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "vantrel/testing/local_services.hpp"

namespace {

// The support contact <path> names: none for a missing file or an empty first line; a line that
// does not fit its field is left out.
std::optional<vantrel::proto::SupportContactAnswer> read_support_contact(
    const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string account;
  std::string email;
  if (!std::getline(in, account) || account.empty()) return std::nullopt;
  std::getline(in, email);
  vantrel::proto::SupportContactAnswer answer;
  if (auto a = vantrel::proto::BoundedString<vantrel::proto::kUserAddressMaxLen>::from(account))
    answer.address = std::move(*a);
  if (!email.empty()) {
    if (auto e = vantrel::proto::BoundedString<vantrel::proto::kMailAddressMaxLen>::from(email))
      answer.mail_address = std::move(*e);
  }
  return answer;
}

}  // namespace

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
  sigaddset(&stop_signals, SIGHUP);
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
    while (sigwait(&stop_signals, &received) == 0 && received == SIGHUP) {
      const auto contact = read_support_contact(dir / "support");
      services.directory().set_support_contact(contact);
      const std::string named =
          contact && contact->address ? std::string(contact->address->view()) : std::string();
      std::printf("support %s\n", named.c_str());
      std::fflush(stdout);
    }
    std::fprintf(stderr, "vantrel-local-services: stopping on signal %d\n", received);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vantrel-local-services: %s\n", e.what());
    return 1;
  }
  return 0;
}
