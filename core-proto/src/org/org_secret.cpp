/*
 * Encodes an OrgSecret through the secret variant of the versioned encoder and decodes it,
 * returning any decode error unchanged.
 */
#include "vantrel/proto/org/org_secret.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> encode_org_secret(const OrgSecret& s) {
  return encode_versioned_secret(s);
}

std::expected<OrgSecret, ProtoError> decode_org_secret(ByteView in) {
  OrgSecret value;
  if (auto r = decode_versioned_into(in, value); !r) return std::unexpected(r.error());
  return value;
}

}  // namespace vantrel::proto
