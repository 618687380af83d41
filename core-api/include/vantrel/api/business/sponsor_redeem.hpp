#pragma once
// The sponsored account's side: redeeming a sponsorship invite (the person sponsored claims the
// seat the organisation registered, and only once the service took the claim does the account
// hold the sponsorship, pending until the organisation issues its grant), and refreshing the
// sponsorship's grant.

#include <cstdint>
#include <string>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/business/sponsorship.hpp"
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

// The held sponsorship's grant at `now` (not_found without a sponsorship; an upgraded one has
// nothing to refresh and is left as it is). A pending sponsorship asks the directory for the
// grant published for `own` under its sponsor's id: none yet leaves it pending; one that is not
// this account's, not that sponsor's, not co-signed under the sponsor service key or ended is
// sponsored_only. The grant is then renewed at "/v1/sponsor/cert" as "Seat" with the
// sponsorship's seat token, presenting `own_key` and the grant; the answer must be the same
// grant, checked the same way (verification_failed otherwise). A grant just taken from the
// directory was checked on its own and stands when its renewal fails (success); otherwise a
// failure leaves `state` as it was.
rt::awaitable<KindResult<void>> refresh_own_sponsorship(
    proto::SponsorState& state, SponsorServices services, net::BillingClient client,
    proto::UserAddress own, proto::HybridPublicKey own_key, std::uint64_t now);

// The plan secret the account pays its own plan with when it leaves the sponsorship: the one
// `state.own` keeps, drawn into it on first use (`drawn` then true; the caller saves before it
// presents it, so a second checkout presents the same one). not_found without a sponsorship,
// already_initialized once upgraded, crypto_failed when no secret can be drawn.
struct UpgradeSecret {
  crypto::Key32 secret;
  bool drawn = false;
};
KindResult<UpgradeSecret> sponsor_upgrade_secret(proto::SponsorState& state);

// The upgrade after the account's own plan was paid: "/v1/sponsor/upgrade" as that plan's secret
// (none drawn yet: not_found), naming the sponsorship's seat by its token's BLAKE3 hash (the
// statement is published; the token is a credential); the statement answered must name the same
// seat and verify under the sponsor service key (verification_failed otherwise).
// It is handed to the directory, so the account no longer counts as sponsored there, and only
// then is the sponsorship marked upgraded (the statement's stamp, at least 1). not_found
// without a sponsorship, already_initialized once upgraded; a failure changes nothing.
rt::awaitable<KindResult<void>> finish_sponsor_upgrade(proto::SponsorState& state,
                                                       SponsorServices services,
                                                       net::BillingClient client);

}  // namespace vantrel::api::business
