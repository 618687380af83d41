#pragma once
// What the program needs to register the session area: declarations only, so that the one unit that
// puts every area together does not compile each area's interface.

namespace vantrel::shell {

class CommandRegistry;

// Every session the program starts applies its organisation's policy and keeps the archive
// proof in step.
void use_org_session_policy();
// session_status, session_unlock, session_unlock_with, session_lock, session_register.
void add_session_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
