#pragma once
// Signing, countersigning, verifying and revoking organisation address bindings. The records and
// their signed byte strings are vantrel/proto/identity/org_binding.hpp.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/identity/org_binding.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/text/mail_address.hpp"

namespace vantrel::crypto {

// What a verified binding establishes.
struct BoundAddress {
  proto::MailAddress mail_address;
  proto::UserAddress user_address;
  Digest32 org_key_hash{};  // BLAKE3 of the 1984 organisation key bytes
  friend bool operator==(const BoundAddress&, const BoundAddress&) = default;
};

// Signed by the organisation; the user signature is 3373 zero bytes.
std::expected<proto::OrgBinding, proto::BindingError> sign_org_binding(
    const IdentityKey& org_key, const proto::MailAddress& mail_address,
    const proto::UserAddress& user_address, std::uint64_t valid_from, std::uint64_t valid_until);

// The member countersigns a binding that names them (the clock is not consulted: a window that
// has not begun may be countersigned). The binding is taken over and returned filled in.
std::expected<proto::OrgBinding, proto::BindingError> countersign_org_binding(
    const IdentityKey& member_key, const proto::UserAddress& own_address,
    proto::OrgBinding binding);

// The organisation's signature alone: InvalidKey or BadSignature.
std::expected<void, proto::BindingError> verify_org_binding(const proto::OrgBinding& binding);

// Everything, against the member's identity key and the clock, in the order: normalised mail
// address, canonical user address, fingerprint, window, time, the organisation's signature, the
// member's countersignature.
std::expected<BoundAddress, proto::BindingError> verify_bound_address(
    const proto::OrgBinding& binding, ByteView identity_key, std::uint64_t now);

std::expected<proto::OrgBindingRevoke, proto::BindingError> sign_org_binding_revoke(
    const IdentityKey& org_key, const proto::MailAddress& mail_address,
    const proto::UserAddress& user_address, std::uint64_t revoked_at);

// The shareable text of a binding: "vantrel-binding:" and the unpadded URL-safe base64 of its
// versioned stored form. Internal when the binding cannot be written.
inline constexpr std::string_view kBindingTextPrefix = "vantrel-binding:";
inline constexpr std::size_t kBindingTextMax = 16'384;
std::expected<std::string, proto::ErrorKind> binding_text(const proto::OrgBinding& binding);

// Reads a binding text: white space trimmed; at most 16,384 bytes, the exact prefix, unpadded
// URL-safe base64 and one canonical version-0 record, else invalid_link (before any decoding
// for the length and prefix); then the organisation's signature under the binding's own key,
// else verification_failed. Whose key and which addresses it names is the caller's check.
std::expected<proto::OrgBinding, proto::ErrorKind> parse_binding_text(std::string_view text);

}  // namespace vantrel::crypto
