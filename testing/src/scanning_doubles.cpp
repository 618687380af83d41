/*
 * Provides two HTTP doubles for tests: one returns stored bodies by hash-like path suffix, the
 * other returns a single pack with optional entity tag caching. Both let configured faults answer
 * first and hold their mutex for the whole request, so a setter never changes state halfway
 * through a reply.
 */
#include "vantrel/testing/scanning_doubles.hpp"

namespace vantrel::testing {

ThreatIntelDouble::ThreatIntelDouble(std::optional<TestTls> tls)
    : server_(std::make_unique<HttpTestServer>([this](const TestRequest& r) { return handle(r); },
                                               std::move(tls))) {}
ThreatIntelDouble::~ThreatIntelDouble() { server_->stop(); }

void ThreatIntelDouble::set_entries(const std::string& prefix_hex, ByteString body) {
  std::lock_guard lock(mutex_);
  entries_[prefix_hex] = std::move(body);
}
void ThreatIntelDouble::set_fault(const std::string& path, TestReply reply) {
  std::lock_guard lock(mutex_);
  faults_.set_fault(path, std::move(reply));
}
void ThreatIntelDouble::set_redirects(const std::string& path, unsigned hops) {
  std::lock_guard lock(mutex_);
  faults_.set_redirects(path, hops);
}

TestReply ThreatIntelDouble::handle(const TestRequest& request) {
  std::lock_guard lock(mutex_);
  auto target = faults_.intercept(request.target);
  if (auto* reply = std::get_if<TestReply>(&target)) return *reply;
  const std::string path(path_of(std::get<std::string>(target)));
  constexpr std::string_view kPrefix = "/v1/ti/";
  // The suffix must be exactly 8 characters, so "/v1/ti/0a1b2c3d" (7 + 8 = 15) passes. Its
  // characters are not checked, and the lookup is case-sensitive.
  if (request.method != "GET" || !path.starts_with(kPrefix) || path.size() != kPrefix.size() + 8)
    return TestReply::with_body(404, {});
  auto it = entries_.find(path.substr(kPrefix.size()));
  // An unknown prefix is a normal result here: status 200 with an empty body, not 404.
  return TestReply::with_body(200, it == entries_.end() ? ByteString{} : it->second);
}

RulePackDouble::RulePackDouble(std::optional<TestTls> tls)
    : server_(std::make_unique<HttpTestServer>([this](const TestRequest& r) { return handle(r); },
                                               std::move(tls))) {}
RulePackDouble::~RulePackDouble() { server_->stop(); }

void RulePackDouble::set_pack(ByteString body, std::optional<std::string> entity_tag) {
  // Body and tag change under one lock, so a reply never pairs a new pack with an old tag. Passing
  // no tag turns off both the ETag header and the 304 reply.
  std::lock_guard lock(mutex_);
  pack_ = std::move(body);
  tag_ = std::move(entity_tag);
}
void RulePackDouble::set_fault(const std::string& path, TestReply reply) {
  std::lock_guard lock(mutex_);
  faults_.set_fault(path, std::move(reply));
}

TestReply RulePackDouble::handle(const TestRequest& request) {
  std::lock_guard lock(mutex_);
  auto target = faults_.intercept(request.target);
  if (auto* reply = std::get_if<TestReply>(&target)) return *reply;
  if (request.method != "GET") return TestReply::with_body(405, {});
  // Needs an exact match with the stored tag, quotes included; a list of tags or "*" gets the full
  // pack.
  if (tag_ && request.header("If-None-Match") == *tag_) return TestReply::with_body(304, {});
  TestReply reply = TestReply::with_body(200, pack_);
  if (tag_) reply.headers.emplace_back("ETag", *tag_);
  return reply;
}

}  // namespace vantrel::testing
