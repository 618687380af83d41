/*
 * Builds the labelled bytes to sign for an OrgAnchor and converts a SignedOrgAnchor to and from
 * its versioned encoding, passing a decode error on unchanged.
 */
#include "vantrel/proto/org/org_anchor.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> org_anchor_signing_bytes(const OrgAnchor& a) {
  return labelled_encoding(kOrgAnchorSigningLabel, a);
}

std::expected<Bytes, ProtoError> encode_signed_org_anchor(const SignedOrgAnchor& a) {
  return encode_versioned(a);
}

std::expected<SignedOrgAnchor, ProtoError> decode_signed_org_anchor(ByteView in) {
  SignedOrgAnchor value;
  if (auto r = decode_versioned_into(in, value); !r) return std::unexpected(r.error());
  return value;
}

}  // namespace vantrel::proto
