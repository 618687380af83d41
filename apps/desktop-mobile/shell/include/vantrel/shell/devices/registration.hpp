#pragma once
// What the program needs to register the devices area: a declaration only, so that the one unit
// that puts every area together does not compile the account's interface for it.

namespace vantrel::shell {

class CommandRegistry;

// devices_list, devices_remove, devices_add, devices_scan, devices_hub, devices_sync_status and
// devices_hub_login_answer. They read `api::SessionSlot`; the hub commands also the application
// and its `PrefsStore`.
void add_device_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
