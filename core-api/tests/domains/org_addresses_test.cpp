// Bound organisation addresses checked against their domains' discovery records served by nsd
// on 127.0.0.1 (a signed zone, an unsigned one and one whose TXT signature is corrupted), then
// pinned: a renewed binding of the same user and key stays unchanged, a new key is a change that
// awaits review.

#include "vantrel/api/domains/org_addresses.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/proto/org/org_discovery.hpp"
#include "vantrel/runtime/bridge.hpp"
#include "vantrel/testing/dns_fixture.hpp"
#include "vantrel/testing/org_records.hpp"

namespace vantrel::api::domains {
namespace {
namespace org_address_tests {

using namespace std::chrono_literals;
using vantrel::testing::DnsFixture;
using vantrel::testing::DnsZone;

proto::Digest32 org_key(std::uint8_t n) {
  proto::Digest32 k{};
  k.fill(n);
  return k;
}
std::string discovery(const std::string& owner, std::uint8_t n) {
  return owner + " IN TXT \"" + proto::org_discovery_record_text(org_key(n)) + "\"";
}

// A binding of `local`@`domain` to the owner user, signed by organisation key `key`.
own_state::OwnBoundAddress bound(const std::string& local, const std::string& domain,
                                 std::uint8_t key, std::uint64_t valid_from = 100) {
  own_state::OwnBoundAddress b;
  b.bound.mail_address = proto::MailAddress{local, domain};
  b.bound.user_address = proto::parse_user_address(vantrel::testing::kOwnerUser).value();
  b.bound.org_key_hash = org_key(key);
  b.binding.mail_address = decltype(b.binding.mail_address)::copy(local + "@" + domain).value();
  b.binding.valid_from = valid_from;
  b.binding.valid_until = valid_from + 1000;
  return b;
}

class OrgDomainVerifyAddresses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = DnsFixture::missing_tools(); !missing.empty()) {
      if (vantrel::testing::in_ci()) FAIL() << "not installed: " << missing.front();
      GTEST_SKIP() << missing.front() << " is not installed (apt-get install nsd ldnsutils)";
    }
    std::vector<DnsZone> zones = {
        {"signed.example",
         {discovery("_vantrel", 1), discovery("_vantrel.b", 2)},
         DnsZone::Signing::Signed},
        {"plain.example", {discovery("_vantrel", 1)}, DnsZone::Signing::Unsigned},
        {"bogus.example", {discovery("_vantrel", 1)}, DnsZone::Signing::CorruptTxtSignature},
    };
    dns_ = std::make_unique<DnsFixture>(std::move(zones));
    ASSERT_TRUE(dns_->running()) << dns_->error();
  }
  OrgAddressCheck check(bool validate = true) {
    net::DnsResolverSettings settings;
    settings.servers = {*net::parse_dns_server(dns_->server())};
    settings.query_timeout = 2s;
    settings.validate = validate;
    auto resolver = net::DnsResolver::with_anchors(settings, dns_->anchors());
    EXPECT_TRUE(resolver) << resolver.error();
    return OrgAddressCheck{std::move(*resolver), std::nullopt, nullptr};
  }
  std::vector<mail::Observation> verify(OrgAddressCheck c,
                                        std::vector<own_state::OwnBoundAddress> kept,
                                        proto::Bytes identity = identity_key(0x61)) {
    return rt::block_on(runtime_.handle(), start_verify_org_addresses(std::move(c))(
                                               std::move(kept), std::move(identity), 1000));
  }
  static proto::Bytes identity_key(std::uint8_t fill) {
    return proto::Bytes(proto::kHybridPublicKeyLen, fill);
  }

  rt::Runtime runtime_{rt::workers(1)};
  std::unique_ptr<DnsFixture> dns_;
};

TEST_F(OrgDomainVerifyAddresses, OnlyAddressesTheirDomainVouchesForPass) {
  const auto seen = verify(
      check(), {bound("ann", "signed.example", 1), bound("bob", "plain.example", 1),
                bound("carl", "bogus.example", 1), bound("dan", "b.signed.example", 1),
                bound("eve", "nothing.signed.example", 1), bound("fay", "b.signed.example", 2)});
  std::vector<std::string> passed;
  for (const auto& s : seen) passed.push_back(s.address);
  EXPECT_EQ(passed, (std::vector<std::string>{"ann@signed.example", "bob@plain.example",
                                              "fay@b.signed.example"}));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].user, vantrel::testing::kOwnerUser);
  EXPECT_EQ(seen[0].identity_key, identity_key(0x61));
  EXPECT_EQ(seen[0].org_key, org_key(1));
  EXPECT_EQ(seen[0].sequence, 100u);
  EXPECT_FALSE(seen[0].unvalidated);
  EXPECT_FALSE(seen[1].unvalidated);  // insecure, but checked

  // Without validation the domain is unchecked, and the corrupted signature goes unseen.
  const auto unchecked =
      verify(check(false), {bound("ann", "signed.example", 1), bound("carl", "bogus.example", 1)});
  ASSERT_EQ(unchecked.size(), 2u);
  EXPECT_TRUE(unchecked[0].unvalidated);
}

TEST_F(OrgDomainVerifyAddresses, ARenewedBindingStaysPinnedAndANewKeyAwaitsReview) {
  mail::OrgPins pins;
  auto first = verify(check(), {bound("ann", "signed.example", 1, 100)});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(pin_org_address(pins, first[0], 1000), (PinResult{PinOutcome::FirstUse, {}}));

  // The same user and key in a binding renewed later: the same pin, its sequence moved on.
  auto renewed = verify(check(), {bound("ann", "signed.example", 1, 5000)});
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(pin_org_address(pins, renewed[0], 6000), (PinResult{PinOutcome::Unchanged, {}}));
  EXPECT_EQ(pins.addresses.at("ann@signed.example").binding.sequence, 5000u);

  // Another identity key for the same user: a change pending, with its warning.
  auto rekeyed = verify(check(), {bound("ann", "signed.example", 1, 7000)}, identity_key(0x62));
  ASSERT_EQ(rekeyed.size(), 1u);
  const PinResult pending = pin_org_address(pins, rekeyed[0], 8000);
  EXPECT_EQ(pending.outcome, PinOutcome::RebindPending);
  ASSERT_TRUE(pending.warning);
  EXPECT_EQ(pending.warning->address, "ann@signed.example");
  EXPECT_TRUE(pending.warning->key_changed);
  EXPECT_FALSE(pending.warning->pending_user);
  EXPECT_EQ(pin_outcome_name(pending.outcome), "rebind_pending");
  EXPECT_EQ(pin_outcome_name(PinOutcome::FirstUse), "first_use");
  EXPECT_EQ(pin_outcome_name(PinOutcome::Unchanged), "unchanged");
}

}  // namespace org_address_tests
}  // namespace
}  // namespace vantrel::api::domains
