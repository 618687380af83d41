#pragma once
// The plan commands: the price list (no session needed, nothing stored) and the account's own
// plan, whose billing secret and latest status live in the plan record under `PlanLock`.

#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

// plan_prices {region?}: the price list of the billing service for the region (the older list
// when it has no regional prices), each entry as the interface shows a price. A failure answers
// the billing error's kind (server_unreachable, verification_failed, server_rejected, ...).
// plan_screen {region?}: the offers (null when the list failed; offline when the service could
// not be reached), the plan view, whether the checkout is the development one (a billing service
// on the loopback) and the deployment's checkout mode. plan_checkout {plan, interval, seats?,
// region?}: draws and saves the plan billing secret on first use, opens the checkout as it.
// plan_cancel, plan_refund, plan_refresh: the call as the billing secret, its status kept in
// the plan record, answering the plan view (without a secret: not_found, the refresh the
// stored view).
void add_plan_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
