#pragma once
// The rules of a policy document that apply to one member, as short rows the member's policy
// view lists: only rules that restrict or change something give a row, and rules that name
// members (legal hold, archiving, sponsorship, offsite copies) are resolved for the viewer.
// Viewer matching compares the user address texts byte for byte.

#include <string>
#include <string_view>
#include <vector>

#include "vantrel/proto/org/policy_document.hpp"

namespace vantrel::crypto {

struct PolicySummaryEntry {
  std::string_view section;  // static texts
  std::string_view key;
  std::string value;
  friend bool operator==(const PolicySummaryEntry&, const PolicySummaryEntry&) = default;
};

// The rows in their fixed order (retention, archive, security, content, contacts, sponsored,
// appearance, offsite). Numbers in decimal, switched-on flags "on", withdrawn permissions "off",
// lists of names joined with ", ".
std::vector<PolicySummaryEntry> policy_summary(const proto::PolicyDocument& document,
                                               std::string_view viewer);

// The names the summary and the interface use.
std::string_view device_kind_name(proto::DeviceKind kind) noexcept;  // "other" for unnamed
std::string_view app_lock_type_name(proto::AppLockType type) noexcept;
std::string_view blocked_type_name(proto::AttachmentClass type) noexcept;
std::string_view discovery_method_name(proto::DiscoveryMethod method) noexcept;
std::string_view offsite_destination_name(const proto::OffsiteDestination& d) noexcept;

}  // namespace vantrel::crypto
