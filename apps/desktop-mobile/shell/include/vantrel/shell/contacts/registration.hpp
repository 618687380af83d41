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
// The personal contact code's commands: `personal_code` (the view), `personal_code_reset` (the
// generation raised, so the old link stops working), `personal_code_export` (a document's bytes,
// PNG and PDF as standard base64 text) and `personal_code_save` (the document written where the
// user chooses in the save dialog, through a flushed temporary file renamed over it).
void add_personal_code_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
