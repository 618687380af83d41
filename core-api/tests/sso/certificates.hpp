#pragma once
// Certificates of an identity provider made by the openssl program at test time.

#include <chrono>
#include <string>
#include <vector>

#include "vantrel/testing/child_process.hpp"

namespace vantrel::api {

// A self-signed certificate in PEM for a key of the given kind ("-newkey", "rsa:2048", ...);
// empty when the program cannot run.
inline std::string make_certificate(const std::vector<std::string>& key_args) {
  std::vector<std::string> argv = {"openssl",   "req",   "-x509",           "-nodes", "-keyout",
                                   "/dev/null", "-subj", "/CN=idp.example", "-days",  "1"};
  argv.insert(argv.end(), key_args.begin(), key_args.end());
  testing::ChildProcess openssl;
  if (!openssl.start(argv)) return {};
  std::string pem;
  while (auto line = openssl.read_line(std::chrono::seconds(30))) {
    pem += *line + "\n";
    if (line->starts_with("-----END")) break;
  }
  openssl.stop();
  return pem;
}

}  // namespace vantrel::api
