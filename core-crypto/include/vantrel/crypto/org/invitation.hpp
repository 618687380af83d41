#pragma once
// The join MAC that proves a join request's knowledge of an invitation's secret, and making and
// checking join requests. The records and texts are vantrel/proto/org/invitation.hpp.

#include <expected>
#include <span>
#include <string_view>
#include <utility>

#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/org/invitation.hpp"

namespace vantrel::crypto {

inline constexpr std::string_view kFamilyJoinLabel = "vantrel/v1/family-join";

// BLAKE3 keyed hash of the two address texts (each with its length) under the key derived with
// "vantrel/v1/family-join" from the invitation secret; the derived key is wiped. The same for
// both kinds.
Digest32 family_join_mac(std::span<const std::uint8_t, 32> secret, std::string_view mail_address,
                         std::string_view user_address);

// InvalidAddress when the mail address writes to 255 bytes or more or the user address to 48 or
// more.
std::expected<proto::JoinRequest, proto::JoinError> make_join_request(
    std::span<const std::uint8_t, 32> secret, const proto::MailAddress& mail_address,
    const proto::UserAddress& own_address);

// The MAC first (constant time, BadMac), then a canonical mail address and user address
// (InvalidAddress).
std::expected<std::pair<proto::MailAddress, proto::UserAddress>, proto::JoinError>
verify_join_request(const proto::JoinRequest& request, std::span<const std::uint8_t, 32> secret);

}  // namespace vantrel::crypto
