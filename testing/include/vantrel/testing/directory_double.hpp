#pragma once
// A directory service for tests on the HTTP test server, speaking the same records as the
// client: accounts registered with their proof of work, signed device lists and pre-keys; the
// signed request header checked against the double's own clock (300 s either way); lookups with
// key-transparency proofs from a KtProver that publishes an epoch for every change; tombstones,
// removals, bindings and sponsorships. Faults can be set per path. An account's organisation
// bindings (published through "/v1/org/<domain>/binding" or set by a test) are listed in its
// lookups in mail-address order and committed with its keys; "/v1/resolve?address=" answers an
// address's newest binding with its member's key.
//
// Error codes it answers with: 1 malformed body, 2 header missing or not verifying, 4 proof of
// work wrong, 5 handle taken, 7 statement refused, 9 not found, 13 the account was deleted (a
// lookup of an address with a tombstone or a removal).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/proto/base/clock.hpp"
#include "vantrel/proto/directory/directory_records.hpp"
#include "vantrel/proto/directory/key_transparency.hpp"
#include "vantrel/testing/http_test_server.hpp"
#include "vantrel/testing/kt_prover.hpp"
#include "vantrel/testing/service_faults.hpp"

namespace vantrel::testing {

inline constexpr std::uint64_t kSignedRequestWindow = 300;

// The signed request header as the services read it: "Vantrel device=<32 hex>, ts=<decimal>,
// sig=<base64url>".
struct SignedHeader {
  proto::DeviceId device{};
  std::uint64_t ts = 0;
  proto::HybridSignature signature;
};
std::optional<SignedHeader> parse_signed_header(std::string_view value);

struct DirectoryAccount {
  proto::HybridPublicKey identity_key;
  std::string handle;
  proto::DeviceList device_list;
  std::vector<proto::PreKeyBundle> prekeys;
  std::vector<proto::OrgBinding> bindings;  // ordered by mail address
};

class DirectoryDouble {
 public:
  struct Options {
    std::optional<TestTls> tls;
    std::uint8_t pow_difficulty = 0;
    std::uint64_t start_unix_secs = 1'700'000'000;
  };

  explicit DirectoryDouble(Options options);
  DirectoryDouble() : DirectoryDouble(Options{}) {}
  ~DirectoryDouble();

  std::string base_url(std::string_view host = "127.0.0.1") const {
    return server_->base_url(host);
  }
  HttpTestServer& server() { return *server_; }
  proto::ManualClock& clock() { return *clock_; }
  std::shared_ptr<proto::ManualClock> shared_clock() { return clock_; }

  // Everything below may be called while the server runs.
  void set_pow_difficulty(std::uint8_t difficulty);
  void set_support_contact(std::optional<proto::SupportContactAnswer> contact);
  // The answer of a path (its part before "?"), instead of what the double would answer.
  void set_fault(const std::string& path, TestReply reply);
  // Requests of the path first go through this many redirects on the double itself.
  void set_redirects(const std::string& path, unsigned hops);
  // The registration answers this address instead of the registered one.
  void set_register_address(std::optional<std::string> address);
  // A removal published by the operator for a registered address.
  void publish_removal(const std::string& address);
  void set_domain(const std::string& org, std::string domain);
  // The key digest (BLAKE3 of the key's bytes) a domain's published proof names: a verification
  // of that domain with another key is refused (404, reason 4), as when the record is missing.
  // Unset, any key is answered. A domain is held by the key the test set for it, else by the
  // first key verified for it there; a binding of an address on a held domain
  // ("/v1/org/<domain>/binding") by another organisation key is refused (409, reason 5, which
  // clients read as handle_unavailable).
  void set_domain_key(const std::string& domain, std::optional<proto::Digest32> digest);
  // The bindings a registered account's lookups list (as given, in mail-address order; one per
  // address), committed with its keys in a new epoch. False for an unknown address.
  bool set_bindings(const std::string& address, std::vector<proto::OrgBinding> bindings);
  // How change pages move: without a setting a page covers the log up to its head (its next
  // page starts there); with one, the next page starts `step` epochs after the one asked for
  // (at most the head; 0: where it was asked). From the `fail_from`-th change request on
  // (counted from 1), the answer is 503.
  struct KtPaging {
    std::uint64_t step = 0;
    std::optional<std::uint64_t> fail_from;
  };
  void set_kt_paging(std::optional<KtPaging> paging);
  void clear_faults();
  // A new key-transparency key (served by "/v1/kt/key" and "/v1/environment"), the signing key
  // and the VRF key from the given seeds: a fresh log in which every known account is committed
  // again.
  void rotate_kt_key(std::uint8_t signer_seed, std::uint8_t vrf_seed);
  // A reset directory: every account, reservation, tombstone and removal forgotten (lookups
  // answer error code 9).
  void forget_accounts();

  // Applied to the key directory under the double's lock.
  template <class F>
  auto with_kt(F&& f) {
    std::lock_guard lock(mutex_);
    return f(kt_);
  }

  std::optional<DirectoryAccount> account(const std::string& address) const;
  // An account in place as a registration leaves it (its device list and pre-keys as given,
  // signed by the caller), its keys committed and published.
  void add_account(const std::string& address, DirectoryAccount account);
  std::size_t account_count() const;
  // Why the last request was refused, for test diagnostics.
  std::string last_refusal() const;
  std::uint64_t verified_signatures() const;

 private:
  // The key digest that holds `domain`, none when no key holds it (called with the lock held).
  std::optional<proto::Digest32> domain_holder(const std::string& domain) const;
  TestReply handle(const TestRequest& request);
  TestReply route(const TestRequest& request, const std::string& path);
  // Commits the account's keys and bindings as its value (the caller publishes).
  void commit_keys(const std::string& address, const DirectoryAccount& account);

  std::shared_ptr<proto::ManualClock> clock_;
  mutable std::mutex mutex_;
  std::uint8_t pow_difficulty_ = 0;
  KtProver kt_;
  std::map<std::string, DirectoryAccount> accounts_;              // by address text
  std::map<std::string, proto::Digest32> reservations_;           // handle -> reservation digest
  std::map<std::string, proto::TombstoneAnswer> tombstones_;      // by address text
  std::map<std::string, proto::RemovalAnswer> removals_;          // by address text
  std::map<std::string, std::vector<proto::OrgBinding>> offers_;  // by user address text
  std::map<std::string, proto::SponsorshipPublishRequest> sponsorships_;  // by user address text
  std::map<std::string, std::string> domains_;
  std::map<std::string, proto::Digest32> domain_keys_;
  // The key digest each domain was first verified for ("/v1/org/<domain>/verify").
  std::map<std::string, proto::Digest32> verified_domains_;
  std::optional<proto::SupportContactAnswer> support_;
  ServiceFaults faults_;
  std::optional<std::string> register_address_;
  std::optional<KtPaging> kt_paging_;
  std::uint64_t kt_change_requests_ = 0;
  std::string last_refusal_;
  std::uint64_t verified_signatures_ = 0;
  std::unique_ptr<HttpTestServer> server_;  // last: stopped first
};

}  // namespace vantrel::testing
