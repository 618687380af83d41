#pragma once
// The billing calls that name their payer by kind: "personal" or "plan" (the account's own plan),
// "family" (the family this account organises) or "organization" (the organisation it
// administers). billing_cancel {kind} and billing_refund {kind}: the plan status view after
// cancelling or refunding that payer's subscription. billing_renewal: the renewal of the own
// plan. billing_consent {kind, immediate_start, withdrawal_ack}: the purchase consent sent as the
// kind's payer and recorded in the legal settings; answers null. Without a session:
// not_initialized; an unknown kind: invalid_setting, nothing sent.

#include <string_view>

#include "vantrel/ipc/errors.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {

void add_billing_kind_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
