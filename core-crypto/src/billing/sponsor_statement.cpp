/*
 * Signs and verifies the statements behind sponsored messages. A sponsor signs a grant for one
 * user, the service adds the validity times and co-signs, and check_sponsor_grant accepts it only
 * when both signatures and the times hold. Reply tokens, signed by an identity key, let a grant
 * that is not two-way carry messages in one conversation until they expire. Signing and verifying
 * build their bytes with the same proto functions, so fields must be set before the bytes are
 * built.
 */
#include "vantrel/crypto/billing/sponsor_statement.hpp"

#include "vantrel/crypto/keys/statement_signature.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::crypto {

namespace {

// Stops at UINT64_MAX instead of wrapping: UINT64_MAX - 3 plus 10 gives UINT64_MAX, not 6. A
// wrapped sum would turn a far future limit into one long past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Takes the encoding result as it is, so a failed encoding returns its own error before the
// signature is looked at. An unusable key becomes Invalid; other failures become BadSignature.
SponsorResult<void> verify_signature_over(const proto::HybridPublicKey& key,
                                          const SponsorResult<proto::Bytes>& bytes,
                                          const proto::HybridSignature& signature) {
  if (!bytes) return std::unexpected(bytes.error());
  auto ok = verify_statement_signature(key.bytes, *bytes, signature.bytes);
  if (ok) return {};
  return std::unexpected(ok.error() == StatementSignatureError::BadKey
                             ? SponsorError::Invalid
                             : SponsorError::BadSignature);
}

SponsorResult<proto::HybridSignature> sign_over(const IdentityKey& key,
                                                const SponsorResult<proto::Bytes>& bytes) {
  if (!bytes) return std::unexpected(bytes.error());
  auto signature = sign_hybrid(key, *bytes);
  if (!signature) return std::unexpected(SponsorError::Invalid);
  return *signature;
}

SponsorResult<void> canonical_grant_address(const proto::SponsorGrant& grant) {
  auto address = proto::sponsor_canonical_address(grant.user_address.view());
  if (!address) return std::unexpected(address.error());
  return {};
}

}  // namespace

SponsorResult<proto::SponsorGrant> issue_sponsor_grant(const IdentityKey& sponsor_key,
                                                       const proto::UserAddress& user,
                                                       proto::SponsorScope scope) {
  proto::SponsorGrant grant;
  // The id is the BLAKE3 hash of the public key, which verify_sponsor_grant_sig recomputes to tie
  // the grant to the key it is given.
  const Digest32 id = blake3_hash(sponsor_key.public_key().bytes);
  grant.sponsor_id = id;
  auto address =
      proto::BoundedString<proto::kUserAddressMaxLen>::from(proto::fmt_user_address(user));
  if (!address) return std::unexpected(SponsorError::Invalid);
  grant.user_address = std::move(*address);
  grant.scope = scope;
  auto signature = sign_over(sponsor_key, proto::sponsor_grant_signing_bytes(grant));
  if (!signature) return std::unexpected(signature.error());
  grant.grant_signature = *signature;
  return grant;
}

SponsorResult<proto::SponsorGrant> cosign_sponsor_grant(const IdentityKey& service_key,
                                                        proto::SponsorGrant grant,
                                                        std::uint64_t issued_at,
                                                        std::uint64_t expires_at) {
  // The times go in before the bytes are built, as the co-signature is what vouches for them.
  // Their range is tested in verify_sponsor_cosign, not here.
  grant.issued_at = issued_at;
  grant.expires_at = expires_at;
  auto signature = sign_over(service_key, proto::sponsor_cosign_signing_bytes(grant));
  if (!signature) return std::unexpected(signature.error());
  grant.cosignature = *signature;
  return grant;
}

SponsorResult<void> verify_sponsor_grant_sig(const proto::SponsorGrant& grant,
                                             const proto::HybridPublicKey& sponsor_key) {
  if (auto a = canonical_grant_address(grant); !a) return a;
  const Digest32 id = blake3_hash(sponsor_key.bytes);
  if (id != grant.sponsor_id) return std::unexpected(SponsorError::BadSignature);
  return verify_signature_over(sponsor_key, proto::sponsor_grant_signing_bytes(grant),
                               grant.grant_signature);
}

SponsorResult<void> verify_sponsor_cosign(const proto::SponsorGrant& grant,
                                          const proto::HybridPublicKey& service_key) {
  if (auto a = canonical_grant_address(grant); !a) return a;
  // The first test keeps the subtraction from wrapping, and refuses a grant with equal times. A
  // window of exactly kSponsorCosignWindowMax still passes.
  if (grant.issued_at >= grant.expires_at ||
      grant.expires_at - grant.issued_at > proto::kSponsorCosignWindowMax) {
    return std::unexpected(SponsorError::BadTime);
  }
  return verify_signature_over(service_key, proto::sponsor_cosign_signing_bytes(grant),
                               grant.cosignature);
}

SponsorResult<void> verify_sponsor_grant(const proto::SponsorGrant& grant,
                                         const proto::HybridPublicKey& sponsor_key,
                                         const proto::HybridPublicKey& service_key,
                                         std::uint64_t now) {
  // Allows for clocks that differ: a grant issued ahead of now passes, up to the slack. Expiry is
  // left to check_sponsor_grant, which reads it through the grant state.
  if (grant.issued_at > saturating_add(now, proto::kSponsorIssueSlackSecs)) {
    return std::unexpected(SponsorError::BadTime);
  }
  if (auto s = verify_sponsor_grant_sig(grant, sponsor_key); !s) return s;
  return verify_sponsor_cosign(grant, service_key);
}

SponsorResult<proto::GrantState> check_sponsor_grant(
    const proto::SponsorGrant& grant, const proto::Digest32& expected_sponsor_id,
    const proto::HybridPublicKey& sponsor_key,
    const std::optional<proto::HybridPublicKey>& service_key, std::uint64_t now) {
  // This ties the grant to the expected sponsor, and the later hash check ties the key to the
  // grant, so a valid grant from another sponsor is refused.
  if (grant.sponsor_id != expected_sponsor_id) return std::unexpected(SponsorError::BadSignature);
  // The sponsor's signature leaves the times out: without the co-signature they prove nothing.
  if (!service_key) return std::unexpected(SponsorError::Unverified);
  if (auto v = verify_sponsor_grant(grant, sponsor_key, *service_key, now); !v) {
    return std::unexpected(v.error());
  }
  // Only Ended is refused; another state goes back to the caller, who must tell them apart.
  const proto::GrantState state = proto::sponsor_grant_state(grant, now);
  if (state == proto::GrantState::Ended) return std::unexpected(SponsorError::Expired);
  return state;
}

SponsorResult<void> verify_sponsor_upgrade(const proto::SponsorUpgrade& upgrade,
                                           const proto::HybridPublicKey& service_key) {
  return verify_signature_over(service_key, proto::sponsor_upgrade_signing_bytes(upgrade),
                               upgrade.signature);
}

SponsorResult<proto::ReplyToken> make_reply_token(const IdentityKey& identity_key,
                                                  const proto::Id16& conversation_id,
                                                  const proto::Digest32& sponsor_id,
                                                  std::uint64_t expires_at) {
  proto::ReplyToken token;
  token.conversation_id = conversation_id;
  token.sponsor_id = sponsor_id;
  token.expires_at = expires_at;
  auto signature = sign_over(identity_key, proto::reply_token_signing_bytes(token));
  if (!signature) return std::unexpected(signature.error());
  token.signature = *signature;
  return token;
}

std::uint64_t reply_token_expiry(std::uint64_t now) noexcept {
  return saturating_add(now, proto::kReplyTokenLifetimeSecs);
}

// Shows only that this key signed the token: expiry, sponsor and conversation are compared in
// sponsored_message_allowed.
bool verify_reply_token(const proto::ReplyToken& token,
                        const proto::HybridPublicKey& identity_key) {
  return verify_signature_over(identity_key, proto::reply_token_signing_bytes(token),
                               token.signature)
      .has_value();
}

// No grant means no sponsor limits, an ended grant blocks, and a two-way grant allows without a
// token. Only the grant's state and scope are read here; its signatures are the work of
// check_sponsor_grant.
bool sponsored_message_allowed(const std::optional<proto::SponsorGrant>& grant, std::uint64_t now,
                               const std::optional<proto::ReplyToken>& token,
                               const proto::Digest32& sponsor_id,
                               const proto::Id16& conversation_id,
                               std::span<const proto::HybridPublicKey> signer_keys) {
  if (!grant) return true;
  if (proto::sponsor_grant_state(*grant, now) == proto::GrantState::Ended) return false;
  if (grant->scope == proto::SponsorScope::TwoWay) return true;
  // These cheap comparisons come before the signature work. A token expiring at 100 counts at 99
  // but not at 100.
  if (!token || token->sponsor_id != sponsor_id || token->conversation_id != conversation_id ||
      token->expires_at <= now) {
    return false;
  }
  // One matching key is enough; with no keys the answer is false.
  for (const auto& key : signer_keys) {
    if (verify_reply_token(*token, key)) return true;
  }
  return false;
}

}  // namespace vantrel::crypto
