/*
 * Sends billing requests for sponsorships and turns the answers into result types. Removing a
 * seat, buying seats, and viewing or cancelling the billing act for a business: they pass a
 * request to sponsor_billing_call, which supplies it with a client and a key. The price lookup and
 * the upgrade checkout call the network functions directly and need no business state.
 */
#include "vantrel/api/business/sponsor_commands.hpp"

#include <utility>

#include "vantrel/api/business/sponsor_billing.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/net/billing/billing_calls.hpp"

namespace vantrel::api::business {

// Index 0 holds the reply-only price and index 1 the two-way price, in cents. A tier that is
// absent or has no price gives 0; nullopt means that the call itself failed.
rt::awaitable<std::optional<std::array<std::uint32_t, 2>>> sponsor_monthly_prices(
    net::BillingClient client) {
  auto prices = co_await net::plan_prices_call(std::move(client), std::nullopt);
  if (!prices) co_return std::nullopt;
  std::array<std::uint32_t, 2> out{};
  for (const auto& entry : *prices) {
    if (entry.head.tier == proto::PlanTier::SponsoredReplyOnly)
      out[0] = entry.head.monthly_cents.value_or(0);
    if (entry.head.tier == proto::PlanTier::SponsoredTwoWay)
      out[1] = entry.head.monthly_cents.value_or(0);
  }
  co_return out;
}

rt::awaitable<KindResult<void>> sponsor_remove_seat(const proto::BusinessState& state,
                                                    platform::SecureChip& key_store,
                                                    net::BillingClient client, proto::Id16 seat) {
  auto removed = co_await sponsor_billing_call(
      state, key_store, std::move(client), [&](net::BillingClient c, crypto::Key32 key) {
        return net::sponsorship_remove_call(std::move(c), std::move(key), seat);
      });
  if (!removed) co_return KindResult<void>(std::unexpect, removed.error());
  co_return KindResult<void>{};
}

rt::awaitable<KindResult<proto::CheckoutSession>> sponsor_seat_checkout(
    const proto::BusinessState& state, platform::SecureChip& key_store, net::BillingClient client,
    std::uint32_t reply_only, std::uint32_t two_way, std::optional<std::string> region) {
  co_return co_await sponsor_billing_call(
      state, key_store, std::move(client), [&](net::BillingClient c, crypto::Key32 key) {
        return net::sponsorship_checkout_call(
            std::move(c), std::move(key), proto::SponsorshipCheckoutRequest{reply_only, two_way},
            std::move(region));
      });
}

rt::awaitable<KindResult<ipc::SponsorBillingView>> sponsor_billing(
    const proto::BusinessState& state, platform::SecureChip& key_store, net::BillingClient client,
    bool cancel) {
  using R = KindResult<ipc::SponsorBillingView>;
  // The conditional needs both functions to have one signature, so whatever `cancel` picks, the
  // reply passes through the same conversion to a view.
  auto reply = co_await sponsor_billing_call(
      state, key_store, std::move(client),
      cancel ? &net::sponsorship_cancel_call : &net::sponsorship_billing_call);
  if (!reply) co_return R(std::unexpect, reply.error());
  co_return ipc::sponsor_billing_view(*reply);
}

rt::awaitable<KindResult<proto::CheckoutSession>> sponsor_upgrade_checkout(
    net::BillingClient client, const crypto::Key32& secret, proto::BillingInterval interval,
    std::optional<std::string> region) {
  using R = KindResult<proto::CheckoutSession>;
  // The upgrade is to the Personal tier and is authorised by the caller's secret as bearer, not by
  // a business key.
  proto::CheckoutRequest request{proto::PlanTier::Personal, interval, 1};
  auto session = co_await net::checkout_session(std::move(client), net::BillingAuth::bearer(secret),
                                                request, std::move(region));
  if (!session) co_return R(std::unexpect, service_error_code(session.error()));
  co_return std::move(*session);
}

}  // namespace vantrel::api::business
