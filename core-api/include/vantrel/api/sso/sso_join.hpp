#pragma once
// Signing in at the organisation's identity provider from the client: a person given the
// organisation's join link signs in and the service answers an invitation to join with; an
// administrator's sign-in opens the Admin area's gate until the service's expiry, recorded in the
// account's local single-sign-on record.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/sso/sso_screen.hpp"
#include "vantrel/ipc/sso/sso.hpp"
#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/proto/org/sso_gate.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

inline constexpr std::string_view kSsoAdminSignedInEvent = "business_sso_admin_signed_in";
inline constexpr std::string_view kSsoJoinedEvent = "business_sso_joined";

// The sign-in the service answered, recorded for the account whose single-sign-on user is
// `own_user`: sso_required without one; sso_failed unless the answered user, as received, equals
// `own_user` trimmed and lower-cased; else the state's sign-in becomes the answer (its id and
// required flag stay).
KindResult<void> record_admin_sign_in(proto::SsoGateState& state,
                                      const proto::AdminSignInToken& answer,
                                      std::optional<std::string_view> own_user);

// Opens the browser at an address; false when it cannot (the sign-in is then sso_failed).
using SsoBrowserOpen = std::function<bool(std::string_view address)>;

// The sign-in of a join link: the link read (invalid_link before anything is sent), the sign-in's
// settings from the service, the browser opened at the provider, the answer caught on the loopback
// listener within `timeout` (the page shows `done`), and the service's enrolment exchange. Answers
// the organisation invitation the service issued for the signed-in user (not_provisioned and
// already_enrolled are the service's refusals); nothing local is read or changed.
rt::awaitable<KindResult<std::string>> sso_join_invitation(
    net::BillingClient client, std::string_view link, std::uint64_t now, SsoBrowserOpen open,
    std::string done, std::chrono::steady_clock::duration timeout);

// The administrator's sign-in: the stored single-sign-on id (sso_required without one, nothing
// sent), the sign-in's settings from the service, the browser opened at the provider, the answer
// caught on the loopback listener within `timeout` (the page shows `done`), the service's
// exchange, the sign-in recorded and the local record saved; the gate of the new record.
rt::awaitable<KindResult<ipc::SsoGateView>> sso_admin_sign_in(
    SsoScreenContext context, SsoBrowserOpen open, std::string done,
    std::chrono::steady_clock::duration timeout);

}  // namespace vantrel::api
