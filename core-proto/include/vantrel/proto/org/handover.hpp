#pragma once
// The organisation handover request a new device of an administrator publishes to its sibling
// devices: the public half of a P-256 key it made in its platform key store, the name that key
// is kept under, and when it asked. A value over 262,144 bytes is neither written nor read.

#include <cstddef>
#include <cstdint>
#include <expected>

#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/proto/org/chip_envelope.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kHandoverMaxLen = 262'144;

struct HandoverRequest {
  ChipPublicKey public_key{};  // SEC1 uncompressed
  ChipKeyName key_name;
  std::uint64_t requested_at = 0;  // Unix seconds
  VANTREL_FIELDS(public_key, key_name, requested_at)
  friend bool operator==(const HandoverRequest&, const HandoverRequest&) = default;
};

// Internal when the request cannot be written or is over the bound.
std::expected<Bytes, ErrorKind> handover_request_to_bytes(const HandoverRequest& request);
// Verification failed when the value is over the bound (unread) or does not decode.
std::expected<HandoverRequest, ErrorKind> handover_request_from_bytes(ByteView bytes);

}  // namespace vantrel::proto
