#pragma once
// business_publish_rotation: the rotation in force published to every device of the
// organisation's members and administrators, the policy again, and the rotation applied on this
// device; answers {epoch, devices, skipped} and logs "org_rotation_published".

#include "vantrel/shell/ipc/dispatcher.hpp"

namespace vantrel::shell {

void add_rotation_publish_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
