/*
 * Answers address lookups over a test HTTP server from tables that tests fill in. A request passes
 * through the configured faults first, then the per-address error codes, then the stored answers.
 * The mutex guards all three, because the setters and the handler may run on different threads.
 */
#include "vantrel/testing/resolve_double.hpp"

namespace vantrel::testing {
namespace {

TestReply directory_error(unsigned status, std::uint32_t code) {
  auto body = proto::encode_versioned(proto::DirectoryErrorBody{code, std::nullopt});
  return TestReply::with_body(status, body ? *body : ByteString{});
}

}  // namespace

ResolveDouble::ResolveDouble(std::optional<TestTls> tls)
    : server_(std::make_unique<HttpTestServer>([this](const TestRequest& r) { return handle(r); },
                                               std::move(tls))) {}
// The handler captures this, so the server is stopped before the members it uses are destroyed.
ResolveDouble::~ResolveDouble() { server_->stop(); }

void ResolveDouble::set_answer(const std::string& address, proto::OrgAddressAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_[address] = std::move(answer);
}
void ResolveDouble::set_error_code(const std::string& address, std::uint32_t code) {
  std::lock_guard lock(mutex_);
  codes_[address] = code;
}
void ResolveDouble::set_fault(const std::string& path, TestReply reply) {
  std::lock_guard lock(mutex_);
  faults_.set_fault(path, std::move(reply));
}

TestReply ResolveDouble::handle(const TestRequest& request) {
  std::lock_guard lock(mutex_);
  auto routed = faults_.intercept(request.target);
  if (auto* reply = std::get_if<TestReply>(&routed)) return *reply;
  const std::string& target = std::get<std::string>(routed);
  constexpr std::string_view kPrefix = "/v1/resolve?address=";
  if (request.method != "GET" || !target.starts_with(kPrefix)) return directory_error(400, 1);
  // Everything after the prefix is the key, without percent-decoding. A client that sends "a%40b"
  // is matched only by an entry stored under "a%40b".
  const std::string address = target.substr(kPrefix.size());
  // An error code takes precedence over an answer set for the same address.
  if (auto code = codes_.find(address); code != codes_.end())
    return directory_error(404, code->second);
  auto it = answers_.find(address);
  if (it == answers_.end()) return directory_error(404, 9);
  auto body = proto::encode_versioned(it->second);
  return TestReply::with_body(200, body ? *body : ByteString{});
}

}  // namespace vantrel::testing
