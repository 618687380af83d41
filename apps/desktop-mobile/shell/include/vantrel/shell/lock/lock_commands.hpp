#pragma once
// The app lock of the unlocked account: its view, a new PIN or password with its delay, and the
// delay alone. Both changes set the running session's delay once the store write succeeded.

#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

// lock_view, lock_change, lock_set_auto_lock. They read `api::SessionSlot`.
void add_lock_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
