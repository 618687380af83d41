// vantrel-local-services <dir> [--organisations] [--plans] [--org-domain <domain>] (or --help: the
// usage line, and nothing started): the directory,
// presence and relay doubles on 127.0.0.1 for a program on this machine (with --organisations the
// billing and policy doubles too; with --plans the billing double offering the personal and
// family plans and business seats, paid on its test payment page; with --org-domain that domain's
// addresses to look up). Writes <dir>/deployment.toml and <dir>/environment (one NAME=value a line:
// what the program's environment needs), prints the deployment's path on a line of its own once the
// services answer, and runs until SIGTERM or SIGINT.
//
// SIGHUP names the deployment's support contact: the directory answers what <dir>/support holds
// (its first line the support account's user address, its second line, when present, the support
// e-mail address; a missing or empty file names none), and the program prints "support" and the
// account on a line of their own once the directory answers so.
//
// SIGUSR2 stalls the directory: the requests of each path <dir>/stall lists (one a line, the
// part before "?") are taken and never answered, and the paths listed before are served again;
// the program prints "stalled" and the number of paths on a line of their own.
//
// SIGUSR1 binds the organisation addresses <dir>/org-bind lists (with --org-domain), one a line:
// "<address> <member handle> <organisation key: one or two>"; each binding is valid from an hour
// ago plus one second for each binding made before it, so a later one of the same address is the
// newest and takes it over. The program prints "bound" and the members' user ids (in the file's
// order; "-" for a line refused or not of that form) on a line of their own once the directory
// answers them.

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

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

// "bound" and the user id of each line of `path` bound at `stage`, "-" for a refused one.
std::string bind_listed(vantrel::testing::OrgAddressStage* stage, const std::filesystem::path& path,
                        std::uint64_t& made) {
  std::string said = "bound";
  std::ifstream in(path);
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string address, handle, org;
    std::string user;
    if (stage && (words >> address >> handle >> org))
      user = stage->bind(address, handle, org, now - 3600 + made++);
    said += " " + (user.empty() ? std::string("-") : user);
  }
  return said;
}

// "stalled" and the number of paths `path` lists, whose requests the directory now takes and
// never answers; every fault set before is lifted first.
std::string stall_listed(vantrel::testing::DirectoryDouble& directory,
                         const std::filesystem::path& path) {
  directory.clear_faults();
  std::size_t stalled = 0;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    directory.set_fault(line, vantrel::testing::TestReply::raw_bytes(
                                  "", vantrel::testing::TestReply::After::Stall));
    ++stalled;
  }
  return "stalled " + std::to_string(stalled);
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::testing::LocalServices::Options options;
  options.pow_difficulty = 8;
  constexpr const char* kUsage =
      "usage: vantrel-local-services <dir> [--organisations] [--plans] "
      "[--org-domain <domain>]\n";
  // The folder comes first; a first argument that looks like an option is never taken for it.
  const std::string_view first = argc < 2 ? std::string_view() : std::string_view(argv[1]);
  if (first == "--help" || first == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  bool usage = argc < 2 || first.starts_with('-');
  for (int i = 2; i < argc && !usage; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--organisations") {
      options.organisations = true;
    } else if (arg == "--plans") {
      options.plans = true;
    } else if (arg == "--org-domain" && i + 1 < argc) {
      options.org_domain = argv[++i];
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The stop signals are taken synchronously by this thread; every other thread the services
  // start inherits the mask and never sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  sigaddset(&stop_signals, SIGUSR1);
  sigaddset(&stop_signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  try {
    const std::filesystem::path dir = argv[1];
    options.dir = dir;
    vantrel::testing::LocalServices services(options);
    {
      std::ofstream env(dir / "environment", std::ios::trunc);
      for (const auto& [name, value] : services.environment()) env << name << '=' << value << '\n';
    }
    std::printf("%s\n", services.deployment_path().c_str());
    std::fflush(stdout);
    int received = 0;
    std::uint64_t bindings_made = 0;
    while (sigwait(&stop_signals, &received) == 0 &&
           (received == SIGHUP || received == SIGUSR1 || received == SIGUSR2)) {
      if (received == SIGUSR2) {
        std::printf("%s\n", stall_listed(services.directory(), dir / "stall").c_str());
        std::fflush(stdout);
        continue;
      }
      if (received == SIGUSR1) {
        const std::string said =
            bind_listed(services.org_addresses(), dir / "org-bind", bindings_made);
        std::printf("%s\n", said.c_str());
        std::fflush(stdout);
        continue;
      }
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
