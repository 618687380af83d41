#pragma once
// The organisation handover request a new device of an administrator publishes to its sibling
// devices: the public half of a P-256 key it made in its platform key store, the name that key
// is kept under, and when it asked; and the grant a device holding the organisation state
// answers with, addressed to that key. A value over 262,144 bytes is neither written nor read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/identity/contact_card.hpp"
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

// One sealed piece of the organisation state inside a grant.
struct HandoverSealedItem {
  std::array<std::uint8_t, 32> id{};
  std::uint64_t number = 0;
  std::array<std::uint8_t, 24> nonce{};
  Bytes ciphertext;  // tag included
  VANTREL_FIELDS(id, number, nonce, ciphertext)
  friend bool operator==(const HandoverSealedItem&, const HandoverSealedItem&) = default;
};

// The adopting device checks `user_id` against the account's own and `public_key` against its
// own key before it opens any item.
struct HandoverGrant {
  std::array<std::uint8_t, 32> org_id{};
  AddressText user_id;
  ChipPublicKey public_key{};  // SEC1 uncompressed, the request's key
  std::vector<HandoverSealedItem> sealed;
  std::optional<std::array<std::uint8_t, 32>> extra;
  std::uint64_t granted_at = 0;  // Unix seconds
  VANTREL_FIELDS(org_id, user_id, public_key, sealed, extra, granted_at)
  friend bool operator==(const HandoverGrant&, const HandoverGrant&) = default;
};

// Internal when the grant cannot be written or its encoding is over the bound.
std::expected<Bytes, ErrorKind> handover_grant_to_bytes(const HandoverGrant& grant);
// Verification failed when the value is over the bound (refused unread) or does not decode
// (another version, trailing bytes, a non-canonical encoding).
std::expected<HandoverGrant, ErrorKind> handover_grant_from_bytes(ByteView bytes);

}  // namespace vantrel::proto
