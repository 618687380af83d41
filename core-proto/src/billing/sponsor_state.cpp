/*
 * Packs and unpacks the stored sponsor row, adds invites and grants to it, and derives a grant's
 * state from its expiry. Both lists hold at most kMaxSponsorEntries but make room differently:
 * invites give up unclaimed entries, grants give up the oldest. Decoding repeats the canonical
 * address check that add_sponsor_grant makes, so a stored row meets the same rule as a new grant.
 */
#include "vantrel/proto/billing/sponsor_state.hpp"

#include <algorithm>
#include <cstring>

#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::proto {

std::expected<Bytes, ProtoError> encode_sponsor_state(const SponsorState& state) {
  return encode_versioned(state);
}

namespace {

bool canonical_address(std::string_view text) {
  return parse_canonical_user_address(text).has_value();
}

}  // namespace

// The caller's buffer is wiped on every return, refusals included, so the row cannot be decoded a
// second time from the same memory.
std::expected<SponsorState, ProtoError> decode_sponsor_state(std::span<std::uint8_t> row) {
  const WipeOnExit wipe{row};
  if (auto c = check_max_len(row.size(), kMaxSponsorRow); !c) {
    return std::unexpected(ProtoError::length(c.error()));
  }
  auto state = decode_versioned<SponsorState>(row);
  if (!state) return state;
  const auto refused = std::unexpected(ProtoError::wire_error(WireErrorKind::Custom));
  for (const auto& invite : state->invites) {
    if (invite.claimed_by && !canonical_address(trim_white_space(invite.claimed_by->view())))
      return refused;
  }
  for (const auto& grant : state->grants) {
    if (!canonical_address(grant.user_address.view())) return refused;
  }
  return state;
}

std::expected<void, ErrorKind> add_sponsor_invite(SponsorState& state, StoredSponsorInvite invite) {
  const auto unclaimed = [](const StoredSponsorInvite& i) { return !i.claimed_by; };
  const std::size_t size = state.invites.size();
  const bool prune = size >= kMaxSponsorEntries;
  // Worked out before the list is moved out, so a refusal leaves state as it was. A full list with
  // three unclaimed invites comes to kMaxSponsorEntries - 2 and passes; with none unclaimed it
  // comes to one above the limit.
  const std::size_t after =
      (prune ? size - static_cast<std::size_t>(
                          std::count_if(state.invites.begin(), state.invites.end(), unclaimed))
             : size) +
      1;
  if (after > kMaxSponsorEntries) return std::unexpected(ErrorKind::SeatsFull);
  std::vector<StoredSponsorInvite> list = std::move(state.invites).into_vector();
  if (prune) std::erase_if(list, unclaimed);
  list.push_back(std::move(invite));
  state.invites = *BoundedList<StoredSponsorInvite, kMaxSponsorEntries>::from(std::move(list));
  return {};
}

std::expected<void, ErrorKind> add_sponsor_grant(SponsorState& state, SponsorGrant grant) {
  if (!canonical_address(grant.user_address.view())) return std::unexpected(ErrorKind::Internal);
  std::vector<SponsorGrant> list = std::move(state.grants).into_vector();
  // A new grant replaces one for the same address and goes to the back, so the front entry is the
  // one added longest ago.
  std::erase_if(list, [&](const SponsorGrant& g) { return g.user_address == grant.user_address; });
  if (list.size() >= kMaxSponsorEntries) list.erase(list.begin());
  list.push_back(std::move(grant));
  state.grants = *BoundedList<SponsorGrant, kMaxSponsorEntries>::from(std::move(list));
  return {};
}

// Caps at the top of the range, since a wrapped sum would make a far-off expiry look ended.
std::uint64_t grant_grace_end(std::uint64_t expires_at) noexcept {
  return expires_at > UINT64_MAX - kSponsorGraceSecs ? UINT64_MAX : expires_at + kSponsorGraceSecs;
}

// Both limits are inclusive: with expires_at 1000, now 1000 is still Active and 1000 +
// kSponsorGraceSecs has not yet Ended.
GrantState grant_state(std::uint64_t expires_at, std::uint64_t now) noexcept {
  if (now <= expires_at) return GrantState::Active;
  if (now <= grant_grace_end(expires_at)) return GrantState::Grace;
  return GrantState::Ended;
}

std::string_view own_sponsorship_status(const OwnSponsorship& own, std::uint64_t now) noexcept {
  // An upgrade outranks the grant, even an ended one.
  if (own.upgraded != 0) return "upgraded";
  if (!own.grant) return "pending";
  switch (grant_state(own.grant->expires_at, now)) {
    case GrantState::Active:
      return "active";
    case GrantState::Grace:
      return "grace";
    case GrantState::Ended:
      return "ended";
  }
  return "ended";
}

}  // namespace vantrel::proto
