#pragma once
// Organisation addresses a program can look up on one machine: a domain whose discovery records
// (the TXT of two organisation keys, "one" and "two") sit in a zone signed at start and served by
// nsd on 127.0.0.1, the zone's anchors in a file, and members registered at a directory double
// whose bindings of the domain's addresses the directory's "/v1/resolve" answers. Binding an
// address to another member later moves it: the newest binding is the one answered. Test support
// only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/testing/directory_double.hpp"
#include "vantrel/testing/dns_fixture.hpp"

namespace vantrel::testing {

class OrgAddressStage {
 public:
  // `dir` receives the anchors file "dns-anchors". Check `running()` before use.
  OrgAddressStage(DirectoryDouble& directory, std::string domain, std::filesystem::path dir);
  OrgAddressStage(const OrgAddressStage&) = delete;
  OrgAddressStage& operator=(const OrgAddressStage&) = delete;

  bool running() const;
  // Why the stage could not start (a tool missing, nsd not answering), empty when it runs.
  const std::string& error() const { return error_; }
  const std::string& domain() const { return domain_; }
  // What a program's environment needs to look the domain up: VANTREL_DNS_SERVERS and
  // VANTREL_DNS_TRUST_ANCHORS.
  std::vector<std::pair<std::string, std::string>> environment() const;

  // `address` (of the domain) bound to the member `handle` (registered at the directory the first
  // time it is named, with an identity key of its own) by organisation key `org` ("one" or "two"),
  // valid for thirty days from `valid_from`, then countersigned by the member: answers the
  // member's user id, or an empty text for an address, key name or binding that is refused.
  std::string bind(const std::string& address, const std::string& handle, const std::string& org,
                   std::uint64_t valid_from);

 private:
  struct Member {
    crypto::IdentityKey key;
    std::string user;
    std::vector<proto::OrgBinding> bindings;
  };
  DirectoryDouble& directory_;
  std::string domain_;
  std::filesystem::path anchors_path_;
  std::map<std::string, crypto::IdentityKey> orgs_;
  std::map<std::string, Member> members_;  // by handle
  std::unique_ptr<DnsFixture> dns_;
  std::string error_;
};

}  // namespace vantrel::testing
