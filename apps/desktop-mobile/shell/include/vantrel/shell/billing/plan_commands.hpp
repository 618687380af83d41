#pragma once
// The price list the plan screens show: no session needed, nothing stored.

#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

// plan_prices {region?}: the price list of the billing service for the region (the older list
// when it has no regional prices), each entry as the interface shows a price. A failure answers
// the billing error's kind (server_unreachable, verification_failed, server_rejected, ...).
void add_plan_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
