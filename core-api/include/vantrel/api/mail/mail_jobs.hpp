#pragma once
// The mail commands' jobs on a running session's engine: marking read, opening a conversation
// (with the read receipts its messages asked for), applying a mail action or its undo with the
// index's rewrite, locating a message; the readers the commands run over a `MailSource`; and the
// organisation addresses of a conversation's participants.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/api/mail/attachment_scan.hpp"
#include "vantrel/api/mail/attachments.hpp"
#include "vantrel/api/mail/mail_actions.hpp"
#include "vantrel/api/mail/mail_source.hpp"
#include "vantrel/ipc/mail/actions.hpp"
#include "vantrel/ipc/mail/conversation.hpp"
#include "vantrel/ipc/mail/listing.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

// The engine's mark-read job: every listed message marked read (its read time set) in one store
// job with one commit; the number it changed.
rt::awaitable<std::expected<std::uint64_t, mail::DeliveryError>> engine_mark_read(
    mail::EngineHandle engine, std::vector<proto::Id16> ids);

// The engine's time in whole seconds (0 without a clock).
std::uint64_t engine_now_secs(const Session& session);

// The conversation's (or message's) unread messages in order: each received one whose sender
// asked for a read receipt opened on its own (the receipt, signed with the device's key, queued
// for its sender while the account sends read receipts, and the message marked read, in one
// store transaction: a failure leaves it unread with no receipt, for the next opening to try
// again), the others marked read in one job. The number marked read.
rt::awaitable<std::expected<std::uint64_t, proto::ErrorKind>> open_conversation_read(
    Session& session, proto::Id16 target);
rt::awaitable<std::expected<std::uint64_t, proto::ErrorKind>> open_conversation_read(
    mail::EngineHandle engine, proto::Id16 target);

// The target resolved and the action applied in one store job with its commit; the copies of
// what changed come back for the undo log. Then the index job: the refiled messages' documents
// rewritten (nothing when the mailbox refused). An index failure is the reply, the change stays
// committed and announced.
rt::awaitable<std::expected<AppliedAction, proto::ErrorKind>> apply_mail_action(
    Session& session, ipc::Target target, ipc::MailAction action);

// An undo record put back in one store job, then the index job over what it refiled; the
// number of items restored.
rt::awaitable<std::expected<std::uint64_t, proto::ErrorKind>> restore_mail_undo(Session& session,
                                                                                UndoRecord record);

// Where the message `id` lies, in one store job of the session's engine.
rt::awaitable<std::expected<ipc::MailLocation, proto::ErrorKind>> locate_in_session(
    Session& session, std::string id);

// Sets each participant's organisation address from the session's organisation pins (the first
// address recorded for the user id, or none), under the pins' read lock.
void fill_org_addresses(Session& session, ipc::ConversationView& view);

// Marks each received message of the view whose sender the source names as automated (each
// sender asked once); every other message stays unmarked. Blocks: run it on the blocking pool,
// with no mail state held.
void mark_automated_senders(MailSource& source, ipc::ConversationView& view);

// The readers of the mail commands, each over one held mail state.
// A page of a folder, label or view with the delivery counts of sent mail.
std::expected<ipc::FolderListing, proto::ErrorKind> read_folder_listing(
    MailRead& r, std::string_view folder, std::uint32_t offset, std::uint32_t limit,
    const ipc::ListOptions& options);
// The folder pane with its counts.
std::expected<ipc::FoldersView, proto::ErrorKind> read_folders(MailRead& r);
// One conversation ready to show, with the delivery state of its sent messages.
std::expected<ipc::ConversationView, proto::ErrorKind> read_conversation(MailRead& r,
                                                                         std::string_view id);
// The target of link `index` of message `id` (mail_views.hpp's link_lookup).
std::expected<std::string, proto::ErrorKind> read_link(MailRead& r, std::string_view id,
                                                       std::uint32_t index);
// The attachment released for `purpose` (attachments.hpp's attachment_fetch_by_level, without a
// separate confirmation).
std::expected<ReleasedAttachment, proto::ErrorKind> read_released_attachment(
    MailRead& r, std::string_view id, std::uint32_t index, AttachmentPurpose purpose,
    bool acknowledged);
// The safe preview of an attachment (attachment_scan.hpp's attachment_preview_build).
std::expected<ipc::AttachmentPreview, proto::ErrorKind> read_attachment_preview(
    MailRead& r, std::string_view id, std::uint32_t index);

// What the new-mail notifier shows of one message: its place and flags from the mailbox, the
// sender's name and the subject from the stored content when it is on this device (the sender's
// key falls back to the content's sender).
struct MessageFacts {
  std::string sender_key;
  std::string sender_name;
  std::string subject;
  std::uint8_t folder_kind = 0;
  std::uint32_t folder_number = 0;
  bool received = true;
  bool read = false;
};
// None when the mailbox holds no item of that id.
std::optional<MessageFacts> read_message_facts(MailRead& r, const proto::Id16& id);

// The unread messages of the inbox list and every message of the outbox list.
struct TrayListCounts {
  std::uint64_t inbox_unread = 0;
  std::uint64_t outbox_total = 0;
};
TrayListCounts read_tray_counts(MailRead& r);

}  // namespace vantrel::api
