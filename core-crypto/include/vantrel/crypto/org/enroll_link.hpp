#pragma once
// Writing and reading the enrolment link text (proto/org/enroll_link.hpp) with the organisation
// policy errors, its expiry check and its key.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/org/policy_state.hpp"
#include "vantrel/proto/org/enroll_link.hpp"

namespace vantrel::crypto {

// The link's text: Invalid "policy URL" when the address breaks the policy address rule,
// EncodeFailed when the record cannot be written. The encoded bytes are wiped.
std::expected<std::string, PolicyError> enroll_link_build(const proto::EnrollLink& link);

// Reads a link text: trimmed of white space; over 1,024 bytes TooLarge before any decoding; then
// the exact prefix, exact unpadded URL-safe base64 and one canonical record of version 0, else
// Malformed; then the policy address rule, else Invalid "policy URL". The decoded bytes are wiped
// on every path.
std::expected<proto::EnrollLink, PolicyError> enroll_link_parse(std::string_view text);

// Stale when the link expired before `now`; a link is good in its expiry second.
std::expected<void, PolicyError> enroll_link_expired(const proto::EnrollLink& link,
                                                     std::uint64_t now);

// The link's shared key, in a holder that wipes it.
Key32 enroll_policy_key(const proto::EnrollLink& link) noexcept;

}  // namespace vantrel::crypto
