#pragma once
// The sponsorship statements: the bytes a sponsor grant and its service co-signature are signed
// over, the reply token that lets a reply-only account answer within a conversation, and the
// shareable sponsor invitation with its text form. Signing and checking are in core-crypto
// (vantrel/crypto/billing/sponsor_statement.hpp).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vantrel/proto/billing/sponsor_state.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/mail/mail_party.hpp"

namespace vantrel::proto {

inline constexpr std::string_view kSponsorGrantLabel = "vantrel/v1/sponsor-grant";
inline constexpr std::string_view kSponsorCosignLabel = "vantrel/v1/sponsor-cosign";
inline constexpr std::string_view kReplyTokenLabel = "vantrel/v1/reply-token";

inline constexpr std::uint64_t kSponsorCosignWindowMax = 3024000;  // 35 days
inline constexpr std::uint64_t kSponsorIssueSlackSecs = 300;
inline constexpr std::uint64_t kReplyTokenLifetimeSecs = 7776000;     // 90 days
inline constexpr std::uint64_t kSponsorInviteLifetimeSecs = 2592000;  // 30 days

// The one-byte result of the grant checks and of reading an invitation. `Unverified` is a grant
// whose co-signature could not be checked because no service key is at hand: its times (and so
// its state) are not trusted.
enum class SponsorError : std::uint8_t {
  Invalid = 0,
  BadSignature = 1,
  BadTime = 2,
  Expired = 3,
  Unverified = 4,
};

std::string_view sponsor_error_name(SponsorError e) noexcept;

// The label, sponsor_id, user_address and scope: the times do not exist when the sponsor signs.
std::expected<Bytes, SponsorError> sponsor_grant_signing_bytes(const SponsorGrant& grant);
// The label, sponsor_id, user_address, scope, issued_at, expires_at and the grant signature.
std::expected<Bytes, SponsorError> sponsor_cosign_signing_bytes(const SponsorGrant& grant);

// The grant's state at `now`, from its expires_at alone. Only meaningful for a grant whose
// co-signature verified.
inline GrantState sponsor_grant_state(const SponsorGrant& grant, std::uint64_t now) noexcept {
  return grant_state(grant.expires_at, now);
}

// ReplyToken (vantrel/proto/mail/mail_party.hpp) is carried in a message's options.
std::expected<Bytes, SponsorError> reply_token_signing_bytes(const ReplyToken& token);

inline constexpr std::string_view kSponsorUpgradeLabel = "vantrel/v1/sponsor-upgrade";

struct SponsorUpgrade {
  Digest32 subject{};
  std::uint64_t stamp = 0;
  HybridSignature signature;  // over the label, subject and stamp
  VANTREL_FIELDS(subject, stamp, signature)
  friend bool operator==(const SponsorUpgrade&, const SponsorUpgrade&) = default;
};

// The service's upgrade statement arrives in its versioned encoding, read with the canonical
// check; it is signed over the label, subject and stamp.
std::expected<SponsorUpgrade, ProtoError> decode_sponsor_upgrade(ByteView bytes);
std::expected<Bytes, SponsorError> sponsor_upgrade_signing_bytes(const SponsorUpgrade& upgrade);

inline constexpr std::string_view kSponsorInvitePrefix = "vantrel-sponsor:";
inline constexpr std::size_t kSponsorInviteTextMax = 2048;

// The shareable invitation (not the invite this account keeps, StoredSponsorInvite).
struct SponsorInvite {
  BoundedString<512> sponsor_name;  // trimmed by the maker
  Digest32 sponsor_id{};
  BoundedString<64> label;  // not blank
  bool two_way = false;
  WipedArray<32> secret;
  std::uint64_t expires_at = 0;
  VANTREL_FIELDS(sponsor_name, sponsor_id, label, two_way, secret, expires_at)
  friend bool operator==(const SponsorInvite&, const SponsorInvite&) = default;
};

// The prefix, then the unpadded URL-safe base64 of the versioned record; the encoded bytes are
// wiped. A record that cannot be written is Invalid.
std::expected<std::string, SponsorError> encode_sponsor_invite_text(const SponsorInvite& invite);
// Trimmed, at most 2,048 bytes, the exact prefix, base64 and the canonical versioned record
// (Invalid); a blank label (Invalid); expires_at after now (Expired) and at most 30 days after
// now (BadTime). The decoded bytes are wiped on every path.
std::expected<SponsorInvite, SponsorError> parse_sponsor_invite(std::string_view text,
                                                                std::uint64_t now);

// Parses the address and writes it back: it must give the text byte for byte, else Invalid.
std::expected<UserAddress, SponsorError> sponsor_canonical_address(std::string_view text);

}  // namespace vantrel::proto
