#pragma once
// What the program needs to register the background mode and the notifications: declarations
// only, so that the one unit that puts every area together does not compile each area's
// interface.

namespace vantrel::shell {

class CommandRegistry;

// vantrel_mode and set_vantrel_mode.
void add_vantrel_commands(CommandRegistry& registry);
// set_notify_settings (replace, then the save through `Vantrel::save_notify_settings` when the
// settings area registered one), notify_settings, notification_pending_open.
void add_notification_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
