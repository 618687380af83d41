#pragma once
// The billing calls that name their payer by kind: "personal" or "plan" (the account's own plan),
// "family" (the family this account organises) or "organization" (the organisation it
// administers). billing_cancel {kind} and billing_refund {kind}: the plan status view after
// cancelling or refunding that payer's subscription. billing_renewal: the renewal of the own
// plan. billing_consent {kind, immediate_start, withdrawal_ack}: the purchase consent sent as the
// kind's payer and recorded in the legal settings; answers null. Without a session:
// not_initialized; an unknown kind: invalid_setting, nothing sent.

#include <string_view>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/errors.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/startup/program.hpp"

namespace vantrel::shell {

// The 32 bytes that name the payer of `kind` at the billing service: for "personal" and "plan"
// the plan record's billing secret, drawn and saved under the plan lock on first use; for the
// other kinds `plan_refresh_step`.
rt::awaitable<std::expected<crypto::Key32, ipc::UiError>> billing_id_for_kind(
    api::SessionSlot& slot, PlanLock& plan, std::string_view kind);
// "family": the family id of the family this account organises (not_found without one, and for
// a member, who pays nothing); "organization": the administered organisation's billing key, the
// key set's sponsorship key (not_found outside an organisation, not_admin for a member); without
// a session not_initialized; any other kind invalid_setting.
rt::awaitable<std::expected<crypto::Key32, ipc::UiError>> plan_refresh_step(api::SessionSlot& slot,
                                                                            std::string_view kind);

void add_billing_kind_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
