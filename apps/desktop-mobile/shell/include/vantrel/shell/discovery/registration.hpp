#pragma once
// What the program needs to register the discovery area: declarations only, so that the one unit
// that puts every area together does not compile each area's interface.

#include <memory>

namespace vantrel::shell {

class CommandRegistry;
class DiscoveryState;
struct DirectoryShown;
struct Mail;

// The `DiscoveryState` state: this machine's multicast discovery, with the running session's
// discovery settings read through `mail`'s cell.
std::shared_ptr<DiscoveryState> discovery_state_new(std::shared_ptr<Mail> mail);
std::shared_ptr<DirectoryShown> directory_shown_new();
// The six discovery commands, the four nearby commands and org_directory_request.
void add_discovery_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
