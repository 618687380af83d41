#pragma once
// What the program needs to register the recovery area: declarations only, so that the one unit
// that puts every area together does not compile each area's interface.

#include <memory>

namespace vantrel::shell {

class CommandRegistry;
class Revealed;

std::shared_ptr<Revealed> revealed_state_new();
void add_recovery_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
