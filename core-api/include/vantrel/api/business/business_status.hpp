#pragma once
// The organisation screen's status built from the business state: the organisation as this
// account sees it, the domains' proof instructions, and what the billing service says of the
// seat, the organisation's subscription and its seat list. The billing answers are asked anew on
// every call and nothing of them is kept; a billing failure only sets `offline` and leaves the
// member it would have filled absent, so the status always arrives.

#include <cstdint>
#include <optional>

#include "vantrel/ipc/org/business_status.hpp"
#include "vantrel/net/billing_client.hpp"
#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::business {

// Without an organisation no billing call is made. A member (or an administrator holding a seat
// claim value) asks its seat as "Seat"; an administrator without one asks the organisation's
// subscription. Administrators then get `billing` (the subscription and seats in use: the seat
// list's length plus the administrator, 1 when the plan names no tier or the list cannot be had)
// and `members` (each entry's seat state from the list). No client or no key store: `offline`.
// The handover members stay at their empty values.
rt::awaitable<ipc::BusinessStatusView> business_seats(const proto::BusinessState& state,
                                                      platform::SecureChip* key_store,
                                                      std::optional<net::BillingClient> client,
                                                      std::uint64_t now);

// The members' rows from the record and the seat list (first seat whose id is the entry's):
// "removed" once removed here or released there, "approved" once an account joined, "joined"
// when the seat is claimed, "expired" from the expiry on, else "invited".
std::vector<ipc::MemberInviteView> member_seat_rows(const proto::OrgRecord& record,
                                                    const proto::FamilySeatsReply& seats,
                                                    std::uint64_t now);

}  // namespace vantrel::api::business
