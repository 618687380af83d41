#pragma once
// An organisation's resolution server for tests: HTTPS (or plain HTTP) on the HTTP test server,
// answering "/v1/resolve?address=<local>%40<domain>" with the answer stored for the address,
// the directory error record 9 for an unknown one, or the record set for the address (12: not on
// the service). Faults and redirects per path as the other doubles.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vantrel/proto/directory/directory_records.hpp"
#include "vantrel/testing/http_test_server.hpp"
#include "vantrel/testing/service_faults.hpp"

namespace vantrel::testing {

class ResolveDouble {
 public:
  explicit ResolveDouble(std::optional<TestTls> tls = std::nullopt);
  ~ResolveDouble();
  std::string base_url(std::string_view host = "127.0.0.1") const {
    return server_->base_url(host);
  }
  HttpTestServer& server() { return *server_; }

  // Keyed by the address as it appears in the query ("<local>%40<domain>").
  void set_answer(const std::string& address, proto::OrgAddressAnswer answer);
  void set_error_code(const std::string& address, std::uint32_t code);
  void set_fault(const std::string& path, TestReply reply);

 private:
  TestReply handle(const TestRequest& request);
  mutable std::mutex mutex_;
  std::map<std::string, proto::OrgAddressAnswer> answers_;
  std::map<std::string, std::uint32_t> codes_;
  ServiceFaults faults_;
  std::unique_ptr<HttpTestServer> server_;  // last: stopped first
};

}  // namespace vantrel::testing
