#pragma once
// What the program needs to register the onboarding, join and restore areas: declarations only,
// so that the one unit that puts every area together does not compile the account's install,
// join and restore interfaces.

#include <memory>

namespace vantrel::shell {

class CommandRegistry;
struct Joining;
struct Restoring;

// The `Joining` and `Restoring` states, each with nothing pending.
std::shared_ptr<Joining> joining_state_new();
std::shared_ptr<Restoring> restoring_state_new();

// onboarding_status, onboarding_check_handle, onboarding_begin, onboarding_phrase,
// onboarding_confirm, onboarding_cancel, onboarding_finish. They read `Onboarding` and
// `api::SessionSlot` from the states.
void add_onboarding_commands(CommandRegistry& registry);
// onboarding_join_begin, onboarding_join_wait, onboarding_join_cancel. They read `Onboarding`,
// `Joining` and `api::SessionSlot`.
void add_join_commands(CommandRegistry& registry);
// onboarding_restore_begin, onboarding_restore_cancel, onboarding_restore_choose_backup (the
// backup file picked in the file dialog of `Mail`), onboarding_restore_finish. They read
// `Restoring`, `Onboarding`, `Mail` and `api::SessionSlot`.
void add_restore_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
