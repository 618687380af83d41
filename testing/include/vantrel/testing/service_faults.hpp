#pragma once
// The fault switches of the service doubles: a fixed answer per path (its part before "?") and a
// number of redirects on the double itself before a path is served. Not locked: the double that
// owns it holds its own lock around every call.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vantrel/testing/http_test_server.hpp"

namespace vantrel::testing {

std::string_view path_of(std::string_view target);
// The value of a query key ("name=value" between "?" or "&"), as it is written.
std::optional<std::string> query_value(std::string_view target, std::string_view name);

class ServiceFaults {
 public:
  void set_fault(const std::string& path, TestReply reply) { faults_[path] = std::move(reply); }
  void set_redirects(const std::string& path, unsigned hops) { redirects_[path] = hops; }
  void clear() {
    faults_.clear();
    redirects_.clear();
  }
  // The answer a fault or a redirect hop gives instead, or else the target the double serves
  // (the original one once the hops "/hop/<k>" are behind it).
  std::variant<TestReply, std::string> intercept(std::string target) const;

 private:
  std::map<std::string, TestReply> faults_;
  std::map<std::string, unsigned> redirects_;
};

}  // namespace vantrel::testing
