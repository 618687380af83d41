#pragma once
// What the program needs to register the settings area: declarations only, so that the one unit
// that puts every area together does not compile each area's interface.

namespace vantrel::shell {

class CommandRegistry;

// theme_check, theme_parse, theme_to_file (no state); settings_appearance,
// settings_set_appearance, settings_discovery, settings_set_discovery, settings_privacy,
// settings_set_privacy, settings_account, settings_sections and the saved-search lists
// (search_save, search_saved, search_pin, search_pinned, search_delete_saved), which read
// `SettingsState`.
void add_settings_commands(CommandRegistry& registry);
// backup_status, backup_configure, backup_disable, backup_run_now, the eight retention_*
// commands and settings_storage over `SettingsState`.
void add_backup_commands(CommandRegistry& registry);
// profile_get, profile_set_name, profile_set_avatar (the picture as the raw body),
// profile_clear_avatar, profile_set_signatures. They read `Slot`.
void add_profile_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
