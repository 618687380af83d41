#pragma once
// The mail screens' reading and locating commands. Reading (`mail_list`, `mail_list_with`,
// `mail_folders`, `mail_conversation`) runs as one mail job on the blocking pool over the `Mail`
// state's current source: the running session's mailbox, else the empty store. Locating
// (`mail_locate`) needs the running session (else not_initialized) and runs as a store job of its
// engine. Argument failures answer the glue's plain text; every other failure a CommandError of
// one kind.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "vantrel/ipc/mail/conversation.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/mail/mail_source.hpp"

namespace vantrel::shell {

void add_mail_commands(CommandRegistry& registry);

// Sets each participant's organisation address from the session's organisation pins (the first
// address recorded for the user id, or none), under the pins' read lock.
void fill_org_addresses(api::Session& session, ipc::ConversationView& view);

}  // namespace vantrel::shell
