#pragma once
// Organisation address bindings: the statement that ties a mail address at an organisation's
// domain to a member's user address for a limited time, signed by the organisation and then
// countersigned by the member; and its revocation. The records and the signed byte strings live
// here; signing and verifying in core-crypto (vantrel/crypto/identity/org_binding.hpp).

#include <cstddef>
#include <cstdint>
#include <expected>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/text/mail_address.hpp"

namespace vantrel::proto {

inline constexpr std::string_view kOrgBindingLabel = "vantrel/v1/org-binding";
inline constexpr std::string_view kOrgBindingUserLabel = "vantrel/v1/org-binding-user";
inline constexpr std::string_view kOrgBindingRevokeLabel = "vantrel/v1/org-binding-revoke";

// The longest validity window: 400 days.
inline constexpr std::uint64_t kBindingMaxWindow = 34560000;

struct OrgBinding {
  BoundedString<kMailAddressMaxLen> mail_address;  // normalised form
  BoundedString<kUserAddressMaxLen> user_address;  // canonical form
  HybridPublicKey org_key;
  std::uint64_t valid_from = 0;
  std::uint64_t valid_until = 0;
  HybridSignature org_signature;
  HybridSignature user_signature;  // all zero until the member has countersigned
  VANTREL_FIELDS(mail_address, user_address, org_key, valid_from, valid_until, org_signature,
                 user_signature)
  friend bool operator==(const OrgBinding&, const OrgBinding&) = default;
};

struct OrgBindingRevoke {
  BoundedString<kMailAddressMaxLen> mail_address;
  BoundedString<kUserAddressMaxLen> user_address;
  HybridPublicKey org_key;
  std::uint64_t revoked_at = 0;
  HybridSignature signature;  // by the organisation key
  VANTREL_FIELDS(mail_address, user_address, org_key, revoked_at, signature)
  friend bool operator==(const OrgBindingRevoke&, const OrgBindingRevoke&) = default;
};

enum class BindingError : std::uint8_t {
  InvalidAddress = 0,      // the mail address does not read, is not normalised, or is too long
  InvalidUserAddress = 2,  // the user address does not read, is not canonical, or is too long
  UserMismatch = 3,        // the fingerprint is not the key's, or another member countersigns
  InvalidKey = 4,          // a public key does not parse
  BadSignature = 5,        // a signature does not parse or does not verify
  InvalidValidity = 6,     // valid_from not before valid_until, or more than 400 days apart
  NotYetValid = 7,         // valid_from more than 300 s after the verifier's clock
  Expired = 8,             // the verifier's clock has reached valid_until
  SigningFailed = 10,      // signing failed, or the signed bytes were not built
};

// valid_from < valid_until, at most 34,560,000 s apart.
constexpr bool binding_window_ok(std::uint64_t valid_from, std::uint64_t valid_until) noexcept {
  return valid_from < valid_until && valid_until - valid_from <= kBindingMaxWindow;
}

// The signed bodies (no version): the binding's fields without its signatures; the same
// followed by the organisation signature; the revocation without its signature.
std::expected<Bytes, ProtoError> org_binding_body(const OrgBinding& binding);
std::expected<Bytes, ProtoError> org_binding_user_body(const OrgBinding& binding);
std::expected<Bytes, ProtoError> org_binding_revoke_body(const OrgBindingRevoke& revoke);

// Each body behind its label: what the organisation signs, what the member countersigns, and
// what the organisation signs to revoke.
std::expected<Bytes, ProtoError> org_binding_signing_bytes(const OrgBinding& binding);
std::expected<Bytes, ProtoError> org_binding_user_signing_bytes(const OrgBinding& binding);
std::expected<Bytes, ProtoError> org_binding_revoke_signing_bytes(const OrgBindingRevoke& revoke);

}  // namespace vantrel::proto
