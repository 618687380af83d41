#pragma once
// What the program needs to register the contacts area: declarations only, so that the one unit
// that puts every area together does not compile each area's interface.

#include <memory>

namespace vantrel::shell {

class CommandRegistry;
class ContactsHandle;
struct Mail;

// The `ContactsHandle` state: the running session's contacts, reached through `mail`'s cell.
std::shared_ptr<ContactsHandle> contacts_state_new(std::shared_ptr<Mail> mail);
// Also installs the app session's engine-events starter (the request status task).
void add_contacts_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
