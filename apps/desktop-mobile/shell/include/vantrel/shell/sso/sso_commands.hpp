#pragma once
// The organisation's single-sign-on commands. business_sso_screen: any administrator, the
// configuration the billing service holds with the join link, the redirect addresses, the SCIM
// token flag, the SCIM base address and the Admin area's gate (`ipc::SsoScreenView`), with the
// join link's QR code.
// business_sso_configure {idp, loopbackPort, adminSignIn}: the owner sends a configuration and
// gets the same view (its outcome logged as "business_sso_configured"). business_sso_sync: the
// provider's users brought into the member list under the business lock, answered as a per-user
// summary with the counts (`ipc::SsoSyncResult`, "business_sso_synced"). business_scim_token: the
// owner gets a new SCIM token once, as a JSON string ("business_scim_token_made"; the token is
// neither logged nor kept). business_sso_admin_sign_in {done}: the administrator signs in at the
// identity provider in the desktop's browser (the loopback page shows `done`), and the gate of
// the recorded sign-in is answered ("business_sso_admin_signed_in"). Each runs as its own task;
// without a session:
// not_initialized. Only the sync takes a lock.

#include "vantrel/ipc/sso/sso.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

void add_sso_commands(CommandRegistry& registry);

// Adds the QR code of the view's join link (none without a link, or when it fits no code).
void add_sso_link_qr(ipc::SsoScreenView& view);

}  // namespace vantrel::shell
