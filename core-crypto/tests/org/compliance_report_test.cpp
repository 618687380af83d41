/*
 * Checks how a compliance report turns a policy document, wipe orders, members and policy receipts
 * into one status for each device plus summary counts. The receipts are really signed, with one of
 * two identity keys shared by the tests, so a receipt from the second key is one that fails
 * verification. A table drives a single device through the status rules, and a second test checks
 * order and totals over several members. The last two cover the receipt view and the strict
 * decoding of a receipt list. A fixed clock and current version make the age and version edges
 * exact.
 */
#include "vantrel/crypto/org/compliance_report.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::crypto {
namespace {
namespace compliance_report_tests {

using S = ComplianceStatus;

// Receipt ages are counted back from this second, which is also handed to the report as its time,
// so no result depends on the real clock.
constexpr std::uint64_t kNow = 1'800'000'000;
// A verified receipt for 7 is up to date; one for 6 or 5 leaves a device that is neither wiped nor
// revoked as Pending.
constexpr std::uint64_t kCurrent = 7;

// device signs the receipts meant to verify, since record() lists its public key; other signs
// those meant to fail.
struct Keys {
  IdentityKey device = generate_identity_key().value();
  IdentityKey other = generate_identity_key().value();
};
// Built on first use and then kept, so receipts and device records made in different tests agree
// on the key pair.
const Keys& keys() {
  static const Keys k;
  return k;
}

proto::OrgId org() {
  proto::OrgId id;
  id.fill(0x0A);
  return id;
}

// Only the last byte varies, so ids sort by n and a test can read n back from device_id[15].
proto::DeviceId dev(std::uint8_t n) {
  proto::DeviceId id{};
  id[15] = n;
  return id;
}

// Signs a real receipt, then keeps only the fields a list entry holds. The org id is dropped, so
// it has to be supplied again before the signature can be checked. The time is added after signing
// and is not covered by the signature.
proto::PolicyReceiptEntry reported(std::uint8_t device, std::uint64_t version, std::uint64_t at,
                                   const IdentityKey& signer) {
  const auto r = write_policy_receipt(signer, org(), version, dev(device)).value();
  return proto::PolicyReceiptEntry{r.device_id, r.version, r.signature, at};
}

// The device key is the same for each id, so whether a receipt made by reported() verifies depends
// on its signer.
ComplianceDeviceRecord record(std::uint8_t device) {
  return ComplianceDeviceRecord{proto::DeviceKind::Phone, proto::Platform::Linux, dev(device),
                                keys().device.public_key()};
}

// Each case describes device 0 as the only device of one member. When it has several receipts the
// first one decides, even if a later one is newer or genuine.
TEST(ComplianceReportStatus, EachDeviceByItsFirstVerifiedReceipt) {
  const auto& k = keys();
  struct Case {
    const char* what;
    std::vector<proto::PolicyReceiptEntry> receipts;
    // Set by putting the device on the document's wipe or revoked list. With both set, the wipe
    // outcome wins: that case expects WipePending, not Revoked.
    bool wiped = false, revoked = false;
    // Versions of the wipe orders that name device 0. Order 5 is met by receipt 5, and with orders
    // 6 and 4 a receipt of 5 is enough, so the higher one need not be reached. With no order the
    // current version 7 takes its place: receipt 6 leaves the wipe pending.
    std::vector<std::uint64_t> wipe_orders;
    S want;
    // Empty when there is no receipt or the first one fails verification; an unverified version is
    // not shown.
    std::optional<std::uint64_t> shown_version;
  };
  // 604,800 seconds are seven days and still count as current; one second more turns the same
  // version 7 into OutOfDate. A receipt 60 seconds ahead of kNow is current, so its unsigned age
  // must not wrap round to a huge number. The wiped device whose receipt is 900,000 seconds old
  // still ends as Wiped, so age does not matter there.
  std::vector<Case> cases = {
      {"current, received exactly 7 days ago",
       {reported(0, 7, kNow - 604'800, k.device)},
       false,
       false,
       {},
       S::Current,
       7},
      {"a second older",
       {reported(0, 7, kNow - 604'801, k.device)},
       false,
       false,
       {},
       S::OutOfDate,
       7},
      {"received in the future",
       {reported(0, 7, kNow + 60, k.device)},
       false,
       false,
       {},
       S::Current,
       7},
      {"an older version", {reported(0, 6, kNow, k.device)}, false, false, {}, S::Pending, 6},
      {"no receipt", {}, false, false, {}, S::NotReporting, std::nullopt},
      {"signed by another device's key",
       {reported(0, 7, kNow, k.other)},
       false,
       false,
       {},
       S::Unverified,
       std::nullopt},
      {"first receipt unverified, second genuine",
       {reported(0, 7, kNow, k.other), reported(0, 7, kNow, k.device)},
       false,
       false,
       {},
       S::Unverified,
       std::nullopt},
      {"first genuine and old, second current",
       {reported(0, 5, kNow, k.device), reported(0, 7, kNow, k.device)},
       false,
       false,
       {},
       S::Pending,
       5},
      {"revoked", {reported(0, 7, kNow, k.device)}, false, true, {}, S::Revoked, 7},
      {"wiped and revoked, below the wipe point",
       {reported(0, 4, kNow, k.device)},
       true,
       true,
       {5},
       S::WipePending,
       4},
      {"wiped, order 5, receipt 5",
       {reported(0, 5, kNow - 900'000, k.device)},
       true,
       false,
       {5},
       S::Wiped,
       5},
      {"wiped, orders 6 and 4, receipt 5",
       {reported(0, 5, kNow, k.device)},
       true,
       false,
       {6, 4},
       S::Wiped,
       5},
      {"wiped, no order, receipt below current",
       {reported(0, 6, kNow, k.device)},
       true,
       false,
       {},
       S::WipePending,
       6},
      {"wiped, no order, receipt current",
       {reported(0, 7, kNow, k.device)},
       true,
       false,
       {},
       S::Wiped,
       7},
      {"wiped, order 5, unverified receipt 9",
       {reported(0, 9, kNow, k.other)},
       true,
       false,
       {5},
       S::WipePending,
       std::nullopt},
      {"a wipe order alone is not a wipe",
       {reported(0, 7, kNow, k.device)},
       false,
       false,
       {3},
       S::Current,
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proto::PolicyDocument doc;
    if (c.wiped) {
      ASSERT_TRUE(doc.devices.wipe.push(dev(0)));
    }
    if (c.revoked) {
      ASSERT_TRUE(doc.devices.revoked.push(dev(0)));
    }
    std::vector<WipeOrder> orders;
    for (auto v : c.wipe_orders) orders.push_back({dev(0), v});
    orders.push_back({dev(1), 1});  // another device's order is not looked at
    // Device 1's receipt stands ahead of the case's own, so the report has to match on device id
    // before it takes the first entry.
    std::vector<proto::PolicyReceiptEntry> receipts = {reported(1, 1, kNow, k.device)};
    receipts.insert(receipts.end(), c.receipts.begin(), c.receipts.end());
    const std::vector<ComplianceMember> members = {{"u-1", "ann@example.org", {record(0)}}};
    const ComplianceReport r =
        build_compliance_report({org(), kCurrent, &doc, orders, members, receipts, kNow});
    // Device 1 has a receipt and an order but belongs to no member, so it gets no entry: the
    // members' device records decide what is listed.
    ASSERT_EQ(r.entries.size(), 1u);
    const ComplianceEntry& e = r.entries[0];
    EXPECT_EQ(e.status, c.want) << compliance_status_name(e.status);
    EXPECT_EQ(e.version, c.shown_version);
    // The reception time appears exactly when a version does, so an unverified receipt yields
    // neither.
    EXPECT_EQ(e.reported_at.has_value(), c.shown_version.has_value());
    EXPECT_EQ(r.summary.total, 1u);
  }
}

TEST(ComplianceReportSummary, CountsOrderAndMembersWithoutDevices) {
  const auto& k = keys();
  proto::PolicyDocument doc;
  ASSERT_TRUE(doc.devices.revoked.push(dev(4)));
  const std::vector<ComplianceMember> members = {
      {"u-zed", "zed@example.org", {record(2), record(1)}},
      {"u-none", "aaa@example.org", {}},
      {"u-ann-2", "ann@example.org", {record(3)}},
      {"u-ann-1", "ann@example.org", {record(3), record(4)}},
      {"u-annie", "ann@example.orgx", {record(5)}},
  };
  // Device 2 is one version behind, device 3's receipt is 700,000 seconds old and so past the
  // seven days, and device 5's is signed by the wrong key. Device 4 has none.
  const std::vector<proto::PolicyReceiptEntry> receipts = {
      reported(1, 7, kNow, k.device), reported(2, 6, kNow, k.device),
      reported(3, 7, kNow - 700'000, k.device), reported(5, 7, kNow, k.other)};
  const ComplianceReport r =
      build_compliance_report({org(), kCurrent, &doc, {}, members, receipts, kNow});
  EXPECT_EQ(r.version, kCurrent);
  // The leading 6 is the total and equals the sum of the rest: device 1 current, device 2 pending,
  // device 3 out of date twice, device 4 revoked and device 5 unverified.
  EXPECT_EQ(r.summary, (ComplianceSummary{6, 1, 1, 2, 1, 1, 0, 0}));
  std::vector<std::pair<std::string, std::uint8_t>> order;
  for (const auto& e : r.entries) order.emplace_back(e.user_id, e.device_id[15]);
  // By address, then device id; equal pairs keep the members' input order.
  const std::vector<std::pair<std::string, std::uint8_t>> want = {
      {"u-ann-2", 3}, {"u-ann-1", 3}, {"u-ann-1", 4}, {"u-annie", 5}, {"u-zed", 1}, {"u-zed", 2}};
  EXPECT_EQ(order, want);
  EXPECT_EQ(r.entries[0].status, S::OutOfDate);
  // Device 4 sent no receipt, yet it shows as Revoked and not as NotReporting.
  EXPECT_EQ(r.entries[2].status, S::Revoked);
  EXPECT_EQ(r.entries[3].status, S::Unverified);
}

TEST(ComplianceReportSummary, ReceiptViewIsWhatTheDeviceSigned) {
  const auto entry = reported(9, 3, kNow, keys().device);
  const proto::PolicyReceipt view = receipt_view(org(), entry);
  EXPECT_EQ(view.org_id, org());
  EXPECT_EQ(view.version, 3u);
  EXPECT_EQ(view.device_id, dev(9));
  EXPECT_TRUE(policy_receipt_verify(view, keys().device.public_key().bytes));
  // One flipped bit in the org id is enough to break the signature, so the same entry does not
  // verify under another org.
  proto::OrgId other = org();
  other[0] ^= 1;
  EXPECT_FALSE(policy_receipt_verify(receipt_view(other, entry), keys().device.public_key().bytes));
}

TEST(ComplianceReportSummary, ReceiptListReplyRefusals) {
  proto::PolicyReceiptList list;
  list.entries = decltype(list.entries)::from({reported(1, 300, kNow, keys().device)}).value();
  const proto::Bytes good = proto::encode_versioned(list).value();
  const auto back = policy_receipt_list_decode(good);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries, list.entries);
  // 0, the count 1, the device id, then the version 300 as AC 02.
  ASSERT_EQ(good[18], 0xAC);
  proto::Bytes other_version = good;
  other_version[0] = 0x01;
  proto::Bytes trailing = good;
  trailing.push_back(0x00);
  // 300 is 2 * 128 + 44, written as 44 with the continue bit (AC) and then 02. Setting that bit on
  // the 02 and adding 00 still gives 300, so the longer spelling has to be refused for its form,
  // not its value.
  proto::Bytes widened = good;  // 300 as AC 82 00
  widened[19] = 0x82;
  widened.insert(widened.begin() + 20, 0x00);
  // The five count bytes spell 4,294,967,295, with no entries to back them.
  proto::Bytes huge_count = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};  // and nothing after it
  const std::vector<std::pair<const char*, proto::Bytes>> refused = {
      {"version 1", other_version},
      {"truncated", proto::Bytes(good.begin(), good.end() - 1)},
      {"trailing byte", trailing},
      {"non-minimal varint", widened},
      {"a count the input cannot hold", huge_count},
  };
  for (const auto& [what, bytes] : refused) {
    auto r = policy_receipt_list_decode(bytes);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().kind, PolicyErrorKind::Malformed) << what;
  }
}

}  // namespace compliance_report_tests
}  // namespace
}  // namespace vantrel::crypto
