/*
 * Creates, countersigns and verifies bindings between a mail address and a user address, and signs
 * their revocation. The organisation signs first with sign_org_binding, the member adds a second
 * signature with countersign_org_binding, and verify_bound_address accepts a binding only when
 * both hold. In between, binding_text and parse_binding_text carry it as text. Signing and
 * checking share the proto functions that build the signed bytes, so fields must be complete
 * before those are called.
 */
#include "vantrel/crypto/identity/org_binding.hpp"

#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/keys/statement_signature.hpp"
#include "vantrel/proto/base/statement_time.hpp"
#include "vantrel/proto/text/link_text.hpp"

namespace vantrel::crypto {

using proto::BindingError;

namespace {

using MailText = proto::BoundedString<proto::kMailAddressMaxLen>;
using UserText = proto::BoundedString<proto::kUserAddressMaxLen>;

// The written addresses of a statement: 255 bytes or more, or 48 or more, do not fit.
std::expected<std::pair<MailText, UserText>, BindingError> written_addresses(
    const proto::MailAddress& mail, const proto::UserAddress& user) {
  auto m = MailText::from(proto::mail_address_to_string(mail));
  if (!m) return std::unexpected(BindingError::InvalidAddress);
  auto u = UserText::from(proto::fmt_user_address(user));
  if (!u) return std::unexpected(BindingError::InvalidUserAddress);
  return std::pair{std::move(*m), std::move(*u)};
}

// Reports a failure to sign as SigningFailed, and takes the built bytes still wrapped so that
// callers need no check of their own.
std::expected<HybridSignature, BindingError> sign_bytes(
    const IdentityKey& key, const std::expected<proto::Bytes, proto::ProtoError>& bytes) {
  auto signature = sign_statement_bytes(key, bytes);
  if (!signature) return std::unexpected(BindingError::SigningFailed);
  return *signature;
}

// A key given as bytes over the built bytes: InvalidKey unless it parses, then BadSignature
// unless the signature parses and verifies.
std::expected<void, BindingError> check_signature(
    ByteView key_bytes, const std::expected<proto::Bytes, proto::ProtoError>& bytes,
    const HybridSignature& signature) {
  // Bytes that cannot be built give SigningFailed here too, so the verify functions can return
  // that error as well.
  if (!bytes) return std::unexpected(BindingError::SigningFailed);
  if (auto v = verify_statement_signature(key_bytes, *bytes, signature.view()); !v) {
    return std::unexpected(v.error() == StatementSignatureError::BadKey
                               ? BindingError::InvalidKey
                               : BindingError::BadSignature);
  }
  return {};
}

}  // namespace

std::expected<proto::OrgBinding, BindingError> sign_org_binding(
    const IdentityKey& org_key, const proto::MailAddress& mail_address,
    const proto::UserAddress& user_address, std::uint64_t valid_from, std::uint64_t valid_until) {
  if (!proto::binding_window_ok(valid_from, valid_until)) {
    return std::unexpected(BindingError::InvalidValidity);
  }
  auto texts = written_addresses(mail_address, user_address);
  if (!texts) return std::unexpected(texts.error());
  proto::OrgBinding b;
  b.mail_address = std::move(texts->first);
  b.user_address = std::move(texts->second);
  // The organisation's key goes in before the signing bytes are built, since verify_org_binding
  // later reads it from the binding itself.
  b.org_key = org_key.public_key();
  b.valid_from = valid_from;
  b.valid_until = valid_until;
  auto signature = sign_bytes(org_key, proto::org_binding_signing_bytes(b));
  if (!signature) return std::unexpected(signature.error());
  b.org_signature = *signature;
  // Stays blank until countersign_org_binding fills it in.
  b.user_signature = HybridSignature{};
  return b;
}

// Takes the binding by value and returns it with user_signature replaced; the other fields stay as
// the organisation signed them. There is no clock here, so an expired window is not noticed at
// this step.
std::expected<proto::OrgBinding, BindingError> countersign_org_binding(
    const IdentityKey& member_key, const proto::UserAddress& own_address,
    proto::OrgBinding binding) {
  if (!proto::parse_mail_address(binding.mail_address.view())) {
    return std::unexpected(BindingError::InvalidAddress);
  }
  auto named = proto::parse_user_address(binding.user_address.view());
  if (!named) return std::unexpected(BindingError::InvalidUserAddress);
  // Two conditions are needed: the binding must name the member's own address, and the member's
  // key must match that address's fingerprint. Without the first, a member could sign a binding
  // made out to someone else.
  if (*named != own_address ||
      !verify_user_fingerprint(own_address, member_key.public_key().view())) {
    return std::unexpected(BindingError::UserMismatch);
  }
  if (!proto::binding_window_ok(binding.valid_from, binding.valid_until)) {
    return std::unexpected(BindingError::InvalidValidity);
  }
  // The organisation's signature is checked before the member adds one, so no countersignature is
  // given to altered fields.
  if (auto v = verify_org_binding(binding); !v) return std::unexpected(v.error());
  auto signature = sign_bytes(member_key, proto::org_binding_user_signing_bytes(binding));
  if (!signature) return std::unexpected(signature.error());
  binding.user_signature = *signature;
  return binding;
}

// Checks against the key carried in the binding, so success shows that the fields are intact under
// that key, not whose key it is.
std::expected<void, BindingError> verify_org_binding(const proto::OrgBinding& b) {
  return check_signature(b.org_key.view(), proto::org_binding_signing_bytes(b), b.org_signature);
}

// The full check. Addresses, key, fingerprint and time window are judged before the two
// signatures, and this order decides which error a binding with several faults reports.
std::expected<BoundAddress, BindingError> verify_bound_address(const proto::OrgBinding& b,
                                                               ByteView identity_key,
                                                               std::uint64_t now) {
  // Only the canonical spelling of each address is accepted, so one address cannot appear in
  // several written forms.
  auto mail = proto::parse_canonical_mail_address(b.mail_address.view());
  if (!mail) return std::unexpected(BindingError::InvalidAddress);
  auto user = proto::parse_canonical_user_address(b.user_address.view());
  if (!user) return std::unexpected(BindingError::InvalidUserAddress);
  // The length must be known to be right before the fixed-size view is made from the raw pointer.
  if (identity_key.size() != proto::kHybridPublicKeyLen)
    return std::unexpected(BindingError::InvalidKey);
  if (!verify_user_fingerprint(*user,
                               IdentityKeyBytes(identity_key.data(), proto::kHybridPublicKeyLen))) {
    return std::unexpected(BindingError::UserMismatch);
  }
  if (!proto::binding_window_ok(b.valid_from, b.valid_until)) {
    return std::unexpected(BindingError::InvalidValidity);
  }
  if (proto::issued_too_far_ahead(b.valid_from, now))
    return std::unexpected(BindingError::NotYetValid);
  // The end is exclusive: with valid_until = 1000, now = 999 passes and now = 1000 is Expired.
  if (now >= b.valid_until) return std::unexpected(BindingError::Expired);
  if (auto v = verify_org_binding(b); !v) return std::unexpected(v.error());
  if (auto v =
          check_signature(identity_key, proto::org_binding_user_signing_bytes(b), b.user_signature);
      !v) {
    return std::unexpected(v.error());
  }
  // Returns a hash of the organisation's key because nothing here decides whether that key may
  // speak for the mail address; the caller has to compare it.
  return BoundAddress{std::move(*mail), std::move(*user), blake3_hash(b.org_key.view())};
}

// Needs only the organisation's signature, with no consent from the member. revoked_at is signed
// as given, without a range check.
std::expected<proto::OrgBindingRevoke, BindingError> sign_org_binding_revoke(
    const IdentityKey& org_key, const proto::MailAddress& mail_address,
    const proto::UserAddress& user_address, std::uint64_t revoked_at) {
  auto texts = written_addresses(mail_address, user_address);
  if (!texts) return std::unexpected(texts.error());
  proto::OrgBindingRevoke r;
  r.mail_address = std::move(texts->first);
  r.user_address = std::move(texts->second);
  r.org_key = org_key.public_key();
  r.revoked_at = revoked_at;
  auto signature = sign_bytes(org_key, proto::org_binding_revoke_signing_bytes(r));
  if (!signature) return std::unexpected(signature.error());
  r.signature = *signature;
  return r;
}

std::expected<std::string, proto::ErrorKind> binding_text(const proto::OrgBinding& binding) {
  auto text = proto::encode_link_text(kBindingTextPrefix, kBindingTextMax, binding);
  if (!text) return std::unexpected(proto::ErrorKind::Internal);
  return std::move(*text);
}

// Checks the organisation's signature but neither the member's nor the time window, so a binding
// that still awaits its countersignature can be read. Use verify_bound_address before relying on
// the result.
std::expected<proto::OrgBinding, proto::ErrorKind> parse_binding_text(std::string_view text) {
  auto binding =
      proto::parse_link_text<proto::OrgBinding>(kBindingTextPrefix, kBindingTextMax, text);
  if (!binding) return std::unexpected(proto::ErrorKind::InvalidLink);
  if (!verify_org_binding(*binding)) return std::unexpected(proto::ErrorKind::VerificationFailed);
  return std::move(*binding);
}

}  // namespace vantrel::crypto
