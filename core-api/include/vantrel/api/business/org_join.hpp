#pragma once
// Joining an organisation with an invitation text ("vantrel-org-invite:"): the business state
// must be empty; the seat is claimed at the billing service with a fresh seat token, and only
// after the service accepted the claim does the state become the member record. A refused,
// failed or cancelled join leaves the state as it was. The caller holds the business lock and
// saves the state afterwards.

#include <cstdint>
#include <string>

#include "vantrel/api/account/account.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/billing/plans.hpp"
#include "vantrel/net/billing_client.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::business {

// already_initialized (an administrator or member already: nothing is sent), invalid_invite,
// invite_expired, crypto_failed, invite_used, or the claim's failure as service_error_code maps
// it. On success the plan status of the claim answer with its own user count.
rt::awaitable<KindResult<ipc::PlanStatusView>> join_with_invite(proto::BusinessState& state,
                                                                net::BillingClient client,
                                                                std::string text,
                                                                std::uint64_t now);

// An invitation an owner or seat administrator is about to hand out: the member entry it adds,
// the "vantrel-org-invite:" text and the address as shown. Nothing is kept until the seat is held.
struct PreparedInvite {
  proto::OrgMember member;
  crypto::Key32 secret;
  std::string text;
  std::string address;
};
// not_admin (no organisation, or a role that may not invite); invalid_address for a text that,
// trimmed, is no address or is outside the organisation's domains; handle_unavailable when an
// active member or an administrator holds it; internal when the own user id does not read;
// crypto_failed; invalid_invite when the text cannot be written. Expires 1,209,600 s after
// `now` (saturating).
KindResult<PreparedInvite> prepare_org_invite(const proto::BusinessState& state,
                                              std::string_view address, std::uint64_t now);
// Appends the member entry (past 1,024 entries the removed ones go first; still full:
// seats_full) and stamps the record.
KindResult<void> add_org_invite(proto::BusinessState& state, proto::OrgMember member,
                                std::uint64_t now);

// The member's "vantrel-org-join:" text for its own user: not_found unless the state is a
// membership; then as `family::join_request_text`.
KindResult<std::string> org_join_request_text(const proto::BusinessState& state,
                                              const proto::UserAddress& own_user);

}  // namespace vantrel::api::business
