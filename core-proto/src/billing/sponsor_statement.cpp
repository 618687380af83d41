/*
 * Builds the byte strings that sponsor signatures cover and converts sponsor invites to and from
 * link text. The signing functions run the shared encoders and fold their detailed errors into
 * SponsorError::Invalid, while decoding an upgrade keeps the ProtoError. Parsing an invite also
 * checks its label and its expiry against the caller's clock.
 */
#include "vantrel/proto/billing/sponsor_statement.hpp"

#include <array>

#include "vantrel/proto/encoding/statement.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/text/link_text.hpp"

namespace vantrel::proto {

namespace {

template <class T>
std::expected<Bytes, SponsorError> or_invalid(std::expected<T, ProtoError> r) {
  if (!r) return std::unexpected(SponsorError::Invalid);
  return std::move(*r);
}

// Tests for overflow before adding: with b = 10, an a above UINT64_MAX - 10 gives UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

std::string_view sponsor_error_name(SponsorError e) noexcept {
  // Indexed by the enumerator's value, so the order must follow SponsorError; a value past the
  // table gives an empty view.
  static constexpr std::array<std::string_view, 5> names = {"invalid", "bad_signature", "bad_time",
                                                            "expired", "unverified"};
  const auto i = static_cast<std::size_t>(e);
  return i < names.size() ? names[i] : std::string_view{};
}

std::expected<Bytes, SponsorError> sponsor_grant_signing_bytes(const SponsorGrant& grant) {
  return or_invalid(
      labelled_encoding(kSponsorGrantLabel, grant.sponsor_id, grant.user_address, grant.scope));
}

// Covers the grant's three signed fields plus both times and grant_signature, so those must be
// filled in before these bytes are built. A later change to one of them gives different bytes.
std::expected<Bytes, SponsorError> sponsor_cosign_signing_bytes(const SponsorGrant& grant) {
  return or_invalid(labelled_encoding(kSponsorCosignLabel, grant.sponsor_id, grant.user_address,
                                      grant.scope, grant.issued_at, grant.expires_at,
                                      grant.grant_signature));
}

std::expected<Bytes, SponsorError> reply_token_signing_bytes(const ReplyToken& token) {
  return or_invalid(statement_signing_bytes(kReplyTokenLabel, token));
}

std::expected<SponsorUpgrade, ProtoError> decode_sponsor_upgrade(ByteView bytes) {
  return decode_versioned<SponsorUpgrade>(bytes);
}

std::expected<Bytes, SponsorError> sponsor_upgrade_signing_bytes(const SponsorUpgrade& upgrade) {
  return or_invalid(statement_signing_bytes(kSponsorUpgradeLabel, upgrade));
}

std::expected<std::string, SponsorError> encode_sponsor_invite_text(const SponsorInvite& invite) {
  auto text = encode_link_text(kSponsorInvitePrefix, kSponsorInviteTextMax, invite);
  if (!text) return std::unexpected(SponsorError::Invalid);
  return std::move(*text);
}

// The checks run from form to time, so a malformed invite is Invalid whatever its expiry. With now
// 1000, accepted expiries run from 1001 up to 1000 + kSponsorInviteLifetimeSecs, both included.
std::expected<SponsorInvite, SponsorError> parse_sponsor_invite(std::string_view text,
                                                                std::uint64_t now) {
  auto invite = parse_link_text<SponsorInvite>(kSponsorInvitePrefix, kSponsorInviteTextMax, text);
  if (!invite) return std::unexpected(SponsorError::Invalid);
  if (trim_white_space(invite->label.view()).empty()) return std::unexpected(SponsorError::Invalid);
  if (invite->expires_at <= now) return std::unexpected(SponsorError::Expired);
  // The saturating sum keeps a very late clock from wrapping the limit to a small number, which
  // would refuse current invites.
  if (invite->expires_at > saturating_add(now, kSponsorInviteLifetimeSecs)) {
    return std::unexpected(SponsorError::BadTime);
  }
  return std::move(*invite);
}

std::expected<UserAddress, SponsorError> sponsor_canonical_address(std::string_view text) {
  auto address = parse_canonical_user_address(text);
  if (!address) return std::unexpected(SponsorError::Invalid);
  return std::move(*address);
}

}  // namespace vantrel::proto
