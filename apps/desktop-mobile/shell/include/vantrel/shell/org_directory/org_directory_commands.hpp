#pragma once
// org_directory_view: the published directory as a member sees it ({status, directory}, the
// shown user ids kept for org_directory_request); org_directory_admin: the roster with the
// listed flags and may_edit; org_directory_publish {listing}: the next version published,
// answered as the administrators' view ("org_directory_published" at
// "vantrel::shell::org_directory").

#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

void add_org_directory_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
