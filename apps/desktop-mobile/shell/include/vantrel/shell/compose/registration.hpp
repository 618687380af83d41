#pragma once
// What the program needs to register the compose area: declarations only, so that the one unit that
// puts every area together does not compile each area's interface.

#include <memory>

namespace vantrel::shell {

class CommandRegistry;
class SessionCell;
struct Drafts;

// The `Drafts` state over the shared session cell.
std::shared_ptr<Drafts> drafts_state_new(std::shared_ptr<SessionCell> cell);
// The sixteen compose commands.
void add_compose_commands(CommandRegistry& registry);
// The five signature commands (setup, save, delete, options, defaults), on the running session.
void add_signature_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
