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

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/mail/mail_actions.hpp"
#include "vantrel/ipc/mail/conversation.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/scan/rules/rule_state.hpp"
#include "vantrel/shell/host/desktop_services.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/mail/registration.hpp"

namespace vantrel::shell {

// The engine's mark-read job: every listed message marked read (its read time set) in one store
// job with one commit; the number it changed.
rt::awaitable<std::expected<std::uint64_t, mail::DeliveryError>> engine_mark_read(
    mail::EngineHandle engine, std::vector<proto::Id16> ids);

// Sets each participant's organisation address from the session's organisation pins (the first
// address recorded for the user id, or none), under the pins' read lock.
void fill_org_addresses(api::Session& session, ipc::ConversationView& view);

}  // namespace vantrel::shell
