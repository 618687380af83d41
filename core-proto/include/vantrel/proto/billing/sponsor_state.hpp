#pragma once
// What an account knows about sponsorships, kept in the "sponsor" app-state row: as a sponsoring
// administrator the invites it created and the grants it issued, as a sponsored user its own
// sponsorship with the grant that covers it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/billing/service_records.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"

namespace vantrel::proto {

// A sponsor's grant for one user address, co-signed with a validity window by the service.
// Both times are 0 and the co-signature all zero until the service co-signs.
struct SponsorGrant {
  Digest32 sponsor_id{};  // BLAKE3 of the sponsor's 1984-byte public identity key
  BoundedString<47> user_address;
  SponsorScope scope = SponsorScope::ReplyOnly;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  HybridSignature grant_signature;
  HybridSignature cosignature;
  VANTREL_FIELDS(sponsor_id, user_address, scope, issued_at, expires_at, grant_signature,
                 cosignature)
  friend bool operator==(const SponsorGrant&, const SponsorGrant&) = default;
};

// An invite this account created, as it keeps it (the shareable invitation is another record).
struct StoredSponsorInvite {
  Id16 invite_id{};
  SponsorScope scope = SponsorScope::ReplyOnly;
  std::optional<BoundedString<47>> claimed_by;  // none while unclaimed
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;  // created_at + 30 days, saturating
  VANTREL_FIELDS(invite_id, scope, claimed_by, created_at, expires_at)
  friend bool operator==(const StoredSponsorInvite&, const StoredSponsorInvite&) = default;
};

struct OwnSponsorship {
  Digest32 sponsor_key_id{};
  BoundedString<64> sponsor_name;
  SponsorScope scope = SponsorScope::ReplyOnly;
  Digest32 second_id{};
  BoundedString<512> note;
  std::optional<HybridPublicKey> sponsor_public_key;
  std::optional<SponsorGrant> grant;  // none while pending
  std::optional<Digest32> optional_id;
  std::uint64_t upgraded = 0;  // 0: not upgraded
  VANTREL_FIELDS(sponsor_key_id, sponsor_name, scope, second_id, note, sponsor_public_key, grant,
                 optional_id, upgraded)
  friend bool operator==(const OwnSponsorship&, const OwnSponsorship&) = default;
};

inline constexpr std::size_t kMaxSponsorEntries = 1024;
inline constexpr std::size_t kMaxSponsorRow = 8388608;       // 8 MiB
inline constexpr std::uint64_t kSponsorGraceSecs = 2592000;  // 30 days

struct SponsorState {
  std::optional<HybridPublicKey> service_key;
  std::optional<HybridPublicKey> issuing_key;
  BoundedList<StoredSponsorInvite, kMaxSponsorEntries> invites;  // oldest first
  BoundedList<SponsorGrant, kMaxSponsorEntries> grants;          // oldest first, one per address
  std::optional<OwnSponsorship> own;
  VANTREL_FIELDS(service_key, issuing_key, invites, grants, own)
  friend bool operator==(const SponsorState&, const SponsorState&) = default;
};

// The version 0 and the fields; the writer of the "sponsor" row.
std::expected<Bytes, ProtoError> encode_sponsor_state(const SponsorState& state);

// Reads the row: over 8 MiB refused unread (Length); the versioned canonical read; then every
// claimed-by address (trimmed) and every grant address (as stored) must be a canonical user
// address, else the whole row is refused (Wire Custom). The row bytes are wiped afterwards,
// whatever the outcome.
std::expected<SponsorState, ProtoError> decode_sponsor_state(std::span<std::uint8_t> row);

// Appends an invite. A full list first loses its unclaimed invites; when it would still exceed
// 1,024 the invite is refused with seats_full and the state is unchanged.
std::expected<void, ErrorKind> add_sponsor_invite(SponsorState& state, StoredSponsorInvite invite);

// Appends a grant after removing any grant for the same address (which must be canonical, else
// internal); with 1,024 grants already the oldest is dropped.
std::expected<void, ErrorKind> add_sponsor_grant(SponsorState& state, SponsorGrant grant);

enum class GrantState : std::uint8_t { Active = 0, Grace = 1, Ended = 2 };
// From expires_at alone: active while now <= expires_at, grace for 30 days more, then ended.
GrantState grant_state(std::uint64_t expires_at, std::uint64_t now) noexcept;
// expires_at + 30 days, saturating.
std::uint64_t grant_grace_end(std::uint64_t expires_at) noexcept;

// "upgraded", "pending", "active", "grace" or "ended".
std::string_view own_sponsorship_status(const OwnSponsorship& own, std::uint64_t now) noexcept;

}  // namespace vantrel::proto
