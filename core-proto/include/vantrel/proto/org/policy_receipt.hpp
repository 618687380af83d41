#pragma once
// The receipt a device signs once it applied an organisation's policy bundle, kept whole: which
// organisation, which bundle version and which device. What goes to the policy service is the
// shorter PolicyReceiptUpload (the version and the signature).

#include <cstdint>
#include <expected>
#include <string_view>

#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/org/org_admin.hpp"

namespace vantrel::proto {

// The label in front of the receipt statement the device signs.
inline constexpr std::string_view kPolicyReceiptSigningLabel = "vantrel/v1/policy-receipt";

struct PolicyReceipt {
  OrgId org_id{};
  std::uint64_t version = 0;  // the applied bundle version
  Id16 device_id{};
  HybridSignature signature;  // over the receipt statement, by the device's identity key
  VANTREL_FIELDS(org_id, version, device_id, signature)
  friend bool operator==(const PolicyReceipt&, const PolicyReceipt&) = default;
};

// The versioned record: the byte 0, then the four fields.
inline std::expected<Bytes, ProtoError> encode_policy_receipt_record(const PolicyReceipt& r) {
  return encode_versioned(r);
}

}  // namespace vantrel::proto
