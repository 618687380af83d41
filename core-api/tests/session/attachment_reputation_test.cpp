// The session's attachment scanner asking the threat-intelligence service about received
// attachments: the session's client handed to its rule state, on the service double on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/api/mail/attachment_scan.hpp"
#include "vantrel/api/session/attachment_scans.hpp"
#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/utilities.hpp"
#include "vantrel/net/scanning/threat_intel.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/testing/scanning_doubles.hpp"
#include "vantrel/testing/scoped_env.hpp"

namespace vantrel::api {
namespace {

using Bytes = std::vector<std::uint8_t>;
using scan::rules::Digest;
using testing::TestReply;
using testing::ThreatIntelDouble;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string hex_prefix(const Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 0x0f];
  }
  return out;
}

Bytes body_of(const std::vector<Digest>& digests) {
  Bytes out;
  for (const auto& d : digests) out.insert(out.end(), d.begin(), d.end());
  return out;
}

// Same first 4 bytes, another digest: only a whole comparison tells them apart.
Digest near_miss(Digest d) {
  d[31] ^= 0x01;
  return d;
}

proto::Id16 message(std::uint8_t tag) {
  proto::Id16 id{};
  id.fill(tag);
  return id;
}

struct Scanned {
  ipc::ScanFacts facts;
  std::optional<ipc::Reputation> reputation;
};

// The scan the mail handle makes, then the entry the conversation view builds from it.
Scanned scan_and_view(scan::rules::RuleState& rules, const proto::Id16& id, std::uint32_t index,
                      const Bytes& content) {
  auto facts = attachment_scan_word(&rules, id, index, content, "note.txt");
  ipc::AttachmentEntry e;
  e.index = index;
  e.name = "note.txt";
  e.size = content.size();
  auto view = attachment_scan_state({e}, {facts}, &rules, id).front();
  return {facts, view.reputation};
}

// A session with its scanning state made first and its client after, as the bring-up does.
class AttachmentReputationE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    session_.scanning = new_scan_state();
    threat_intel_client_for_session(session_, nullptr);
    ASSERT_NE(session_.scanning->threat_intel, nullptr);
    rules_ = session_scan_rules(session_);
    ASSERT_NE(rules_, nullptr);
    rules_->set_extra_source_enabled(true);
  }

  ThreatIntelDouble service_;
  testing::ScopedEnv url_{"VANTREL_THREAT_INTEL_URL", service_.base_url().c_str()};
  rt::Runtime runtime_{rt::workers(2)};
  Session session_{runtime_.handle(), new_change_channel()};
  std::shared_ptr<scan::rules::RuleState> rules_;
};

// One attachment's digest is listed: it shows "known_bad" and the highest risk; another, whose
// prefix answers only a near miss, shows "unknown". Only the 8 hex digits of the prefix leave.
// Switched off, neither shows a field, and the attachment is scanned anew without a question.
TEST_F(AttachmentReputationE2e, ListedDigestIsKnownBadThroughTheService) {
  const Bytes bad = bytes_of("a harmless looking text the service lists");
  const Bytes good = bytes_of("the minutes of the last meeting");
  const Digest bad_digest = scan::rules::attachment_digest(bad);
  const Digest good_digest = scan::rules::attachment_digest(good);
  service_.set_entries(hex_prefix(bad_digest), body_of({near_miss(bad_digest), bad_digest}));
  service_.set_entries(hex_prefix(good_digest), body_of({near_miss(good_digest)}));
  const auto id = message(0x41);

  const auto listed = scan_and_view(*rules_, id, 0, bad);
  EXPECT_EQ(listed.reputation, ipc::Reputation::KnownBad);
  EXPECT_EQ(listed.facts.verdict, ipc::ScanVerdict::Blocked);
  const auto other = scan_and_view(*rules_, id, 1, good);
  EXPECT_EQ(other.reputation, ipc::Reputation::Unknown);
  EXPECT_EQ(other.facts.verdict, ipc::ScanVerdict::Normal);

  const auto requests = service_.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/ti/" + hex_prefix(bad_digest));
  EXPECT_EQ(requests[1].target, "/v1/ti/" + hex_prefix(good_digest));
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_TRUE(r.body.empty());
  }

  // A cached attachment is not asked about again.
  EXPECT_EQ(scan_and_view(*rules_, id, 0, bad).reputation, ipc::Reputation::KnownBad);
  EXPECT_EQ(service_.server().request_count(), 2u);

  rules_->set_extra_source_enabled(false);
  ipc::AttachmentEntry e0;
  e0.index = 0;
  ipc::AttachmentEntry e1;
  e1.index = 1;
  for (const auto& view : attachment_scan_state({e0, e1}, {}, rules_.get(), id)) {
    EXPECT_EQ(view.reputation, std::nullopt);
  }
  EXPECT_EQ(rules_->cache_size(), 2u);
  const auto off = scan_and_view(*rules_, id, 0, bad);
  EXPECT_EQ(off.reputation, std::nullopt);
  EXPECT_EQ(off.facts.verdict, ipc::ScanVerdict::Normal);
  EXPECT_EQ(rules_->cache_size(), 3u);
  EXPECT_EQ(service_.server().request_count(), 2u);
}

// An answer that is malformed, a failed status, or one that comes after the client's deadline
// gives no verdict: the content scan's report stands and the scan is not held past the deadline.
TEST_F(AttachmentReputationE2e, UnansweredLookUpGivesNoVerdict) {
  struct Case {
    const char* what;
    TestReply reply;
  };
  const std::vector<Case> cases = {
      {"not whole entries", TestReply::with_body(200, Bytes(33, 0xab))},
      {"over 4,096 entries", TestReply::with_body(200, Bytes(32 * 4'097, 0xab))},
      {"failed status", TestReply::with_body(503, {})},
      {"late", TestReply::raw_bytes("", TestReply::After::Stall)},
  };
  std::uint8_t tag = 0x50;
  for (const auto& c : cases) {
    const Bytes content = bytes_of(std::string("an attachment nobody lists: ") + c.what);
    const Digest digest = scan::rules::attachment_digest(content);
    service_.set_fault("/v1/ti/" + hex_prefix(digest), c.reply);
    const auto started = std::chrono::steady_clock::now();
    const auto got = scan_and_view(*rules_, message(tag++), 0, content);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(got.reputation, std::nullopt) << c.what;
    EXPECT_EQ(got.facts.verdict, ipc::ScanVerdict::Normal) << c.what;
    EXPECT_TRUE(got.facts.scanned) << c.what;
    // The client's deadline with a generous allowance for a loaded machine.
    EXPECT_LT(took, net::kThreatIntelTimeout + std::chrono::seconds(20)) << c.what;
  }
}

// A client made before the rule state is handed to it again; a state without a client asks
// nothing. 2,049 scanned attachments empty the cache once, keeping the last.
TEST_F(AttachmentReputationE2e, SourceFollowsTheCellAndTheCacheIsBounded) {
  session_.scanning->rules = scan::rules::new_rule_state(nullptr);
  rules_ = session_scan_rules(session_);
  rules_->set_extra_source_enabled(true);
  EXPECT_FALSE(rules_->extra_source_active());
  hand_reputation_source(session_);
  EXPECT_TRUE(rules_->extra_source_active());

  // Without reputation, so that the 2,049 scans stay off the network.
  rules_->set_extra_source_enabled(false);
  const Bytes content = bytes_of("a small text");
  const auto id = message(0x60);
  for (std::uint32_t i = 0; i < scan::rules::kScanCacheCapacity; ++i) {
    (void)attachment_scan_word(rules_.get(), id, i, content, "a.txt");
  }
  EXPECT_EQ(rules_->cache_size(), scan::rules::kScanCacheCapacity);
  (void)attachment_scan_word(rules_.get(), id, scan::rules::kScanCacheCapacity, content, "a.txt");
  EXPECT_EQ(rules_->cache_size(), 1u);
  EXPECT_TRUE(stored_scan_facts(rules_.get(), id, scan::rules::kScanCacheCapacity, "a.txt"));
  EXPECT_FALSE(stored_scan_facts(rules_.get(), id, 0, "a.txt"));
  EXPECT_EQ(service_.server().request_count(), 0u);

  {
    std::lock_guard lock(session_.scanning->mutex);
    session_.scanning->threat_intel.reset();
  }
  hand_reputation_source(session_);
  rules_->set_extra_source_enabled(true);
  EXPECT_FALSE(rules_->extra_source_active());
}

}  // namespace
}  // namespace vantrel::api
