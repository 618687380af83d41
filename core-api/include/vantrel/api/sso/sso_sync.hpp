#pragma once
// The organisation's SCIM side at the billing service: the token an identity provider pushes the
// organisation's users with, issued fresh on every request and handed to the interface once.

#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/sso/sso_screen.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

inline constexpr std::string_view kScimTokenMadeEvent = "business_scim_token_made";

// The owner only (not_admin otherwise): a new token asked of the service as the organisation,
// answered as the JSON text of a string (quotes and escapes included) in wiping bytes; the
// service's copy of the reply is wiped too and nothing is kept. A failed call answers its
// single-sign-on kind, a reply that does not decode verification_failed.
rt::awaitable<KindResult<crypto::SecretBytes>> sso_scim_token(SsoScreenContext context);

}  // namespace vantrel::api
