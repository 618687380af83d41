#pragma once
// A certificate authority made at test time with OpenSSL: a P-256 root and leaves for the names
// and addresses a test server answers on. Nothing of it is ever trusted outside a test: clients
// see the root only through TlsTrust::with_test_ca.

#include <memory>
#include <string>
#include <vector>

namespace vantrel::testing {

struct TestLeaf {
  std::string cert_pem;  // the leaf, then the root
  std::string key_pem;
};

class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& root_pem() const noexcept { return root_pem_; }
  // A server certificate with these subject alternative names (DNS names, IP addresses).
  TestLeaf issue(const std::vector<std::string>& dns_names,
                 const std::vector<std::string>& ip_addresses) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string root_pem_;
};

}  // namespace vantrel::testing
