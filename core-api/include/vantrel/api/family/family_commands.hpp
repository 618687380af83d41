#pragma once
// The family commands' operations at the billing service and the directory, on the running
// session's family state: each takes the session's parts (`FamilySession`) and the state its
// caller loaded (under the family lock when it changes the family), and answers its result or an
// error kind. A billing call's failure maps through service_error_code, a directory call's
// through directory_error_kind; a state is saved only after every service asked accepted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/family/family_renewals.hpp"
#include "vantrel/ipc/billing/family_status.hpp"
#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/net/billing_client.hpp"
#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/proto/directory/directory_records.hpp"
#include "vantrel/proto/org/family_state.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::family {

// What a family operation needs of the running session, copied out of its slot.
struct FamilySession {
  AppSessionHandle app;
  mail::EngineHandle engine;
  proto::UserAddress own;
};

// The slot's running session: none without a session or an engine.
std::optional<FamilySession> family_session(SessionSlot& slot);

// Saves the changed family state, then publishes the account's membership record (a failure of
// the publication is logged there, not answered).
rt::awaitable<KindResult<void>> family_save(const FamilySession& session, proto::FamilyState state);

// A new invitation for `name`: the seat bought at the billing service first (as the family id,
// with the member id and secret), and only then the invitation kept and saved, so an invitation
// the service has no seat for is never kept. server_unreachable without a client;
// family_add_member's kinds (family_full, handle_unavailable, ...).
rt::awaitable<KindResult<ipc::InviteView>> family_invite(const FamilySession& session,
                                                         proto::FamilyState state,
                                                         std::optional<net::BillingClient> client,
                                                         std::string_view name, std::uint64_t now);

// The organiser buys the family plan of `interval` (its text; invalid_setting for others): the
// checkout as the family id, one seat of the family tier. server_unreachable without a client;
// not_found for no family or a member.
rt::awaitable<KindResult<proto::CheckoutSession>> family_checkout(
    const proto::FamilyState& state, std::optional<net::BillingClient> client,
    std::string_view interval, std::optional<std::string> region);

// The family plan's state at the billing service, as the family id: its status view (6 users),
// the state "none" while the plan was never paid for. server_unreachable without a client;
// not_found for no family or a member (whose family pays).
rt::awaitable<KindResult<ipc::PlanStatusView>> family_plan(
    const proto::FamilyState& state, std::optional<net::BillingClient> client);

// The organiser removes the member of `address`: its binding revoked at the directory (when it
// was ever bound), its seat released at the billing service, and only then the entry marked
// removed and saved; answers the saved state. Any failure on the way leaves the family as it
// was. server_unreachable without a client; not_found without an organised family.
rt::awaitable<KindResult<proto::FamilyState>> family_remove(
    const FamilySession& session, const proto::FamilyState& state,
    std::optional<net::BillingClient> client, std::string_view address, std::uint64_t now);

// The members' renewals offered to them through the directory ("/binding/offer"), where each
// member's program picks its own up: answers how many were sent.
rt::awaitable<KindResult<std::uint32_t>> family_send_renewals(const FamilySession& session,
                                                              const FamilyRenewals& renewals);

// The domain proof, and whether the directory found it for the family's key.
rt::awaitable<KindResult<ipc::FamilyVerifyView>> family_verify(const FamilySession& session,
                                                               const proto::FamilyState& state);

// The bindings offered to this account at the directory (at most 16), fetched as its device.
rt::awaitable<KindResult<proto::BindingOffersAnswer>> family_binding_offers(
    const FamilySession& session);

}  // namespace vantrel::api::family
