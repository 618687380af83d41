#pragma once
// The organisation's SCIM side at the billing service: the users the identity provider pushed
// there, brought into the organisation record's member list, and the token the provider pushes
// them with, issued fresh on every request and handed to the interface once.

#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/sso/sso_screen.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

inline constexpr std::string_view kScimTokenMadeEvent = "business_scim_token_made";
inline constexpr std::string_view kSsoSyncedEvent = "business_sso_synced";

// The service's users against the record's members, at `now`, in the users' order: an active
// user with an invitation and a member id whose name is a mail address of one of the
// organisation's domains is a member (its invitation refreshed while it has not joined, matched by
// member id, then by address, else appended, the removed members dropped first once the list is
// full); an inactive or deleted user's members are marked removed (those whose address is the name
// as received, and the member provisioned for this user under the formatted name; never a joined
// administrator). The summary lists every user. seats_full past 1,024 members; internal when an
// address cannot be formatted. The record is changed in place.
KindResult<ipc::SsoSyncResult> sso_reconcile(proto::OrgRecord& record, const proto::SsoUsers& users,
                                             std::uint64_t now);

// Owners and seat administrators (not_admin otherwise): the users read from the service as the
// organisation, reconciled, and the business state saved once when a member was added or removed
// (the record touched by the own user first). The caller holds the business lock from before the
// context's business state was loaded.
rt::awaitable<KindResult<ipc::SsoSyncResult>> sso_sync(SsoScreenContext context);

// The owner only (not_admin otherwise): a new token asked of the service as the organisation,
// answered as the JSON text of a string (quotes and escapes included) in wiping bytes; the
// service's copy of the reply is wiped too and nothing is kept. A failed call answers its
// single-sign-on kind, a reply that does not decode verification_failed.
rt::awaitable<KindResult<crypto::SecretBytes>> sso_scim_token(SsoScreenContext context);

}  // namespace vantrel::api
