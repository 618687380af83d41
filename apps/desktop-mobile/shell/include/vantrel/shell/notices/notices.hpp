#pragma once
// The notices the user has seen, kept per account in the notices section of its settings:
// notices_mark, notices_seen and notices_reset.

#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

void add_notices_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
