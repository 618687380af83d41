#include "vantrel/ipc/billing/plans.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::ipc {

CheckoutOpened checkout_opened(const proto::CheckoutSession& session, bool window, bool test_page) {
  return {session.provider.str(), session.session_id.str(), window, test_page};
}

PlanOffer plan_offer(const proto::PlanPriceEntry& entry) {
  const auto& h = entry.head;
  PlanOffer o;
  o.plan = std::string(proto::tier_name(h.tier));
  o.monthly_cents = h.monthly_cents;
  o.yearly_monthly_cents = h.yearly_monthly_cents;
  o.per_seat = h.per_seat;
  o.min_seats = h.min_seats;
  o.max_users = h.max_users;
  o.quoted = h.quoted;
  o.buy_in = std::string(proto::plan_buy_in(h));
  o.currency = std::string(proto::currency_name(entry.currency));
  o.tax_inclusive = entry.tax_inclusive;
  o.monthly_minor = entry.monthly_minor;
  o.yearly_minor = entry.yearly_minor;
  return o;
}

PlanStatusView plan_status_view(const proto::SubscriptionStatus& status, std::uint32_t max_users) {
  return PlanStatusView{status.state,     status.paid_until,       status.grace_until,
                        status.cancel_at, status.refundable_until, max_users};
}

PlanPhase plan_phase(proto::SubscriptionState state, std::uint64_t paid_until,
                     std::uint64_t grace_until, std::uint64_t now) noexcept {
  switch (state) {
    case proto::SubscriptionState::None:
      return PlanPhase::Unpaid;
    case proto::SubscriptionState::Refunded:
      return PlanPhase::ReadOnly;
    case proto::SubscriptionState::Active:
    case proto::SubscriptionState::Grace:
    case proto::SubscriptionState::Expired:
      break;
  }
  if (now < paid_until) return PlanPhase::Active;
  if (now < grace_until) return PlanPhase::Grace;
  return PlanPhase::ReadOnly;
}

PlanStateView plan_state_view(const proto::SubscriptionStatus& s, std::uint64_t now) {
  PlanStateView v;
  v.state = s.state;
  v.mode = plan_phase(s.state, s.paid_until, s.grace_until, now);
  v.can_send = v.mode == PlanPhase::Active || v.mode == PlanPhase::Grace;
  v.paid_until = s.paid_until;
  v.grace_until = s.grace_until;
  v.max_users = s.max_users;
  v.cancel_at = s.cancel_at;
  v.refundable_until = s.refundable_until;
  return v;
}

PlanView plan_view(bool has_account, const std::optional<proto::SubscriptionStatus>& status,
                   std::uint64_t now, std::optional<std::string> covered_by) {
  PlanView v;
  v.has_account = has_account;
  v.covered_by = std::move(covered_by);
  if (!status) return v;
  const auto state = plan_state_view(*status, now);
  v.plan = status->plan;
  v.interval = status->plan ? status->interval : std::nullopt;
  v.state = state.state;
  v.mode = state.mode;
  v.paid_until = state.paid_until;
  v.grace_until = state.grace_until;
  v.refundable_until = state.refundable_until;
  v.cancel_at = state.cancel_at;
  return v;
}

RenewalView renewal_view(const proto::RenewalReply& r) {
  return {r.renews_at, r.remind, r.plan, r.interval, r.seats, r.cancel_in.str()};
}

SponsorView sponsor_view(const proto::OwnSponsorship& own, std::uint64_t now) {
  SponsorView v;
  v.org_name = own.sponsor_name.str();
  v.org_fp = proto::base32_lower32(own.sponsor_key_id);
  v.scope = std::string(proto::sponsor_scope_name(own.scope));
  v.state = std::string(proto::own_sponsorship_status(own, now));
  if (own.grant) {
    v.expires_at = own.grant->expires_at;
    v.read_only_at = proto::grant_grace_end(own.grant->expires_at);
  }
  return v;
}

SponsorBillingView sponsor_billing_view(const proto::SponsorshipBillingReply& r) {
  return {r.charged, r.reply_only, r.two_way, r.paid_until, r.grace_until, r.cancel_at};
}

namespace {

constexpr std::array<std::string_view, 6> kSeatStates = {"removed", "upgraded", "ended",
                                                         "active",  "claimed",  "invited"};
// The same names as seats keep them.
const auto kSeatStateTexts = [] {
  std::array<FixedText<8>, kSeatStates.size()> texts{};
  for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = FixedText<8>(kSeatStates[i]);
  return texts;
}();

// The position of the entry's state in kSeatStates.
std::size_t seat_state_index(const proto::SponsorshipEntry& e) noexcept {
  // The entry's flags and values in wire order: claimed, active, created_at, ended_at.
  if (e.state == proto::SponsorshipState::Second) return 0;
  if (e.state == proto::SponsorshipState::Third) return 1;
  if (e.second_value != 0) return 2;
  if (e.second_flag) return 3;
  if (e.first_flag) return 4;
  return 5;
}

}  // namespace

std::string_view sponsor_seat_state(const proto::SponsorshipEntry& e) noexcept {
  return kSeatStates[seat_state_index(e)];
}

namespace {

std::uint64_t mix64(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t id_hash(const proto::Id16& id) noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  return mix64(a ^ mix64(b));
}

// An address (at most 47 bytes) taken eight bytes at a step, then mixed once.
std::uint64_t text_hash(std::string_view text) noexcept {
  std::uint64_t h = text.size();
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    h = std::rotl((h ^ word) * 0x9e3779b97f4a7c15ULL, 29);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, text.data() + i, text.size() - i);
  return mix64(h ^ tail);
}

// Two identifiers compared as two words.
bool same_id(const proto::Id16& a, const proto::Id16& b) noexcept {
  std::uint64_t x[2];
  std::uint64_t y[2];
  std::memcpy(x, a.data(), 16);
  std::memcpy(y, b.data(), 16);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

// Two short texts compared a word at a step, in line (a library call costs more than the
// comparison of an address).
bool same_text(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  std::size_t i = 0;
  std::uint64_t differ = 0;
  for (; i + 8 <= a.size(); i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    differ |= x ^ y;
  }
  for (; i < a.size(); ++i) differ |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return differ == 0;
}

// An open-addressing index over a call's look-up rows (a power-of-two table at most half full,
// linear probing): each slot keeps half the row's hash and its position (eight bytes, so the
// index of 1,024 rows stays in the first-level cache), and a probe compares the rows' keys only
// where those agree. The first row of a key is the one found.
class RowIndex {
 public:
  explicit RowIndex(std::size_t rows) {
    std::size_t size = 16;
    while (size < 2 * rows) size <<= 1;
    slots_.resize(size);
    mask_ = size - 1;
  }
  template <class Same>
  void add(std::uint64_t hash, std::uint32_t row, Same same) {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.row == 0) {
        s = Slot{tag(hash), row + 1};
        return;
      }
      if (s.tag == tag(hash) && same(s.row - 1)) return;
    }
  }
  template <class Same>
  std::optional<std::uint32_t> find(std::uint64_t hash, Same same) const {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.row == 0) return std::nullopt;
      if (s.tag == tag(hash) && same(s.row - 1)) return s.row - 1;
    }
  }

 private:
  // The hash's high half, which the slot's position (its low bits) does not already say.
  static std::uint32_t tag(std::uint64_t hash) noexcept {
    return static_cast<std::uint32_t>(hash >> 32);
  }
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t row = 0;  // the row's position + 1; 0: empty
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

}  // namespace

SponsorSeatPrices sponsor_seat_prices(const proto::SponsorshipList& list,
                                      const proto::SponsorState& known,
                                      std::uint32_t reply_only_cents, std::uint32_t two_way_cents) {
  // Both look-ups indexed once by hash, over compact copies of what they need: a grant carries
  // two signatures of several kilobytes each, so reading the addresses through the grants
  // themselves would cost a cache miss for every comparison.
  // The claimant's address is copied too: the seats take it from the row they find, which is
  // then the only memory a seat reads.
  struct InviteRow {
    proto::Id16 id;
    bool claimed;
    FixedText<47> claimed_by;
  };
  std::vector<InviteRow, DefaultInitAllocator<InviteRow>> invites;
  invites.reserve(known.invites.size());
  RowIndex invite_index(known.invites.size());
  for (const auto& i : known.invites) {
    const auto row = static_cast<std::uint32_t>(invites.size());
    InviteRow& copied = invites.emplace_back();
    copied.id = i.invite_id;
    copied.claimed = i.claimed_by.has_value();
    if (i.claimed_by) copied.claimed_by.assign(i.claimed_by->view());
    invite_index.add(id_hash(i.invite_id), row,
                     [&](std::uint32_t other) { return same_id(invites[other].id, i.invite_id); });
  }
  // The address itself is copied (at most 47 bytes), so comparing it reads the row alone.
  struct GrantRow {
    FixedText<47> user;
    std::uint64_t expires_at;
  };
  std::vector<GrantRow, DefaultInitAllocator<GrantRow>> grants;
  grants.reserve(known.grants.size());
  RowIndex grant_index(known.grants.size());
  for (const auto& g : known.grants) {
    const auto row = static_cast<std::uint32_t>(grants.size());
    const std::string_view user = g.user_address.view();
    GrantRow& copied = grants.emplace_back();
    copied.user.assign(user);
    copied.expires_at = g.expires_at;
    grant_index.add(text_hash(user), row, [&](std::uint32_t other) {
      return same_text(grants[other].user.view(), user);
    });
  }

  const FixedText<10> reply_only(proto::sponsor_scope_name(proto::SponsorScope::ReplyOnly));
  const FixedText<10> two_way(proto::sponsor_scope_name(proto::SponsorScope::TwoWay));
  SponsorSeatPrices out;
  out.reply_only_cents = reply_only_cents;
  out.two_way_cents = two_way_cents;
  out.seats.reserve(list.size());
  for (const auto& e : list) {
    SponsorSeatView& v = out.seats.emplace_back();
    proto::id16_hex_into(e.id, std::span<char, 32>(v.id.data(), 32));
    v.id.resize(32);
    v.scope = e.scope == proto::SponsorScope::TwoWay ? two_way : reply_only;
    v.state = kSeatStateTexts[seat_state_index(e)];
    const bool ended = e.state != proto::SponsorshipState::First || e.second_value != 0;
    if (ended) v.end = v.state;
    v.created_at = e.first_value;
    v.ended_at = e.second_value;
    const auto invite = invite_index.find(
        id_hash(e.id), [&](std::uint32_t row) { return same_id(invites[row].id, e.id); });
    if (invite && invites[*invite].claimed) {
      const FixedText<47>& claimant = invites[*invite].claimed_by;
      v.user_id = claimant;
      const std::string_view user = claimant.view();
      const auto grant = grant_index.find(text_hash(user), [&](std::uint32_t row) {
        return same_text(grants[row].user.view(), user);
      });
      if (grant) v.cert_expires_at = grants[*grant].expires_at;
    }
    if (!ended)
      v.monthly_cents = e.scope == proto::SponsorScope::TwoWay ? two_way_cents : reply_only_cents;
    out.monthly_cents += v.monthly_cents;
  }
  return out;
}

}  // namespace vantrel::ipc
