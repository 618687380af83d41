#include "vantrel/proto/billing/billing_credentials.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> encode_billing_credentials(const BillingCredentials& record) {
  return encode_versioned_secret(record);
}

std::expected<BillingCredentials, ProtoError> decode_billing_credentials(ByteView row) {
  if (auto c = check_max_len(row.size(), kCredentialsMaxLen); !c) {
    return std::unexpected(ProtoError::length(c.error()));
  }
  return decode_versioned<BillingCredentials>(row);
}

}  // namespace vantrel::proto
