/*
 * Stores sponsorship state and applies its rules for invites, grants and expiry. Decoding also
 * checks the addresses and wipes the input row. The add functions work on a copy of the list and
 * replace the one in state only on success, so a refusal leaves state unchanged.
 */
#include "vantrel/proto/sponsor_state.hpp"

#include <algorithm>
#include <cstring>

#include "vantrel/proto/user_address.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> encode_sponsor_state(const SponsorState& state) {
  return encode_versioned(state);
}

namespace {

bool canonical_address(std::string_view text) { return parse_canonical_user_address(text).has_value(); }

// explicit_bzero is used because a plain memset just before the end of a buffer's use may be
// optimised away.
struct WipeOnExit {
  std::span<std::uint8_t> bytes;
  ~WipeOnExit() {
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  }
};

}  // namespace

std::expected<SponsorState, ProtoError> decode_sponsor_state(std::span<std::uint8_t> row) {
  // Declared before the first check, so the caller's row is zeroed on every return, including
  // refusals.
  const WipeOnExit wipe{row};
  if (auto c = check_max_len(row.size(), kMaxSponsorRow); !c) {
    return std::unexpected(ProtoError::length(c.error()));
  }
  auto state = decode_versioned<SponsorState>(row);
  if (!state) return state;
  const auto refused = std::unexpected(ProtoError::wire_error(WireErrorKind::Custom));
  for (const auto& invite : state->invites) {
    // A claimed address is trimmed before the check, whereas a grant's address below must be
    // canonical as it stands.
    if (invite.claimed_by && !canonical_address(trim_white_space(invite.claimed_by->view()))) return refused;
  }
  for (const auto& grant : state->grants) {
    if (!canonical_address(grant.user_address.view())) return refused;
  }
  return state;
}

std::expected<void, ErrorKind> add_sponsor_invite(SponsorState& state, StoredSponsorInvite invite) {
  std::vector<StoredSponsorInvite> list = state.invites.items();
  if (list.size() >= kMaxSponsorEntries) {
    // A full list drops all its unclaimed invites at once. If every entry is claimed, nothing is
    // freed, the push exceeds the limit and the result is SeatsFull.
    std::erase_if(list, [](const StoredSponsorInvite& i) { return !i.claimed_by; });
  }
  list.push_back(std::move(invite));
  auto bounded = BoundedList<StoredSponsorInvite, kMaxSponsorEntries>::from(std::move(list));
  if (!bounded) return std::unexpected(ErrorKind::SeatsFull);
  state.invites = std::move(*bounded);
  return {};
}

std::expected<void, ErrorKind> add_sponsor_grant(SponsorState& state, SponsorGrant grant) {
  if (!canonical_address(grant.user_address.view())) return std::unexpected(ErrorKind::Internal);
  std::vector<SponsorGrant> list = state.grants.items();
  // Removing the old grant for this address first means that renewing it in a full list evicts
  // nobody else.
  std::erase_if(list, [&](const SponsorGrant& g) { return g.user_address == grant.user_address; });
  const bool was_full = list.size() >= kMaxSponsorEntries;
  list.push_back(std::move(grant));
  // Drops the front entry, which is the earliest added because new grants go to the back.
  if (was_full) list.erase(list.begin());
  auto bounded = BoundedList<SponsorGrant, kMaxSponsorEntries>::from(std::move(list));
  if (!bounded) return std::unexpected(ErrorKind::Internal);
  state.grants = std::move(*bounded);
  return {};
}

std::uint64_t grant_grace_end(std::uint64_t expires_at) noexcept {
  // Compares before adding, so a sum beyond the 64-bit range becomes UINT64_MAX instead of
  // wrapping to an early time.
  return expires_at > UINT64_MAX - kSponsorGraceSecs ? UINT64_MAX : expires_at + kSponsorGraceSecs;
}

// Both limits are inclusive: with expires_at 100, now 100 is still Active.
GrantState grant_state(std::uint64_t expires_at, std::uint64_t now) noexcept {
  if (now <= expires_at) return GrantState::Active;
  if (now <= grant_grace_end(expires_at)) return GrantState::Grace;
  return GrantState::Ended;
}

std::string_view own_sponsorship_status(const OwnSponsorship& own, std::uint64_t now) noexcept {
  // An upgrade outranks the grant, even one that has ended.
  if (own.upgraded != 0) return "upgraded";
  if (!own.grant) return "pending";
  switch (grant_state(own.grant->expires_at, now)) {
    case GrantState::Active: return "active";
    case GrantState::Grace: return "grace";
    case GrantState::Ended: return "ended";
  }
  return "ended";
}

}  // namespace vantrel::proto
