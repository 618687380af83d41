#pragma once
// Redeeming a sponsorship invite: the person sponsored claims the seat the organisation
// registered, and only once the service took the claim does the account hold the sponsorship
// (pending until the organisation issues its grant).

#include <cstdint>
#include <string>

#include "vantrel/api/account/account.hpp"
#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/net/billing_client.hpp"
#include "vantrel/proto/billing/sponsor_state.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::business {

// `text` is a "vantrel-sponsor:" invite read at `now` (another text, a malformed one or one
// running more than 30 days invalid_invite, a lapsed one invite_expired); the account must hold
// no sponsorship yet (already_initialized: a held one keeps its seat token, and an upgraded one
// its plan secret). A fresh seat token is drawn and the seat claimed at "/v1/family/claim" as
// "Seat" with it, the body only the secret's seat digest (the service's reason 0 is
// invite_used; other failures as service_error_code maps them). Then `state.own` is the
// sponsorship: the organisation's name and id, the scope, the seat token, the invite's label.
// Nothing changes on any failure; the text is wiped.
rt::awaitable<KindResult<ipc::SponsorRedeemed>> redeem_sponsor_invite(proto::SponsorState& state,
                                                                      net::BillingClient client,
                                                                      std::string text,
                                                                      std::uint64_t now);

}  // namespace vantrel::api::business
