#pragma once
// What the program needs to register the authentication area: declarations only, so that the one
// unit that puts every area together does not compile each area's interface.

namespace vantrel::shell {

class CommandRegistry;

// auth_view, auth_rename, auth_remove, auth_enroll_security_key, auth_enroll_platform,
// unlock_options, security_confirm, auth_set_require_confirmation. They read `api::SessionSlot`.
void add_auth_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
