#pragma once
// The service stack a whole program runs against on one machine: the directory double (key
// transparency, proof of work of difficulty 8 by default), the presence double and the relay
// double, each on 127.0.0.1 and a free port, and a sovereign deployment file naming the three
// that a program reads through VANTREL_DEPLOYMENT. The directory's clock follows the system
// clock, so a program's signed requests are in its window however long the stack runs.
// With `organisations`, a billing and a policy double run beside them and the deployment names
// both and keeps organisation keys in the account's own store (the machine has no chip for them);
// with `org_domain`, that domain's organisation addresses can be looked up (OrgAddressStage:
// nsd serving its signed zone, the directory answering its bindings); with `plans`, the billing
// double (named in the deployment, also as the billing portal's address) offers the personal
// plan and takes a checkout as paid only on its test payment page.
// `vantrel-local-services <dir>` runs one in a process of its own. Test support only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/testing/billing_double.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/org_address_stage.hpp"
#include "vantrel/testing/policy_double.hpp"
#include "vantrel/testing/presence_double.hpp"
#include "vantrel/testing/relay_server.hpp"

namespace vantrel::testing {

class LocalServices {
 public:
  struct Options {
    std::filesystem::path dir;  // where the deployment and the relay's trust file are written
    std::uint8_t pow_difficulty = 8;
    bool plans = false;
    bool organisations = false;
    std::string org_domain{};  // empty: no organisation addresses to look up
  };
  explicit LocalServices(Options options);
  ~LocalServices();
  LocalServices(const LocalServices&) = delete;
  LocalServices& operator=(const LocalServices&) = delete;

  DirectoryDouble& directory();
  PresenceDouble& presence();
  RelayServer& relay();
  // Null unless the options asked for them.
  BillingDouble* billing();
  PolicyDouble* policy();
  OrgAddressStage* org_addresses();

  // `<dir>/deployment.toml`.
  const std::filesystem::path& deployment_path() const;
  // `<dir>/relay-ca.pem`: the root that signed the relay's certificate.
  const std::filesystem::path& relay_ca_path() const;
  // The deployment text written to deployment_path().
  const std::string& deployment_text() const;
  // What a program started against the stack needs in its environment: VANTREL_DEPLOYMENT,
  // SSL_CERT_FILE naming the relay's root (the transport's default trust reads it) and, with an
  // organisation domain, the DNS server and trust anchors that look it up.
  std::vector<std::pair<std::string, std::string>> environment() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The sovereign deployment text for the three URLs, with plain local transport allowed.
std::string local_deployment_text(const std::string& directory_url, const std::string& presence_url,
                                  const std::string& relay_url);

}  // namespace vantrel::testing
