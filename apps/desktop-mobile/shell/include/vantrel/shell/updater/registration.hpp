#pragma once
// What the program needs to give the set-up step the updater: a declaration only, so that the
// program's services do not compile the updater's interface.

namespace vantrel::rt {
class Handle;
}  // namespace vantrel::rt

namespace vantrel::shell {

struct SetupServices;

// Step 7 and the tray's quit: the "updater" thread runs the update loop on `runtime`, and the
// quit installs a staged update first.
void use_program_updater(SetupServices& services, const rt::Handle& runtime);

}  // namespace vantrel::shell
