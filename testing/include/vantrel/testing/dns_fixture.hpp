#pragma once
// Real DNS for tests: zones signed at test time (ldns-keygen, ECDSA P-256, and ldns-signzone),
// served by nsd in the foreground on 127.0.0.1 and a free port, and ended by its PID. A zone is
// signed, signed with the RRSIG of its TXT records corrupted, or left unsigned. Beside it, a UDP
// port that never answers.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/testing/testdata.hpp"

namespace vantrel::testing {

struct DnsZone {
  enum class Signing : std::uint8_t { Signed, CorruptTxtSignature, Unsigned };
  std::string name;                  // without the final ".", e.g. "signed.example"
  std::vector<std::string> records;  // zone file lines after the SOA and NS
  Signing signing = Signing::Signed;
};

class DnsFixture {
 public:
  // The tools that are not installed (nsd, ldns-keygen, ldns-signzone), empty when all are.
  static std::vector<std::string> missing_tools();

  explicit DnsFixture(std::vector<DnsZone> zones);
  ~DnsFixture();
  DnsFixture(const DnsFixture&) = delete;
  DnsFixture& operator=(const DnsFixture&) = delete;

  bool running() const noexcept { return pid_ > 0; }
  const std::string& error() const noexcept { return error_; }
  std::uint16_t port() const noexcept { return port_; }
  // "127.0.0.1:<port>".
  std::string server() const;
  // The key-signing DNSKEY records of the signed zones, as trust anchors.
  const std::vector<std::string>& anchors() const noexcept { return anchors_; }

 private:
  bool prepare(const DnsZone& zone, std::string& conf);
  bool launch(const std::string& conf_text);

  std::filesystem::path dir_;
  std::vector<std::string> anchors_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string error_;
};

// A bound UDP socket on 127.0.0.1 that reads nothing and answers nothing.
class SilentUdpPort {
 public:
  SilentUdpPort();
  ~SilentUdpPort();
  SilentUdpPort(const SilentUdpPort&) = delete;
  SilentUdpPort& operator=(const SilentUdpPort&) = delete;
  std::uint16_t port() const noexcept { return port_; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vantrel::testing

// Binds `var` to a DnsFixture serving `zones`, or ends the test: a failure under CI=true when a
// tool is missing, a skip otherwise.
#define VANTREL_DNS_FIXTURE(var, zones)                                                     \
  if (auto missing = ::vantrel::testing::DnsFixture::missing_tools(); !missing.empty()) {   \
    if (::vantrel::testing::in_ci()) FAIL() << "not installed: " << missing.front();        \
    GTEST_SKIP() << missing.front() << " is not installed (apt-get install nsd ldnsutils)"; \
  }                                                                                         \
  ::vantrel::testing::DnsFixture var(zones);                                                \
  ASSERT_TRUE(var.running()) << var.error()
