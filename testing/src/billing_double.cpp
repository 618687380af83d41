#include "vantrel/testing/billing_double.hpp"

#include "vantrel/proto/billing/billing.hpp"

namespace vantrel::testing {

BillingDouble::BillingDouble() {
  server_ = std::make_unique<HttpTestServer>([this](const TestRequest& r) { return handle(r); });
}

BillingDouble::~BillingDouble() { server_->stop(); }

void BillingDouble::script(const std::string& path, std::vector<TestReply> replies) {
  std::lock_guard lock(mutex_);
  auto& queue = scripts_[path];
  for (auto& r : replies) queue.push_back(std::make_shared<const TestReply>(std::move(r)));
}

void BillingDouble::set_sponsor_key(std::optional<proto::HybridPublicKey> key) {
  std::lock_guard lock(mutex_);
  sponsor_key_ = std::move(key);
}

std::vector<BillingDouble::Call> BillingDouble::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t BillingDouble::probe_count() const {
  std::lock_guard lock(mutex_);
  return probes_;
}

TestReply BillingDouble::close_reply(bool cancel_in_store, std::uint64_t a, std::uint64_t b) {
  auto body = proto::encode_billing_body(proto::AccountDeleteReply{a, b, cancel_in_store});
  return TestReply::with_body(200, body ? ByteString(body->begin(), body->end()) : ByteString{});
}

TestReply BillingDouble::refusal(unsigned status, std::uint32_t reason) {
  auto body = proto::encode_versioned(proto::BillingReply<proto::BillingErrorReply>{
      proto::ReplyVariant::Ok, proto::BillingErrorReply{reason}});
  return TestReply::with_body(status, body ? ByteString(body->begin(), body->end()) : ByteString{});
}

TestReply BillingDouble::handle(const TestRequest& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  std::lock_guard lock(mutex_);
  if (request.method == "GET" && path == "/readyz") {
    ++probes_;
    return TestReply::with_body(200, {});
  }
  calls_.push_back(
      Call{request.method, path, request.header("Authorization").value_or(""), request.body});
  if (auto it = scripts_.find(path); it != scripts_.end() && !it->second.empty()) {
    auto reply = it->second.front();
    it->second.pop_front();
    return *reply;
  }
  if (path == kBillingSponsorKeyPath) {
    if (request.method != "GET") return refusal(405, 5);
    if (!sponsor_key_) return refusal(404, 5);
    auto body = proto::encode_billing_body(*sponsor_key_);
    return TestReply::with_body(200, body ? ByteString(body->begin(), body->end()) : ByteString{});
  }
  if (request.method != "POST") return refusal(405, 5);
  if (path == kBillingClosePath) return close_reply(false);
  if (path == kBillingSeatReleasePath) return TestReply::with_body(200, {});
  return refusal(404, 5);
}

}  // namespace vantrel::testing
