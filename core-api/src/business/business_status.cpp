/*
 * Builds the status page data of an organisation account from two sources: the stored state, which
 * is read without any network call, and the billing service. business_seats fills the local part
 * first, so a caller without a client or key store still gets it, with offline set. It then asks
 * for the seat or subscription and, for an administrator, for the billing figures and the member
 * rows. A failed request sets offline and the work goes on, so the view can be partly filled and
 * offline at once.
 */
#include "vantrel/api/business/business_status.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "vantrel/api/account/key_store.hpp"
#include "vantrel/api/business/org_creation.hpp"
#include "vantrel/api/business/org_roles.hpp"
#include "vantrel/api/business/org_views.hpp"
#include "vantrel/api/business/sponsor_billing.hpp"
#include "vantrel/net/billing/billing_calls.hpp"

namespace vantrel::api::business {
namespace {

// The 32-byte seat claim value this account holds, if any: a member's seat token, or the
// membership value an administrator kept from its own membership.
std::optional<crypto::Key32> seat_claim_of(const proto::BusinessState& state) {
  // No organisation, or an administrator state without a kept membership value, gives nullopt,
  // which sends business_seats to the subscription instead. A state that isn't MemberState has to
  // be AdminState here, since std::get throws for any other alternative.
  if (!state.org) return std::nullopt;
  if (const auto* member = std::get_if<proto::MemberState>(&*state.org)) {
    return crypto::Key32(std::span<const std::uint8_t, 32>(member->membership.seat_token));
  }
  const auto& admin = std::get<proto::AdminState>(*state.org);
  if (!admin.membership_value) return std::nullopt;
  return crypto::Key32(std::span<const std::uint8_t, 32>(*admin.membership_value));
}

std::uint32_t seats_in_use(std::size_t listed) {
  // One is added to the listed seats, so 4 listed give 5 in use. The cap comes before the cast
  // because listed + 1 could otherwise exceed 32 bits and wrap to a small number.
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  return listed >= kMax ? std::numeric_limits<std::uint32_t>::max()
                        : static_cast<std::uint32_t>(listed + 1);
}

// The seat list as the organisation (Bearer, its billing key).
constexpr auto seat_list = [](net::BillingClient c, crypto::Key32 key) {
  return net::family_seats_call_v2(std::move(c), net::BillingAuth::bearer(key));
};

}  // namespace

std::vector<ipc::MemberInviteView> member_seat_rows(const proto::OrgRecord& record,
                                                    const proto::FamilySeatsReply& seats,
                                                    std::uint64_t now) {
  // Rows follow the order of the record, one for each entry, whether or not the service knows it.
  // An entry whose invite id the reply lacks gets an empty member, and a seat in the reply without
  // an entry in the record gets no row.
  std::vector<ipc::MemberInviteView> rows;
  rows.reserve(record.members.size());
  for (const proto::OrgMember& entry : record.members) {
    const auto seat = std::ranges::find_if(
        seats.seats, [&](const proto::SeatEntry& s) { return s.id == entry.invite_id; });
    std::optional<ipc::InvitationMember> member;
    if (seat != seats.seats.end()) member = ipc::InvitationMember{seat->time_a != 0, seat->flag};
    rows.push_back(ipc::invitation_status_view(ipc::invitation_record(entry), member, now));
  }
  return rows;
}

rt::awaitable<ipc::BusinessStatusView> business_seats(const proto::BusinessState& state,
                                                      platform::SecureChip* key_store,
                                                      std::optional<net::BillingClient> client,
                                                      std::uint64_t now) {
  ipc::BusinessStatusView view;
  view.business = org_membership_view(state, now);
  if (state.org && std::holds_alternative<proto::AdminState>(*state.org)) {
    for (const ipc::OrgDomainView& domain : view.business.domains) {
      if (auto setup = org_domain_setup(state, domain.domain))
        view.dns.push_back(std::move(*setup));
    }
  }
  view.is_admin = is_org_admin(state);
  view.hardware = key_store != nullptr;
  // The null test has to stay in front, as name() is called through the same pointer.
  view.software_keys = key_store != nullptr && key_store->name() == kAccountStoreName;
  if (!state.org) co_return view;
  if (!client || key_store == nullptr) {
    view.offline = true;
    co_return view;
  }

  // The seat, or the organisation's subscription for an administrator without one.
  if (auto claim = seat_claim_of(state)) {
    auto seat = co_await net::family_seat_call(*client, std::move(*claim));
    if (seat) {
      view.status = ipc::plan_state_view(*seat, now);
    } else {
      view.offline = true;
    }
  } else {
    auto sub = co_await org_billing_call(state, *key_store, *client, net::subscription_call_v2);
    if (sub) {
      view.status = ipc::plan_state_view(*sub, now);
    } else {
      view.offline = true;
    }
  }
  if (!view.is_admin) co_return view;

  const proto::OrgRecord& record = std::get<proto::AdminState>(*state.org).org;
  auto sub = own_org_membership(state)
                 ? co_await org_billing_call(state, *key_store, *client, net::subscription_call_v2)
                 : KindResult<proto::SubscriptionStatus>(std::unexpect, proto::ErrorKind::NotAdmin);
  if (sub) {
    // The seat list is requested only when there is a plan. If that request fails, the count stays
    // at 1 and offline is left as it was.
    std::uint32_t used = 1;
    if (sub->plan) {
      auto listed = co_await org_billing_call(state, *key_store, *client, seat_list);
      if (listed) used = seats_in_use(listed->seats.size());
    }
    // The count shown never exceeds the paid seats, with a floor of one. With 4 listed, 10 paid
    // seats show 5 in use, 3 paid seats show 3, and 0 paid seats show 1.
    const std::uint32_t seats = sub->max_users;
    view.billing = ipc::SeatsView{ipc::plan_state_view(*sub, now), seats,
                                  std::min(std::max<std::uint32_t>(seats, 1), used),
                                  ipc::kSeatCents, ipc::kMinSeats};
  } else {
    view.offline = true;
  }

  auto listed = co_await org_billing_call(state, *key_store, *client, seat_list);
  if (listed) {
    view.members = member_seat_rows(record, *listed, now);
  } else {
    view.offline = true;
  }
  co_return view;
}

}  // namespace vantrel::api::business
