#pragma once
// The archive section's commands: `archive_notices` (the archive notices of correspondents'
// organisations) and `archive_status` (whether the own mail is covered and confirmed), each one
// read of the running session (core-api's `mail/archive_views.hpp`), answering a `UiError`.
// Without a running session each answers not_initialized.

#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

void add_archive_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
