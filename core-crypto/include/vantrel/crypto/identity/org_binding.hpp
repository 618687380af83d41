#pragma once
// Signing, countersigning, verifying and revoking organisation address bindings. The records and
// their signed byte strings are vantrel/proto/identity/org_binding.hpp.

#include <cstdint>
#include <expected>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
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

}  // namespace vantrel::crypto
