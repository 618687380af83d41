/*
 * Stores billing credentials as a versioned row, written through the secret encoder and refused on
 * reading beyond kCredentialsMaxLen.
 */
#include "vantrel/proto/billing/billing_credentials.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> encode_billing_credentials(const BillingCredentials& record) {
  return encode_versioned_secret(record);
}

std::expected<BillingCredentials, ProtoError> decode_billing_credentials(ByteView row) {
  return decode_versioned_max<BillingCredentials>(row, kCredentialsMaxLen);
}

}  // namespace vantrel::proto
