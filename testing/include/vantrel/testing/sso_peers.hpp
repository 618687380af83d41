#pragma once
// Where the single-sign-on tests find their outside parties: the checkout's peer scripts
// (testing/sso/sso_peer.py and the npm oidc-provider of tests/sso-idp), Debian's python3 with
// python3-xmlsec, python3-lxml and python3-cryptography (and python3-selenium, chromium and
// chromedriver for the real browser), node and the openssl and xmlsec1 programs.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "vantrel/testing/child_process.hpp"

namespace vantrel::testing {

// The checkout holding this test program: the first folder above it with the peers' scripts.
inline std::optional<std::filesystem::path> sso_checkout_dir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  for (; !ec && !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (fs::exists(dir / "testing/sso/sso_peer.py") && fs::exists(dir / "tests/sso-idp"))
      return dir;
  }
  return std::nullopt;
}

// Debian's python3, whose modules the python3-* packages install (a python3 of its own earlier on
// PATH does not see them).
inline std::string sso_python() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// What keeps the peers from running, or none; `chromium`: the real browser is needed too.
inline std::optional<std::string> missing_sso_peer(const std::optional<std::filesystem::path>& root,
                                                   bool chromium = false) {
  if (!root) return "the checkout's peer scripts are not found";
  for (const char* program : {"node", "python3", "xmlsec1", "openssl"}) {
    if (!program_installed(program)) return std::string(program) + " is not installed";
  }
  if (chromium) {
    for (const char* program : {"chromium", "chromedriver"}) {
      if (!program_installed(program)) return std::string(program) + " is not installed";
    }
  }
  if (!std::filesystem::exists(*root / "tests/sso-idp/node_modules/oidc-provider"))
    return "tests/sso-idp has no node_modules (scripts/test installs them; by hand: npm ci there)";
  const std::string modules =
      chromium ? "xmlsec, lxml, cryptography, selenium" : "xmlsec, lxml, cryptography";
  if (std::system((sso_python() + " -c 'import " + modules + "' 2>/dev/null").c_str()) != 0)
    return "python3-xmlsec, python3-lxml, python3-cryptography" +
           std::string(chromium ? " or python3-selenium" : "") + " is not installed";
  return std::nullopt;
}

// A port on 127.0.0.1 that was free a moment ago (0 when none could be had): a provider's
// client names the listener's redirect address before the program binds it.
inline std::uint16_t sso_free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The providers serve https (the program opens only https sign-in pages): a certificate for
// 127.0.0.1 made now by the openssl program, `<dir>/tls.pem` and its key `<dir>/tls-key.pem`.
// The peers serve with it and trust it when VANTREL_SSO_TLS_CERT and VANTREL_SSO_TLS_KEY name
// them. False when openssl fails.
inline bool make_sso_tls_certificate(const std::filesystem::path& dir) {
  const std::string cert = (dir / "tls.pem").string();
  const std::string key = (dir / "tls-key.pem").string();
  return std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                      " -addext subjectAltName=IP:127.0.0.1 -keyout " +
                      key + " -out " + cert + " 2>/dev/null")
                         .c_str()) == 0;
}

}  // namespace vantrel::testing
