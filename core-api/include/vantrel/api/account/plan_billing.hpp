#pragma once
// The plan commands' operations at the billing service: the price list, the plan screen, the
// personal plan's checkout and its calls (cancel, refund, refresh) as the plan record's billing
// secret, and the calls that name their payer by kind ("personal" or "plan", "family",
// "organization"). Each takes what it needs of the running session and answers its result or an
// error kind; the plan record's changes are made under `plan_lock`, the caller's lock of the
// plan commands. A billing call's failure maps through service_error_code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/net/billing_client.hpp"
#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/sync.hpp"

namespace vantrel::api {

using PlanLockMutex = rt::Mutex<std::monostate>;

// "monthly" or "yearly"; "personal" ... "sovereign" by the tier texts.
std::optional<proto::BillingInterval> interval_from_text(std::string_view text);
std::optional<proto::PlanTier> tier_from_text(std::string_view text);

// The price list for `region` (the service's older list when it has no regional prices), each
// entry as the interface shows a price. server_unreachable without a client.
rt::awaitable<KindResult<std::vector<ipc::PlanPriceView>>> plan_prices(
    std::optional<net::BillingClient> client, std::optional<std::string> region);

// The plan screen: the offers (none when the list failed; offline when the service could not be
// reached or there is no client), the plan view at `now`, whether the checkout is the
// development one (a billing service on the loopback) and the deployment's checkout mode.
// not_initialized without an engine; the plan record's load kind.
rt::awaitable<KindResult<ipc::PlanScreenView>> plan_screen(mail::EngineHandle engine,
                                                           std::optional<net::BillingClient> client,
                                                           std::optional<std::string> region,
                                                           std::uint64_t now);

// The plan record's billing secret, drawn and saved under `plan_lock` when it has none.
// not_initialized without an engine, crypto_failed when no secret can be drawn, the record's
// load and save kinds.
rt::awaitable<KindResult<crypto::Key32>> plan_billing_secret(mail::EngineHandle engine,
                                                             PlanLockMutex& plan_lock);

// The personal plan's checkout of `tier` and `interval` (their texts; invalid_setting for
// others), `seats` (1 when none), as the billing secret (drawn on first use). not_initialized
// without an engine, server_unreachable without a client.
rt::awaitable<KindResult<proto::CheckoutSession>> plan_checkout(
    mail::EngineHandle engine, PlanLockMutex& plan_lock, std::optional<net::BillingClient> client,
    std::string_view tier, std::string_view interval, std::optional<std::uint32_t> seats,
    std::optional<std::string> region);

enum class PlanCall : std::uint8_t { Cancel, Refund, Refresh };

// Cancel, refund or refresh the personal plan as its billing secret, under `plan_lock`; the
// status the service answers is kept in the plan record, and the plan view at `now` answered.
// Without a secret there is no plan at the service: the refresh answers the stored view, cancel
// and refund not_found. not_initialized without an engine, server_unreachable without a client.
rt::awaitable<KindResult<ipc::PlanView>> plan_call(mail::EngineHandle engine,
                                                   PlanLockMutex& plan_lock,
                                                   std::optional<net::BillingClient> client,
                                                   PlanCall which, std::uint64_t now);

// The 32 bytes that name the payer of `kind` at the billing service: for "personal" and "plan"
// the plan billing secret, drawn under `plan_lock` when the record has none and the record saved
// whether or not one was drawn (a failed draw answers crypto_failed after the save); "family": the
// family id of the family this account organises (not_found without one, and for a member, who pays
// nothing); "organization": the administered organisation's billing key, the key set's sponsorship
// key (not_found outside an organisation, not_admin for a member). Without a session
// not_initialized; any other kind invalid_setting.
rt::awaitable<KindResult<crypto::Key32>> billing_payer(const AppSessionHandle& app,
                                                       PlanLockMutex& plan_lock,
                                                       std::string_view kind);

enum class KindCall : std::uint8_t { Cancel, Refund };

// Cancel or refund the subscription of the kind's payer: its status view (a family shows 6
// users, an organisation the service's count, a personal plan 1). An unknown kind
// invalid_setting before anything else; server_unreachable without a client.
rt::awaitable<KindResult<ipc::PlanStatusView>> billing_kind_call(
    const AppSessionHandle& app, PlanLockMutex& plan_lock, std::optional<net::BillingClient> client,
    KindCall which, std::string_view kind);

// The own plan's renewal, as its billing secret. server_unreachable without a client.
rt::awaitable<KindResult<ipc::RenewalView>> billing_renewal(
    const AppSessionHandle& app, PlanLockMutex& plan_lock,
    std::optional<net::BillingClient> client);

// The purchase consent sent as the kind's payer: POST "/v1/checkout/consent" with the consent's
// documents' date and its two acknowledgements. server_unreachable without a client; the
// payer's kinds; the call's.
rt::awaitable<KindResult<void>> billing_consent_send(const AppSessionHandle& app,
                                                     PlanLockMutex& plan_lock,
                                                     std::optional<net::BillingClient> client,
                                                     const proto::CheckoutConsent& consent);

// The billing portal's sign-in address for `kind`, built on the deployment's portal address
// `base` from the one-time code asked for as the kind's payer. An unknown kind invalid_setting,
// no `base` portal_unavailable, both with nothing sent; server_unreachable without a client; a
// code of another form verification_failed.
rt::awaitable<KindResult<std::string>> billing_portal_address(
    const AppSessionHandle& app, PlanLockMutex& plan_lock, std::optional<net::BillingClient> client,
    std::string_view kind, const std::optional<std::string>& base);

}  // namespace vantrel::api
