#pragma once
// The threat-intelligence and rule-pack services for tests on the HTTP test server. The first
// answers "/v1/ti/<8 hex digits>" with the entries stored under that prefix (an empty body for
// none); the second serves one pack at any path with its entity tag and answers 304 to a request
// whose If-None-Match names the current tag. Both take faults and redirects per path.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/testing/http_test_server.hpp"
#include "vantrel/testing/service_faults.hpp"

namespace vantrel::testing {

class ThreatIntelDouble {
 public:
  explicit ThreatIntelDouble(std::optional<TestTls> tls = std::nullopt);
  ~ThreatIntelDouble();
  std::string base_url(std::string_view host = "127.0.0.1") const {
    return server_->base_url(host);
  }
  HttpTestServer& server() { return *server_; }

  // The body answered for the prefix given as eight hex digits.
  void set_entries(const std::string& prefix_hex, ByteString body);
  void set_fault(const std::string& path, TestReply reply);
  void set_redirects(const std::string& path, unsigned hops);

 private:
  TestReply handle(const TestRequest& request);
  mutable std::mutex mutex_;
  std::map<std::string, ByteString> entries_;
  ServiceFaults faults_;
  std::unique_ptr<HttpTestServer> server_;  // last: stopped first
};

class RulePackDouble {
 public:
  explicit RulePackDouble(std::optional<TestTls> tls = std::nullopt);
  ~RulePackDouble();
  std::string base_url(std::string_view host = "127.0.0.1") const {
    return server_->base_url(host);
  }
  HttpTestServer& server() { return *server_; }

  // The pack and the ETag header sent with it (none: no header).
  void set_pack(ByteString body, std::optional<std::string> entity_tag);
  void set_fault(const std::string& path, TestReply reply);

 private:
  TestReply handle(const TestRequest& request);
  mutable std::mutex mutex_;
  ByteString pack_;
  std::optional<std::string> tag_;
  ServiceFaults faults_;
  std::unique_ptr<HttpTestServer> server_;  // last: stopped first
};

}  // namespace vantrel::testing
