#include "vantrel/api/business/sponsor_billing.hpp"

#include "vantrel/net/billing/billing_calls.hpp"
#include "vantrel/platform/org_admin_keys.hpp"

namespace vantrel::api::business {

// The key is read from the opened secret as it is stored: the organisation's hybrid keys are not
// rebuilt from their seeds for a billing call, which would cost two key derivations each time.
KindResult<crypto::Key32> sponsorship_key_of(const proto::BusinessState& state,
                                             platform::SecureChip& key_store) {
  auto secret = platform::admin_org_secret(state, key_store);
  if (!secret) return std::unexpected(secret.error());
  return crypto::Key32(secret->sponsorship_key.view());
}

rt::awaitable<KindResult<ipc::SponsorSeatPrices>> sponsorships_list(
    const proto::BusinessState& state, platform::SecureChip& key_store, net::BillingClient client,
    const proto::SponsorState& known, std::uint32_t reply_only_cents, std::uint32_t two_way_cents) {
  auto list =
      co_await sponsor_billing_call(state, key_store, std::move(client), &net::sponsorships_call);
  if (!list) co_return KindResult<ipc::SponsorSeatPrices>(std::unexpect, list.error());
  co_return ipc::sponsor_seat_prices(*list, known, reply_only_cents, two_way_cents);
}

}  // namespace vantrel::api::business
