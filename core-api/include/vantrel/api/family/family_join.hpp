#pragma once
// Joining a family with its invitation text: the text and its time window are checked, a fresh
// seat token is drawn, the seat is claimed at the billing service, and only then does the family
// state become the member record. A refused, failed or cancelled claim leaves the state as it
// was, so the account never shows a family the service does not know.

#include <cstdint>
#include <string>

#include "vantrel/api/account/account.hpp"
#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/net/billing_client.hpp"
#include "vantrel/proto/org/family_state.hpp"
#include "vantrel/proto/org/invitation.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::family {

// The steps both joins share: the text read and checked for `now`, a fresh seat token drawn
// (crypto_failed), the seat claimed at the billing service (the service's reason 0 is
// invite_used; other failures as service_error_code maps them). The text is wiped.
struct ClaimedInvitation {
  proto::Invitation invitation;
  crypto::Key32 seat_token;
  proto::SubscriptionStatus status;
};
rt::awaitable<KindResult<ClaimedInvitation>> claim_with_invite(proto::InviteKind kind,
                                                               net::BillingClient client,
                                                               std::string text, std::uint64_t now);

// already_initialized (the account has a family: nothing is sent), invalid_invite (another
// kind of text, malformed, more than 30 days ahead), invite_expired, crypto_failed, invite_used
// (the service's reason 0), or the claim's failure as service_error_code maps it. On success
// `state` is the member record and the answer the claim's plan status with 6 users.
rt::awaitable<KindResult<ipc::PlanStatusView>> join_family_with_invite(proto::FamilyState& state,
                                                                       net::BillingClient client,
                                                                       std::string text,
                                                                       std::uint64_t now);

}  // namespace vantrel::api::family
