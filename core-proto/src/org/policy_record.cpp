/*
 * Decodes policy records and narrows the general ProtoError to the smaller PolicyRecordError. The
 * tag argument selects the overload for the sealed or the signed bundle. Both overloads pass a
 * failure through PolicyRecordError::of, and describe turns the result into text.
 */
#include "vantrel/proto/org/policy_record.hpp"

#include <fmt/format.h>

namespace vantrel::proto {

PolicyRecordError PolicyRecordError::of(const ProtoError& e) noexcept {
  PolicyRecordError out;
  switch (e.kind) {
    case ProtoError::Kind::UnsupportedVersion:
      out.kind = Kind::UnsupportedVersion;
      out.version = e.version;
      return out;
    case ProtoError::Kind::NotCanonical:
      out.kind = Kind::NotCanonical;
      return out;
    case ProtoError::Kind::TrailingBytes:
      out.kind = Kind::TrailingBytes;
      return out;
    case ProtoError::Kind::Wire:
      // Only wire is set here and in the default case; kind keeps the initial value that
      // PolicyRecordError gives it.
      out.wire = e.wire;
      return out;
    default:
      // Length and the frame errors: a bound of the record's own.
      out.wire = WireErrorKind::Custom;
      return out;
  }
}

std::string describe(const PolicyRecordError& e) {
  // Wire breaks out to the final return, which prints the number of the wire error; a version
  // error prints its version, as in "unsupported version 12".
  switch (e.kind) {
    case PolicyRecordError::Kind::UnsupportedVersion:
      return fmt::format("unsupported version {}", e.version);
    case PolicyRecordError::Kind::NotCanonical:
      return "not canonical";
    case PolicyRecordError::Kind::TrailingBytes:
      return "trailing bytes";
    case PolicyRecordError::Kind::Wire:
      break;
  }
  return fmt::format("wire error {}", static_cast<unsigned>(e.wire));
}

std::expected<PolicyBundle, PolicyRecordError> decode_policy_record(PolicyRecordTag<PolicyBundle>,
                                                                    ByteView bytes) {
  // The kind also picks the ciphertext limit that decode_sealed_org_record enforces.
  auto r = decode_sealed_org_record(SealedOrgKind::PolicyBundle, bytes);
  if (!r) return std::unexpected(PolicyRecordError::of(r.error()));
  return std::move(*r);
}

std::expected<SignedPolicyBundle, PolicyRecordError> decode_policy_record(
    PolicyRecordTag<SignedPolicyBundle>, ByteView bytes) {
  auto r = decode_signed_policy_bundle(bytes);
  if (!r) return std::unexpected(PolicyRecordError::of(r.error()));
  return std::move(*r);
}

}  // namespace vantrel::proto
