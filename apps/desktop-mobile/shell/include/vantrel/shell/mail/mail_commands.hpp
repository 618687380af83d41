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
#include <string_view>
#include <vector>

#include "vantrel/api/app/app_session.hpp"
#include "vantrel/api/mail/mail_actions.hpp"
#include "vantrel/api/mail/mail_jobs.hpp"
#include "vantrel/ipc/mail/conversation.hpp"
#include "vantrel/scan/rules/rule_state.hpp"
#include "vantrel/shell/host/desktop_services.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/mail/registration.hpp"

namespace vantrel::shell {

// The engine's mark-read job and the conversation's organisation addresses (mail_jobs.hpp).
using api::engine_mark_read;
using api::fill_org_addresses;

// The folder and label commands (`mail_folder_*`, `mail_label_*`), each one tree job of the
// running session's engine and the index job (creations answer the new node's key, the others
// null); `mail_outbox_retry`, `mail_remote_delete` and `mail_empty_trash` over their session
// operations. Without a running session each answers not_initialized. `add_mail_commands`
// registers them.
void add_mail_change_commands(CommandRegistry& registry);

// The filter screen's commands (`mail_filters`, `mail_set_filters`, `mail_run_filters`) and the
// spam reports (`mail_report_spam`, `mail_not_spam`), each one operation of the running session;
// not_initialized without one. `add_mail_commands` registers them.
void add_mail_filter_commands(CommandRegistry& registry);

// The exports answered as bytes (`mail_export_eml`, `mail_export_mbox`, `mail_export_pdf`, each
// logging "mail_exported" {kind}) and `mail_import`, the upload of one .eml or .mbox file as the
// raw body with its kind in the "x-mail-import" header (invalid_import for a bad header, a body
// over 256 MiB, more than 1,000,000 messages or an .eml that does not parse; the header and body
// are checked before the session is reached). `add_mail_commands` registers them.
void add_mail_transfer_commands(CommandRegistry& registry);

// Replies and forwards made as drafts (`mail_reply`), follow-up reminders (`mail_follow_up_set`,
// `mail_follow_up_clear`, `mail_follow_ups`), answers to received invitations
// (`mail_invite_respond`, `mail_invite_answers`) and meeting invitations attached to drafts
// (`compose_attach_invite`), each one operation of the running session; not_initialized without
// one. `add_mail_commands` registers them.
void add_mail_extra_commands(CommandRegistry& registry);

// The contact screens' nickname and notes (`contacts_set_note` {userId, nickname, notes}: not_found
// for a user id that is no contact's, invalid_settings for a text its rules refuse) and
// `contacts_extras` (every contact with its texts and picture), over the running session's
// synced contact notes record. `add_mail_commands` registers them.
void add_contact_note_commands(CommandRegistry& registry);

// The file name a saved export proposes: the part of `name` after its last '/' or '\', trimmed;
// `stem` instead when that is empty, "." or ".." or holds a ':'; then ".extension" unless the
// name already ends with it (ASCII letters compared in any case, the name's own case kept).
std::string export_file_name(std::string_view name, std::string_view extension,
                             std::string_view stem);

// The safety screen's commands (`safety_settings`, `safety_set_settings`,
// `contacts_receive_limit`, `contacts_set_receive_limit`, `mail_send_limit`) over the running
// app session; not_initialized without one. `add_mail_commands` registers them.
void add_safety_commands(CommandRegistry& registry);

}  // namespace vantrel::shell
