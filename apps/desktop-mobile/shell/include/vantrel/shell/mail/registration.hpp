#pragma once
// What the program needs to register the mail area: declarations only, so that the one unit that
// puts every area together does not compile each area's interface.

#include <memory>

namespace vantrel::shell {

class CommandRegistry;
class SessionCell;
struct Mail;

// The `Mail` state over the shared session cell.
std::shared_ptr<Mail> mail_state_new(std::shared_ptr<SessionCell> cell);
void add_mail_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
