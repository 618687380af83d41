#pragma once
// The sponsorship commands' calls at the billing service: the seat prices, a seat removed, the
// seats bought and the sponsorship's billing as the organisation's sponsorship key
// (sponsor_billing_call), and the sponsored account's own checkout with its plan secret.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "vantrel/api/account/account.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/net/billing_client.hpp"
#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::business {

// The monthly prices of a reply-only and a two-way seat from the service's price list; none
// when the list cannot be had.
rt::awaitable<std::optional<std::array<std::uint32_t, 2>>> sponsor_monthly_prices(
    net::BillingClient client);

// The seat `seat` removed at the service. The call's failure as service_error_code maps it.
rt::awaitable<KindResult<void>> sponsor_remove_seat(const proto::BusinessState& state,
                                                    platform::SecureChip& key_store,
                                                    net::BillingClient client, proto::Id16 seat);

// Sponsored seats bought (`reply_only` and `two_way`) at the region's prices; nothing is stored.
rt::awaitable<KindResult<proto::CheckoutSession>> sponsor_seat_checkout(
    const proto::BusinessState& state, platform::SecureChip& key_store, net::BillingClient client,
    std::uint32_t reply_only, std::uint32_t two_way, std::optional<std::string> region);

// The sponsorship's billing view, after cancelling it at the service when `cancel`.
rt::awaitable<KindResult<ipc::SponsorBillingView>> sponsor_billing(
    const proto::BusinessState& state, platform::SecureChip& key_store, net::BillingClient client,
    bool cancel);

// The checkout of the account's own personal plan of `interval`, paid with the sponsorship's
// plan secret `secret`. The call's failure as service_error_code maps it.
rt::awaitable<KindResult<proto::CheckoutSession>> sponsor_upgrade_checkout(
    net::BillingClient client, const crypto::Key32& secret, proto::BillingInterval interval,
    std::optional<std::string> region);

}  // namespace vantrel::api::business
