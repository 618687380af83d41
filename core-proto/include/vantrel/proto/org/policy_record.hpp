#pragma once
// The one decode procedure of the organisation policy records: the leading version (0), the
// record's fields through the bounded readers, nothing after them, and the canonical check (the
// record written again must give the input byte for byte). A failure names which of the four
// went wrong; callers of the policy code turn every one into `Malformed` and keep the kind for
// their logs only.

#include <cstdint>
#include <expected>
#include <string>

#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/org/sealed_records.hpp"

namespace vantrel::proto {

struct PolicyRecordError {
  enum class Kind : std::uint8_t { UnsupportedVersion, Wire, NotCanonical, TrailingBytes };
  Kind kind = Kind::Wire;
  std::uint32_t version = 0;                   // UnsupportedVersion: the version found
  WireErrorKind wire = WireErrorKind::Custom;  // Wire: the reader's error
  friend bool operator==(const PolicyRecordError&, const PolicyRecordError&) = default;

  // The codec's error in these four terms: a length over a record's own bound is the reader's
  // bound error (wire error 14).
  static PolicyRecordError of(const ProtoError& e) noexcept;
};

std::string describe(const PolicyRecordError& e);

// Which record an entry point reads: one tag per record kind.
template <class T>
struct PolicyRecordTag {};
inline constexpr PolicyRecordTag<PolicyBundle> kPolicyBundleRecord{};
inline constexpr PolicyRecordTag<SignedPolicyBundle> kPolicyBundleContentRecord{};

// The sealed bundle as the policy service hands it out (ciphertext at most 524,288 bytes).
std::expected<PolicyBundle, PolicyRecordError> decode_policy_record(PolicyRecordTag<PolicyBundle>,
                                                                    ByteView bytes);
// The opened bundle: its document read at levels 11, 10, 9 and 8 in turn, and compared at the
// level it was read with.
std::expected<SignedPolicyBundle, PolicyRecordError> decode_policy_record(
    PolicyRecordTag<SignedPolicyBundle>, ByteView bytes);

}  // namespace vantrel::proto
