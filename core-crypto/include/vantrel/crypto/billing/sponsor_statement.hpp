#pragma once
// Signing and checking the sponsorship statements: the sponsor's grant and the service's
// co-signature over its validity window, the reply tokens of reply-only accounts, and the checks
// the receiving side runs on a grant and on a message from a sponsored account.
//
// A grant's issue and expiry times are covered only by the service's co-signature, so its state
// (active, grace, ended) is known only once the co-signature verifies: a grant checked without
// the service key is Unverified, never accepted on the sponsor's signature alone.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/proto/billing/sponsor_statement.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::crypto {

using proto::SponsorError;

template <class T>
using SponsorResult = std::expected<T, SponsorError>;

// The sponsor's side: sponsor_id from the key, the address's canonical text (47 bytes at most,
// else Invalid), the sponsor's signature; times zero and the co-signature all zero.
SponsorResult<proto::SponsorGrant> issue_sponsor_grant(const IdentityKey& sponsor_key,
                                                       const proto::UserAddress& user,
                                                       proto::SponsorScope scope);

// The service's side (and its test doubles'): sets the window and co-signs.
SponsorResult<proto::SponsorGrant> cosign_sponsor_grant(const IdentityKey& service_key,
                                                        proto::SponsorGrant grant,
                                                        std::uint64_t issued_at,
                                                        std::uint64_t expires_at);

// The canonical address (Invalid), the key's hash against sponsor_id (BadSignature), then the
// sponsor's signature (Invalid for a key that does not parse, BadSignature).
SponsorResult<void> verify_sponsor_grant_sig(const proto::SponsorGrant& grant,
                                             const proto::HybridPublicKey& sponsor_key);
// The canonical address (Invalid), a window with issued_at < expires_at of at most 3,024,000 s
// (BadTime), then the service's co-signature (Invalid for a key that does not parse,
// BadSignature).
SponsorResult<void> verify_sponsor_cosign(const proto::SponsorGrant& grant,
                                          const proto::HybridPublicKey& service_key);
// issued_at at most 300 s after now (BadTime, before any signature work), then both signatures.
SponsorResult<void> verify_sponsor_grant(const proto::SponsorGrant& grant,
                                         const proto::HybridPublicKey& sponsor_key,
                                         const proto::HybridPublicKey& service_key,
                                         std::uint64_t now);

// The receiving side's grant check: the grant names the expected sponsor (BadSignature
// otherwise), the service key is at hand (Unverified otherwise), verify_sponsor_grant passes, and
// then the grant's state, which must not be Ended (Expired).
SponsorResult<proto::GrantState> check_sponsor_grant(
    const proto::SponsorGrant& grant, const proto::Digest32& expected_sponsor_id,
    const proto::HybridPublicKey& sponsor_key,
    const std::optional<proto::HybridPublicKey>& service_key, std::uint64_t now);

// The upgrade statement under the service key: Invalid for a key that does not parse or bytes
// that cannot be built, BadSignature for a bad signature. Only a verified upgrade is sent on.
SponsorResult<void> verify_sponsor_upgrade(const proto::SponsorUpgrade& upgrade,
                                           const proto::HybridPublicKey& service_key);

// The account's token for the conversation of a message it sends to a sponsored recipient, naming
// the recipient's sponsor; expires_at is the caller's (now + 90 days, see reply_token_expiry). A
// failure to sign is Invalid.
SponsorResult<proto::ReplyToken> make_reply_token(const IdentityKey& identity_key,
                                                  const proto::Id16& conversation_id,
                                                  const proto::Digest32& sponsor_id,
                                                  std::uint64_t expires_at);
// now + 90 days, saturating.
std::uint64_t reply_token_expiry(std::uint64_t now) noexcept;
bool verify_reply_token(const proto::ReplyToken& token, const proto::HybridPublicKey& identity_key);

// Whether a message from a sponsored sender is taken, by its grant (already checked with
// check_sponsor_grant; none: the sender is not sponsored). Two-way grants pass; a reply-only
// sender's message must carry a token naming `sponsor_id` and `conversation_id` (the message's
// conversation), not yet expired at `now`, signed by one of `signer_keys`, tried in order.
bool sponsored_message_allowed(const std::optional<proto::SponsorGrant>& grant, std::uint64_t now,
                               const std::optional<proto::ReplyToken>& token,
                               const proto::Digest32& sponsor_id,
                               const proto::Id16& conversation_id,
                               std::span<const proto::HybridPublicKey> signer_keys);

}  // namespace vantrel::crypto
