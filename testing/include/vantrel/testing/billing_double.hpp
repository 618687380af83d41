#pragma once
// A billing service for tests on the HTTP test server (127.0.0.1, a free port): "/readyz", the
// subscription close "/v1/account/close", the seat release "/v1/family/seat/release" and the
// sponsor service key "/v1/sponsor/key" (GET), each answering from a script of replies (then its
// default), with a log of every call in order.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/testing/http_test_server.hpp"

namespace vantrel::testing {

inline constexpr std::string_view kBillingClosePath = "/v1/account/close";
inline constexpr std::string_view kBillingSeatReleasePath = "/v1/family/seat/release";
inline constexpr std::string_view kBillingSponsorKeyPath = "/v1/sponsor/key";

class BillingDouble {
 public:
  BillingDouble();
  ~BillingDouble();

  std::string base_url() const { return server_->base_url(); }
  HttpTestServer& server() { return *server_; }

  // The next answers of a path, used once each in order; afterwards its default (a close reply
  // with the flag false, an empty 200 for a release, the sponsor key set below, 200 for
  // "/readyz").
  void script(const std::string& path, std::vector<TestReply> replies);
  // The key "/v1/sponsor/key" serves (none: refused with 404 and reason 5).
  void set_sponsor_key(std::optional<proto::HybridPublicKey> key);

  struct Call {
    std::string method;
    std::string path;
    std::string authorization;  // empty when none was sent
    ByteString body;
  };
  // Every call but the readiness probe, in arrival order.
  std::vector<Call> calls() const;
  std::size_t probe_count() const;

  // A close reply body (version 0, variant 0, two numbers and the flag).
  static TestReply close_reply(bool cancel_in_store, std::uint64_t a = 1, std::uint64_t b = 2);
  // A refusal: the status and the error record "00 00 <reason>".
  static TestReply refusal(unsigned status, std::uint32_t reason);

 private:
  TestReply handle(const TestRequest& request);

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<std::shared_ptr<const TestReply>>> scripts_;
  std::vector<Call> calls_;
  std::size_t probes_ = 0;
  std::optional<proto::HybridPublicKey> sponsor_key_;
  std::unique_ptr<HttpTestServer> server_;  // last: stopped first
};

}  // namespace vantrel::testing
