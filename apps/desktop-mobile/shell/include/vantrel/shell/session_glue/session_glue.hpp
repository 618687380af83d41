#pragma once
// The commands whose bodies are the shell's own glue over the running session: the activity
// note, the recovery phrase's screen shield and the contacts' presence; with the main window's
// screen-capture protection they decide.

#include <cstdint>

#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/ipc/invocation.hpp"

namespace vantrel::shell {

// The process-wide shield counter: on adds one (saturating), off takes one (staying at 0); the
// shield is active above 0. Answers whether it is active after the change.
bool change_phrase_shield(bool on);
std::uint32_t phrase_shield_count();

// Window "main" protected while the shield is active, else as the running session's policy asks
// (off without a session); nothing when the window does not exist or the app has no windows.
void apply_screen_protection(App& app);

// session_activity, recovery_phrase_shield, contacts_presence.
void add_session_glue_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
