#pragma once
// A policy service for tests on the HTTP test server, speaking the client's records. Member
// requests must carry a signed request header that verifies under the key in the device-key
// header, within 300 s of the double's clock, and the policy-access value registered for the
// organisation. Publications are kept by the organisation id of their statement; a bundle fetch
// answers the bundle when it is newer than "since", else holds the request up to its "wait"
// (real seconds) and answers as soon as a newer bundle is published. The receipt list answers each
// device's latest receipt; `receipts` gives every one posted. Faults and redirects can be set per
// path.
//
// With `check_statements`, an administrator's body is kept only when its statement verifies under
// the key it carries and binds the body: the body's BLAKE3 (and a rotation's slot list), and the
// hash of the access value registered for the organisation. Otherwise it is refused with 4.
//
// With `learn_access`, an organisation nobody registered takes the access hash its first
// administrator publication's statement names, as a service learns it when an organisation is set
// up there: members present a value of that hash from then on. After a key rotation published
// under a hash it learned, the next publication naming another hash adds that one (the rotated
// shared key's), and members may present either: devices move to the new key one by one.
//
// Error codes it answers with: 1 malformed body, 2 nothing published (or no such slot), 4 header
// missing or not verifying, 6 access value wrong or organisation unknown.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/proto/base/clock.hpp"
#include "vantrel/proto/org/policy_service.hpp"
#include "vantrel/testing/http_test_server.hpp"
#include "vantrel/testing/service_faults.hpp"

namespace vantrel::testing {

using PolicyAccess = std::array<std::uint8_t, 32>;

// The service's error record with this code.
TestReply policy_error_reply(unsigned status, std::uint32_t code);

class PolicyDouble {
 public:
  struct Options {
    std::optional<TestTls> tls;
    std::uint64_t start_unix_secs = 1'700'000'000;
    bool check_statements = false;
    bool learn_access = false;
  };
  explicit PolicyDouble(Options options);
  PolicyDouble() : PolicyDouble(Options{}) {}
  ~PolicyDouble();

  std::string base_url(std::string_view host = "127.0.0.1") const {
    return server_->base_url(host);
  }
  HttpTestServer& server() { return *server_; }
  std::shared_ptr<proto::ManualClock> shared_clock() { return clock_; }

  // Everything below may be called while the server runs.
  // The access value members of the organisation must present.
  void add_org(const proto::Digest32& org, const PolicyAccess& access);
  // A further access value members may present: the one of a rotated shared key, accepted beside
  // the registered one (devices move to it one by one).
  void add_rotated_access(const proto::Digest32& org, const PolicyAccess& access);
  // The administrators of the organisation's record: with `check_statements`, once set, a
  // publication or receipt read is kept only when its statement is signed by one of these keys
  // (else refused with 4), as the service checks against the anchor it holds.
  void set_admin_keys(const proto::Digest32& org, std::vector<proto::HybridPublicKey> keys);
  // Statements checked from now on, as `check_statements` does from the start (a test that learns
  // the organisation's access value only from its first publication's link turns it on after).
  void check_statements();
  // A bundle published as an administrator's PUT would (wakes held long polls).
  void publish_bundle(const proto::Digest32& org, std::uint64_t version, proto::Bytes sealed);
  // A sealed anchor kept at the organisation's anchor path, as an administrator's PUT would.
  void publish_anchor(const proto::Digest32& org, proto::Bytes sealed);
  void set_fault(const std::string& path, TestReply reply);
  void set_redirects(const std::string& path, unsigned hops);
  void clear_faults();

  std::optional<proto::PolicyPublication> publication(const std::string& path) const;
  // The last rotation chunk published, and the number of device slots held for its rotation.
  std::optional<proto::RotationPublication> rotation(const proto::Digest32& org) const;
  std::size_t rotation_slot_count(const proto::Digest32& org) const;
  // The paths of the administrators' publications the double kept, in the order they arrived.
  std::vector<std::string> published_paths() const;
  std::vector<proto::PolicyReceiptEntry> receipts(const proto::Digest32& org) const;
  // Why the last request was refused, for test diagnostics.
  std::string last_refusal() const;
  std::uint64_t verified_signatures() const;
  // Bundle fetches the double holds right now, waiting for a newer bundle.
  std::size_t held_fetches() const;

 private:
  struct Org {
    PolicyAccess access{};
    // Only for an organisation nobody registered: the hashes learned, the first from its first
    // publication, one more per rotation, and the epoch of the rotation that taught the last one.
    std::vector<proto::Digest32> learned_access_hashes;
    std::uint64_t learned_epoch = 0;
    std::vector<PolicyAccess> rotated_access;
    std::optional<std::uint64_t> bundle_version;
    proto::Bytes bundle;
    // The access hash the newest bundle's statement names. Once the organisation rotated, a
    // fetch of the bundle under another access (a device still on the outgoing key) answers
    // "not found", as the service no longer knows the resource under it; the device's slot
    // stays readable under the outgoing access.
    std::optional<proto::Digest32> bundle_access_hash;
    std::vector<proto::PolicyReceiptEntry> receipts;
    std::optional<proto::RotationPublication> rotation;
    std::optional<std::vector<proto::HybridPublicKey>> admin_keys;
    std::map<proto::Id16, proto::Bytes> rotation_slots;  // by slot id, for the held rotation
  };
  TestReply handle(const TestRequest& request);
  // Empty when the statement verifies and binds `body` (and `slots`), else why not.
  std::string statement_refusal(const std::string& segment,
                                const proto::SignedAdminStatement& authority, proto::ByteView body,
                                const std::vector<proto::DeviceSlot>* slots) const;
  TestReply route(std::unique_lock<std::mutex>& lock, const TestRequest& request);
  Org* org_of(const std::string& segment);
  // With `learn_access`: what the publication's statement teaches about the organisation's access.
  void learn_access_hash(const std::string& segment, const proto::PolicyAdminAction& action);

  std::shared_ptr<proto::ManualClock> clock_;
  mutable std::mutex mutex_;
  std::condition_variable published_;
  std::map<std::string, Org> orgs_;                               // by the id's base32 text
  std::map<std::string, proto::PolicyPublication> publications_;  // by path
  std::vector<std::string> published_paths_;
  ServiceFaults faults_;
  std::string last_refusal_;
  std::uint64_t verified_signatures_ = 0;
  std::size_t held_fetches_ = 0;
  bool stopping_ = false;
  bool check_statements_ = false;
  bool learn_access_ = false;
  std::unique_ptr<HttpTestServer> server_;  // last: stopped first
};

}  // namespace vantrel::testing
