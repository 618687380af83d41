#pragma once
// The organisation's sponsorship calls at the billing service present its sponsorship key, one
// of the key set that an administrator's device opens from the business state with its own
// organisation key. The key is copied out of the opened set, the rest of the set is dropped at
// once, and the copy wipes itself when the call is done.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/business/sponsorship.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/net/billing_client.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/proto/billing/sponsor_state.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::business {

// The sponsorship key of the administrator's organisation: not_admin unless the state is an
// administrator's, hardware_unavailable when this device's key does not open, and the other
// failures of opening the key set. With `held`, read from the secret it holds or opens.
KindResult<crypto::Key32> sponsorship_key_of(const proto::BusinessState& state,
                                             platform::SecureChip& key_store,
                                             platform::HeldOrgSecret* held = nullptr);

// Runs one billing call (`call(client, key)`, e.g. `net::sponsorships_call`) as the
// organisation's key; a failure of the call answers `kind_of(error)`. Nothing is sent when the
// key does not open.
// With `held`, the key comes from the secret it opens for the command.
template <class Call, class KindOf>
auto org_key_billing_call(const proto::BusinessState& state, platform::SecureChip& key_store,
                          net::BillingClient client, Call call, KindOf kind_of,
                          platform::HeldOrgSecret* held = nullptr)
    -> rt::awaitable<KindResult<typename std::invoke_result_t<
        Call, net::BillingClient, crypto::Key32>::value_type::value_type>> {
  using T = typename std::invoke_result_t<Call, net::BillingClient,
                                          crypto::Key32>::value_type::value_type;
  auto key = sponsorship_key_of(state, key_store, held);
  if (!key) co_return KindResult<T>(std::unexpect, key.error());
  auto answer = co_await call(std::move(client), std::move(*key));
  if (!answer) co_return KindResult<T>(std::unexpect, kind_of(answer.error()));
  co_return KindResult<T>(std::move(*answer));
}

// A sponsorship call: failures as service_error_code maps them.
template <class Call>
auto sponsor_billing_call(const proto::BusinessState& state, platform::SecureChip& key_store,
                          net::BillingClient client, Call call) {
  return org_key_billing_call(state, key_store, std::move(client), std::move(call),
                              [](const net::BillingError& e) { return service_error_code(e); });
}

// A call about the organisation's subscription and seats: failures as billing_error_kind maps
// them (a refusal for want of seats is seats_full).
template <class Call>
auto org_billing_call(const proto::BusinessState& state, platform::SecureChip& key_store,
                      net::BillingClient client, Call call,
                      platform::HeldOrgSecret* held = nullptr) {
  return org_key_billing_call(
      state, key_store, std::move(client), std::move(call),
      [](const net::BillingError& e) { return billing_error_kind(e); }, held);
}

// The organisation's sponsored seats from "/v1/org/sponsorships" (as its sponsorship key), each
// with its state and what `known` (this account's sponsor state) holds of it, priced at the
// monthly seat prices given (`ipc::sponsor_seat_prices`). Changes nothing.
rt::awaitable<KindResult<ipc::SponsorSeatPrices>> sponsorships_list(
    const proto::BusinessState& state, platform::SecureChip& key_store, net::BillingClient client,
    const proto::SponsorState& known, std::uint32_t reply_only_cents, std::uint32_t two_way_cents);

// A new sponsorship invite of `scope`, made by an administrator at `now`: a fresh 16-byte id and
// 32-byte secret; the service registers the id with the secret's seat digest (never the secret),
// and the person sponsored claims the seat with the invitation text ("vantrel-sponsor:", the
// organisation's name, the BLAKE3 id of the organisation key its grants are signed with, the
// label, the scope, the secret, 30 days to redeem it). `known`
// gains the stored invite only once the service took it. A label that is blank or over 64 bytes
// once trimmed is invalid_setting, a state that is not an administrator's not_admin, both before
// anything is drawn or sent; an invite list that cannot take one more (1,024 claimed invites) is
// seats_full with nothing sent, as is the service's refusal for want of seats.
rt::awaitable<KindResult<ipc::SponsorInviteView>> sponsor_invite(
    const proto::BusinessState& state, platform::SecureChip& key_store, net::BillingClient client,
    proto::SponsorState& known, proto::SponsorScope scope, std::string_view label,
    std::uint64_t now);

// The grant of the stored invite `id` for `user` (a canonical user address once trimmed, else
// invalid_address), issued by an administrator at `now`: signed with the organisation's key, its
// validity window co-signed by the service at "/v1/org/sponsorships/cert", and then checked: the
// answer must be the grant sent (verification_failed otherwise) with a co-signature under the
// sponsor service key (`fetch_sponsor_key` over the services' billing address and pin) and an
// issue time at most 300 s ahead. It is published at the services' directory with the
// organisation key (where the person sponsored and its correspondents find it; no directory:
// server_unreachable), and only then remembered (a grant for the same user is replaced, the new
// one goes last; with 1,024 the oldest is dropped), the invite claimed by the user and the
// service key cached. An invite this account does not keep is not_found, one claimed by another
// user invite_used, both with nothing sent; `known` changes on success only.
rt::awaitable<KindResult<void>> sponsor_issue(const proto::BusinessState& state,
                                              platform::SecureChip& key_store,
                                              net::BillingClient client, proto::SponsorState& known,
                                              proto::Id16 id, std::string_view user,
                                              std::uint64_t now, SponsorServices services);

}  // namespace vantrel::api::business
