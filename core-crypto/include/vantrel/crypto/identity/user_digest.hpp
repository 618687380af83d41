#pragma once
// The digests that stand for an account: the user digest over its identity key and handle, the
// fingerprint of its address, safety numbers and safety codes; and the protocol's plain content
// digest.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::crypto {

inline constexpr std::string_view kUserFpLabel = "vantrel/v1/user-fp";
inline constexpr std::string_view kSafetyNumberLabel = "vantrel/v1/safety-number";

using IdentityKeyBytes = std::span<const std::uint8_t, proto::kHybridPublicKeyLen>;

// BLAKE3 key derivation "vantrel/v1/user-fp" over the 1984 key bytes followed by the handle's
// UTF-8 bytes (no separator, no length).
Digest32 user_fp_digest(IdentityKeyBytes identity_key, std::string_view handle) noexcept;
inline Digest32 user_fp_digest(const proto::HybridPublicKey& key,
                               std::string_view handle) noexcept {
  return user_fp_digest(key.view(), handle);
}

// The address of the account with this key and handle (the handle is taken over as given).
proto::UserAddress user_fingerprint(IdentityKeyBytes identity_key, std::string handle);
// True when the address's fingerprint is the one the key and the address's own handle give.
bool verify_user_fingerprint(const proto::UserAddress& address,
                             IdentityKeyBytes identity_key) noexcept;

// The same for both parties: the smaller digest (unsigned bytes) first.
proto::SafetyNumber safety_number(const Digest32& a, const Digest32& b) noexcept;

struct MalformedSafetyCode {
  friend bool operator==(const MalformedSafetyCode&, const MalformedSafetyCode&) = default;
};
// Malformed unless 65 bytes beginning with 1; then true only when both digests match (compared
// in constant time).
std::expected<bool, MalformedSafetyCode> check_safety_code(
    ByteView payload, const Digest32& expected_shown_by,
    const Digest32& expected_shown_to) noexcept;

// The plain BLAKE3 hash: the protocol layer's one entry for content digests.
inline Digest32 digest32(ByteView bytes) noexcept { return blake3_hash(bytes); }

}  // namespace vantrel::crypto
