#include "vantrel/ipc/billing/plans.hpp"

#include <algorithm>
#include <utility>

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

std::string_view sponsor_seat_state(const proto::SponsorshipEntry& e) noexcept {
  // The entry's flags and values in wire order: claimed, active, created_at, ended_at.
  if (e.state == proto::SponsorshipState::Second) return "removed";
  if (e.state == proto::SponsorshipState::Third) return "upgraded";
  if (e.second_value != 0) return "ended";
  if (e.second_flag) return "active";
  if (e.first_flag) return "claimed";
  return "invited";
}

SponsorSeatPrices sponsor_seat_prices(const proto::SponsorshipList& list,
                                      const proto::SponsorState& known,
                                      std::uint32_t reply_only_cents, std::uint32_t two_way_cents) {
  // Both look-ups sorted once, so a full list of 1,024 seats costs n log n, not n squared.
  std::vector<const proto::StoredSponsorInvite*> invites;
  invites.reserve(known.invites.size());
  for (const auto& i : known.invites) invites.push_back(&i);
  std::ranges::sort(invites, {}, &proto::StoredSponsorInvite::invite_id);
  std::vector<const proto::SponsorGrant*> grants;
  grants.reserve(known.grants.size());
  for (const auto& g : known.grants) grants.push_back(&g);
  const auto address_of = [](const proto::SponsorGrant* g) { return g->user_address.view(); };
  std::ranges::sort(grants, {}, address_of);

  SponsorSeatPrices out;
  out.reply_only_cents = reply_only_cents;
  out.two_way_cents = two_way_cents;
  out.seats.reserve(list.size());
  for (const auto& e : list) {
    SponsorSeatView v;
    v.id = proto::id16_to_hex(e.id);
    v.scope = std::string(proto::sponsor_scope_name(e.scope));
    v.state = std::string(sponsor_seat_state(e));
    const bool ended = e.state != proto::SponsorshipState::First || e.second_value != 0;
    if (ended) v.end = v.state;
    v.created_at = e.first_value;
    v.ended_at = e.second_value;
    auto invite =
        std::ranges::lower_bound(invites, e.id, {}, &proto::StoredSponsorInvite::invite_id);
    if (invite != invites.end() && (*invite)->invite_id == e.id && (*invite)->claimed_by) {
      const std::string_view user = (*invite)->claimed_by->view();
      v.user_id = std::string(user);
      auto grant = std::ranges::lower_bound(grants, user, {}, address_of);
      if (grant != grants.end() && address_of(*grant) == user)
        v.cert_expires_at = (*grant)->expires_at;
    }
    if (!ended)
      v.monthly_cents = e.scope == proto::SponsorScope::TwoWay ? two_way_cents : reply_only_cents;
    out.monthly_cents += v.monthly_cents;
    out.seats.push_back(std::move(v));
  }
  return out;
}

}  // namespace vantrel::ipc
