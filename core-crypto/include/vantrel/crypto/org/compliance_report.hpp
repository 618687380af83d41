#pragma once
// The administrators' compliance report: for every device of every member, whether it runs the
// organisation's current policy, judged from the receipt the device signed and the policy
// service holds, the revocation and wipe lists of the document in force and the wipe orders.
// A receipt that does not verify against the device's own key is never trusted.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/crypto/org/policy_apply.hpp"
#include "vantrel/proto/device/device.hpp"
#include "vantrel/proto/org/policy_document.hpp"
#include "vantrel/proto/org/policy_service.hpp"

namespace vantrel::crypto {

enum class ComplianceStatus : std::uint8_t {
  Current = 0,       // a verified receipt for the current version, within 7 days
  Pending = 1,       // a verified receipt for an older version, within 7 days
  OutOfDate = 2,     // the verified receipt is more than 7 days old
  NotReporting = 3,  // no receipt
  Unverified = 4,    // a receipt whose signature does not verify with the device's key
  Revoked = 5,
  WipePending = 6,  // ordered wiped, no verified receipt at or after the wipe point
  Wiped = 7,
};
// "current", "pending", "out_of_date", "not_reporting", "unverified", "revoked",
// "wipe_pending", "wiped".
std::string_view compliance_status_name(ComplianceStatus status) noexcept;

struct ComplianceDeviceRecord {
  proto::DeviceKind kind = proto::DeviceKind::Desktop;
  proto::Platform platform = proto::Platform::Windows;
  proto::DeviceId device_id{};
  proto::HybridPublicKey public_key;  // the device's identity key, which signs its receipts
};

struct ComplianceMember {
  std::string user_id;
  std::string address;
  std::vector<ComplianceDeviceRecord> devices;
};

// The policy version with which a wipe of the device was ordered.
struct WipeOrder {
  proto::DeviceId device_id{};
  std::uint64_t version = 0;
};

struct ComplianceInputs {
  proto::OrgId org_id{};
  std::uint64_t current_version = 0;
  const proto::PolicyDocument* document = nullptr;  // in force; the default when null
  std::span<const WipeOrder> wipe_orders;
  std::span<const ComplianceMember> members;
  // As the policy service reports them; `stamp` is the time it received each.
  std::span<const proto::PolicyReceiptEntry> receipts;
  std::uint64_t now = 0;
};

struct ComplianceEntry {
  proto::DeviceId device_id{};
  std::string user_id;
  std::string address;
  proto::DeviceKind kind = proto::DeviceKind::Desktop;
  proto::Platform platform = proto::Platform::Windows;
  std::optional<std::uint64_t> version;      // from a verified receipt only
  std::optional<std::uint64_t> reported_at;  // likewise
  ComplianceStatus status = ComplianceStatus::NotReporting;
  friend bool operator==(const ComplianceEntry&, const ComplianceEntry&) = default;
};

// Every counter stops at 4,294,967,295.
struct ComplianceSummary {
  std::uint32_t total = 0;
  std::uint32_t current = 0;
  std::uint32_t pending = 0;
  std::uint32_t out_of_compliance = 0;  // out of date and not reporting
  std::uint32_t unverified = 0;
  std::uint32_t revoked = 0;
  std::uint32_t wipe_pending = 0;
  std::uint32_t wiped = 0;
  friend bool operator==(const ComplianceSummary&, const ComplianceSummary&) = default;
};

struct ComplianceReport {
  std::uint64_t version = 0;  // the current version
  std::vector<ComplianceEntry> entries;
  ComplianceSummary summary;
};

// The policy service's receipt list reply (versioned): any failure to read it (another version,
// truncation, trailing bytes, a non-minimal varint) is Malformed.
std::expected<proto::PolicyReceiptList, PolicyError> policy_receipt_list_decode(
    proto::ByteView bytes);

// The receipt the device signed, as `policy_receipt_verify` checks it: the reported signature,
// version and device id under the organisation's id.
proto::PolicyReceipt receipt_view(const proto::OrgId& org_id,
                                  const proto::PolicyReceiptEntry& reported);

// One entry per device (members and devices in input order), judged by the first reported
// receipt for it: ordered wiped ("wiped" once a verified receipt reaches the wipe point, the
// smallest ordered version or else the current one; else "wipe_pending"), revoked, a receipt
// ("unverified", "out_of_date" after 604,800 s, "pending" below the current version, else
// "current"), none ("not_reporting"). Sorted stably by address, then device id, byte by byte.
ComplianceReport build_compliance_report(const ComplianceInputs& inputs);

}  // namespace vantrel::crypto
