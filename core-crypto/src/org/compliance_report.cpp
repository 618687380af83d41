/*
 * Works out one compliance entry per member device and counts the devices by outcome. For each
 * device it takes the first reported receipt, verifies it against the device's own public key,
 * finds the earliest wipe order, and then picks a status from a chain of cases where the first
 * match wins. Each device adds one to the total and one to exactly one outcome counter. The
 * entries are sorted at the end, so their order does not follow the member list.
 */
#include "vantrel/crypto/org/compliance_report.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace vantrel::crypto {

namespace {

// Saturates at the maximum instead of wrapping to zero, so a huge count never reads as a small
// one.
void count_one(std::uint32_t& counter) noexcept {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

template <class List>
bool report_lists(const List& ids, const proto::DeviceId& id) noexcept {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::string_view compliance_status_name(ComplianceStatus status) noexcept {
  constexpr std::array<std::string_view, 8> kNames = {"current",       "pending",    "out_of_date",
                                                      "not_reporting", "unverified", "revoked",
                                                      "wipe_pending",  "wiped"};
  const auto i = static_cast<std::size_t>(status);
  // A value beyond the table, such as 8, falls back to "not_reporting" instead of reading past the
  // end.
  return i < kNames.size() ? kNames[i] : "not_reporting";
}

std::expected<proto::PolicyReceiptList, PolicyError> policy_receipt_list_decode(
    proto::ByteView bytes) {
  auto list = proto::decode_receipts_list_reply(bytes);
  if (!list) return std::unexpected(PolicyError::of(PolicyErrorKind::Malformed));
  return std::move(*list);
}

// Rebuilds the receipt to be verified from a reported entry. The org id comes from the caller, so
// verification is made for the org being reported on.
proto::PolicyReceipt receipt_view(const proto::OrgId& org_id,
                                  const proto::PolicyReceiptEntry& reported) {
  proto::PolicyReceipt r;
  r.org_id = org_id;
  r.version = reported.version;
  r.device_id = reported.device_id;
  r.signature = reported.signature;
  return r;
}

ComplianceReport build_compliance_report(const ComplianceInputs& in) {
  // Without a document, the default one supplies the wipe and revoked lists.
  const proto::PolicyDocument& doc = in.document ? *in.document : proto::default_policy_document();
  ComplianceReport report;
  report.version = in.current_version;
  ComplianceSummary& s = report.summary;
  // The receipts by device id, each device's in reported order: the first of a run is the
  // device's first reported receipt.
  std::vector<const proto::PolicyReceiptEntry*> by_device;
  by_device.reserve(in.receipts.size());
  for (const auto& r : in.receipts) by_device.push_back(&r);
  std::stable_sort(by_device.begin(), by_device.end(),
                   [](const auto* a, const auto* b) { return a->device_id < b->device_id; });
  // The binary search depends on the sort above using the same device id order. With receipts of
  // versions 3 and 5 reported in that order for one device, it returns the one with version 3.
  const auto first_receipt = [&](const proto::DeviceId& id) -> const proto::PolicyReceiptEntry* {
    const auto it = std::lower_bound(by_device.begin(), by_device.end(), id,
                                     [](const proto::PolicyReceiptEntry* r,
                                        const proto::DeviceId& key) { return r->device_id < key; });
    return it != by_device.end() && (*it)->device_id == id ? *it : nullptr;
  };
  for (const auto& member : in.members) {
    for (const auto& device : member.devices) {
      const proto::PolicyReceiptEntry* receipt = first_receipt(device.device_id);
      const bool verified =
          receipt != nullptr &&
          policy_receipt_verify(receipt_view(in.org_id, *receipt), device.public_key.bytes)
              .has_value();

      // Ends as the lowest version among the device's orders. With orders 7 and 4, the first gives
      // min(7, 7) = 7 and the second min(7, 4) = 4; with no order it stays empty.
      std::optional<std::uint64_t> wipe_point;
      for (const auto& order : in.wipe_orders) {
        if (order.device_id == device.device_id)
          wipe_point = std::min(wipe_point.value_or(order.version), order.version);
      }

      ComplianceEntry e;
      e.device_id = device.device_id;
      e.user_id = member.user_id;
      e.address = member.address;
      e.kind = device.kind;
      e.platform = device.platform;
      // Version and time are filled in only from a verified receipt; otherwise the entry keeps its
      // initial values.
      if (verified) {
        e.version = receipt->version;
        e.reported_at = receipt->stamp;
      }
      count_one(s.total);
      // The wipe list is tested before the revoked list, so a device on both is counted under
      // wiping. Both come before the receipt cases, so a listed device never shows as current.
      if (report_lists(doc.devices.wipe, device.device_id)) {
        // With a wipe point of 4, a verified receipt for version 5 counts as wiped and one for
        // version 3 as pending. Without an order, the receipt must reach the current version.
        const bool reached =
            verified && receipt->version >= wipe_point.value_or(in.current_version);
        e.status = reached ? ComplianceStatus::Wiped : ComplianceStatus::WipePending;
        count_one(reached ? s.wiped : s.wipe_pending);
      } else if (report_lists(doc.devices.revoked, device.device_id)) {
        e.status = ComplianceStatus::Revoked;
        count_one(s.revoked);
      } else if (receipt == nullptr) {
        e.status = ComplianceStatus::NotReporting;
        // Devices with no receipt and devices with a stale one share this counter, though their
        // statuses differ.
        count_one(s.out_of_compliance);
      } else if (!verified) {
        e.status = ComplianceStatus::Unverified;
        count_one(s.unverified);
      } else {
        // A stamp ahead of now gives age 0; the plain unsigned subtraction would wrap to a huge
        // age and mark the device stale.
        const std::uint64_t age = in.now > receipt->stamp ? in.now - receipt->stamp : 0;
        // Age is tested before version, so an old receipt is out of date even when its version is
        // current. An age equal to the limit still passes.
        if (age > kPolicyStaleAfterSeconds) {
          e.status = ComplianceStatus::OutOfDate;
          count_one(s.out_of_compliance);
        } else if (receipt->version < in.current_version) {
          e.status = ComplianceStatus::Pending;
          count_one(s.pending);
        } else {
          e.status = ComplianceStatus::Current;
          count_one(s.current);
        }
      }
      report.entries.push_back(std::move(e));
    }
  }
  std::stable_sort(report.entries.begin(), report.entries.end(),
                   [](const ComplianceEntry& a, const ComplianceEntry& b) {
                     // The device id breaks ties, which gives a user's devices a fixed order.
                     if (a.address != b.address) return a.address < b.address;
                     return a.device_id < b.device_id;
                   });
  return report;
}

}  // namespace vantrel::crypto
