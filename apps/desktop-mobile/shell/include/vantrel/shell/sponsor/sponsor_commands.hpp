#pragma once
// The organisation's sponsored seats and the account's own sponsorship.
// business_sponsor_screen: `ipc::SponsorSeatsView`: `may_sponsor` for an administrator, whose
// device lists the seats with their states and the prices of a reply-only and a two-way seat
// (`offline` when the billing service cannot be reached, the seats then null); `own` the
// sponsorship this account holds; `own_elsewhere` a sponsorship another device of the account
// published. business_sponsor_remove {id}: the seat removed at the service, then the screen.
// business_sponsor_invite {scope, label}: `ipc::SponsorInviteView`, a new invite registered at
// the service and kept in the sponsor state, its "vantrel-sponsor:" text for the person
// sponsored. business_sponsor_checkout {reply_only, two_way, region?}: the payment window for
// that many sponsored seats. business_sponsor_issue {id, user}: the seat's grant for the account,
// co-signed by the service and kept, then the screen. business_sponsor_redeem {invite}:
// `ipc::SponsorRedeemed`, the invite's seat claimed and the sponsorship kept, pending its grant.
// business_sponsor_refresh: the own sponsorship's grant fetched while pending and renewed, then
// the screen. business_sponsor_upgrade_checkout {interval, region?}: the payment window for the
// account's own plan, paid with the sponsorship's plan secret (drawn once). business_sponsor_
// upgrade_finish: the paid upgrade's statement checked and handed on, the sponsorship marked
// upgraded, then the screen.
// business_sponsor_billing and business_sponsor_cancel: the sponsorship billing view, the
// second after cancelling the sponsorship subscription. The administrator's calls present the
// organisation's sponsorship key (not_admin for anyone else, nothing sent). Without a session:
// not_initialized.

#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

void add_sponsor_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
