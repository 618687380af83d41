#pragma once
// The store jobs of the folder and label trees: create (by path), rename, move, delete and the
// folder's automatic label. Each runs in the store-job frame: the identifier texts are resolved
// against the locked mailbox, the mailbox's tree operation runs, and one commit writes what it
// changed (with the retention record only when its bytes changed). A refusal is a value of the
// job's outcome, never a job failure: the frame still commits (nothing) and records sync, and the
// job's `changed` flag is false when nothing changed. The commands call `signal_change` and
// broadcast the local change when the flag is set, and hand the change set to `engine_apply`.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/session/session_access.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/ipc/mail/actions.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/mail/mailbox/trees.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/delivery/receipt.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

// A tree operation's refusal, in its one-byte form.
enum class MailboxOutcome : std::uint8_t {
  NotFound = 0,
  InvalidName = 1,
  InvalidSetting = 2,
  StorageFailed = 3,
};
proto::ErrorKind mailbox_outcome_kind(MailboxOutcome outcome) noexcept;
// The text the interface shows for it.
std::string_view mailbox_outcome_message(MailboxOutcome outcome) noexcept;
// A mailbox operation's error kind as an outcome (a kind outside the four is storage_failed).
MailboxOutcome mailbox_outcome_of(proto::ErrorKind kind) noexcept;

inline constexpr std::size_t kPathPartsMax = 16;

// Creating by path: `name` split at every "/" into 1 to 16 parts, each trimmed and non-empty
// (invalid_name otherwise). From `parent` (none: the top level) each part but the last reuses
// the existing child of that name compared in full Unicode lower case, or is created; the last
// is always created, so an existing one is invalid_name. Every part is checked (name, sibling
// and the 1,000 nodes limit) before any is created, so a refused path creates nothing. Labels:
// only the last part takes `colour`. Folders: the parent must be a custom folder (a system
// folder is invalid_setting). The parent text is resolved here: one that names nothing is
// not_found. Answers the last created node.
mail::TreeResult<std::uint32_t> create_label_path(mail::Mailbox& mailbox, std::string_view name,
                                                  std::optional<std::string> colour,
                                                  const std::optional<std::string>& parent,
                                                  const sync::SyncState* synced = nullptr);
mail::TreeResult<proto::FolderRef> create_folder_path(mail::Mailbox& mailbox, std::string_view name,
                                                      const std::optional<std::string>& parent,
                                                      const sync::SyncState* synced = nullptr);

// What a tree job answers: the operation's value or its refusal, the commit's change set, and
// whether the operation changed any message (a folder's deletion moving its messages).
template <class T>
struct TreeJobValue {
  std::expected<T, MailboxOutcome> outcome;
  mail::MailboxCommitResult changes;
  bool items_changed = false;
};
template <class T>
using TreeJobResult = mail::StoreJobResult<TreeJobValue<T>>;

// A tree job on `engine` as the folder and label commands run it: the job (its frame wakes the
// engine and broadcasts the change when stored state changed; changed messages are announced
// the same way), then, whenever the job completed, also after a refusal, the index job over the
// messages it removed. Moved messages keep their search documents: a search takes every
// message's folder from the mailbox. The answer is the operation's value, or the kind of its
// refusal, of the job's failure (a job that panicked is internal), or of the index job's
// failure, the tree change staying committed. Made for std::string (the creations) and void.
template <class T>
rt::awaitable<std::expected<T, proto::ErrorKind>> run_tree_command(
    mail::EngineHandle engine, rt::awaitable<TreeJobResult<T>> job);
// `job` (one of the tree jobs below) over the session engine's job context and `args`, run so.
template <class T, class Job, class... Args>
rt::awaitable<std::expected<T, proto::ErrorKind>> run_tree_command(const Session& session, Job job,
                                                                   Args... args) {
  mail::EngineHandle engine = session_engine(session);
  auto made = job(mail::engine_job_context(engine), std::move(args)...);
  co_return co_await run_tree_command<T>(std::move(engine), std::move(made));
}

// The reply texts of the two creates: "label:" + id and "folder:" + id.
rt::awaitable<TreeJobResult<std::string>> label_create_job(mail::StoreJobContext ctx,
                                                           std::string name,
                                                           std::optional<std::string> colour,
                                                           std::optional<std::string> parent);
// The top-level folder named `name` ignoring ASCII case, made when there is none ("folder:N").
rt::awaitable<TreeJobResult<std::string>> import_folder_job(mail::StoreJobContext ctx,
                                                            std::string name);
rt::awaitable<TreeJobResult<std::string>> folder_create_job(mail::StoreJobContext ctx,
                                                            std::string name,
                                                            std::optional<std::string> parent);
// A rename without a colour removes the label's colour.
rt::awaitable<TreeJobResult<void>> label_rename_job(mail::StoreJobContext ctx, std::string label,
                                                    std::string name,
                                                    std::optional<std::string> colour);
rt::awaitable<TreeJobResult<void>> folder_rename_job(mail::StoreJobContext ctx, std::string folder,
                                                     std::string name);
// No parent: the top level.
rt::awaitable<TreeJobResult<void>> label_move_job(mail::StoreJobContext ctx, std::string label,
                                                  std::optional<std::string> parent);
rt::awaitable<TreeJobResult<void>> folder_move_job(mail::StoreJobContext ctx, std::string folder,
                                                   std::optional<std::string> parent);
rt::awaitable<TreeJobResult<void>> label_delete_job(mail::StoreJobContext ctx, std::string label);
// No mode: archive_all (the folder and its subfolders go, their messages to archive).
rt::awaitable<TreeJobResult<void>> folder_delete_job(mail::StoreJobContext ctx, std::string folder,
                                                     std::optional<mail::FolderDeleteMode> mode);
// No label: the automatic label is cleared.
rt::awaitable<TreeJobResult<void>> folder_auto_tag_job(mail::StoreJobContext ctx,
                                                       std::string folder,
                                                       std::optional<std::string> label);

// Emptying the trash, in two jobs. The count of the items in the trash (nothing encoded, nothing
// committed); then the delete step, which refreshes the store's held set and removes every item
// of the trash that is not held (kept for retention: those stay in the trash), answering the
// number of items that left the trash and the commit's change set for `engine_apply`.
rt::awaitable<mail::StoreJobResult<std::uint64_t>> trash_count_job(mail::StoreJobContext ctx);
struct TrashDeleted {
  std::uint64_t deleted = 0;
  mail::MailboxCommitResult changes;
};
rt::awaitable<mail::StoreJobResult<TrashDeleted>> trash_delete_job(mail::StoreJobContext ctx);
// {deleted, held}: held is the count less the deleted, never below 0; both saturate at the
// largest u32.
ipc::DeleteForeverResult delete_forever_result(std::uint64_t trash_count, std::uint64_t deleted);

// The outbox and deletion operations of the mail commands on a running session's engine.
// Retry: `id` (32 hex digits, else not_found) and `recipient` (a user address in any accepted
// spelling, else invalid_user_id, compared in its canonical form); a message, recipient or state
// the retry does not apply to is storage_failed and changes nothing.
rt::awaitable<std::expected<void, proto::ErrorKind>> outbox_retry(const Session& session,
                                                                  std::string id,
                                                                  std::string recipient);
// Remote delete: only a message this account sent (else not_found); the number of recipients
// that were sent a request, those still pending cancelled. Logs "remote_delete_requested".
rt::awaitable<std::expected<std::uint32_t, proto::ErrorKind>> remote_delete(const Session& session,
                                                                            std::string id);
// Cancel: every recipient of message `id` whose delivery is not final, or only `recipient` (any
// accepted spelling, else invalid_user_id): the number cancelled, 0 when that recipient's delivery
// is already final; an unknown message or a text that is none of its recipients is
// storage_failed. One status event per cancelled recipient, then one change signal.
rt::awaitable<std::expected<std::uint32_t, proto::ErrorKind>> outbox_cancel(
    const Session& session, std::string id, std::optional<std::string> recipient);
// Delete forever: the target's messages (resolved as for the Trash action) removed but the held
// ones, then the deletions applied as for the trash.
rt::awaitable<std::expected<ipc::DeleteForeverResult, proto::ErrorKind>> delete_forever(
    const Session& session, ipc::Target target);
// The trash emptied of what is not held; then the deletions applied (outbox map, sync, index and
// one deleted event per message).
rt::awaitable<std::expected<ipc::DeleteForeverResult, proto::ErrorKind>> empty_trash(
    const Session& session);

// Withdrawing a sent message from its recipients' devices. For each recipient of the outbox copy,
// in list order: one whose copy was delivered or read, to the device its reach lists as the one
// that took it, gets a delete request signed with the device's identity key and stamped now; the
// others get none. The requests are queued for their recipients, and the recipients whose
// delivery is not final are cancelled, in one store transaction: a failure at any step (an
// unknown message, a recipient without its reach entry or with an address over 47 bytes, the
// signing, a write) queues nothing and changes nothing, in the store and in the outbox map.
// Answers the queued requests in recipient order.
struct QueuedDelete {
  std::string recipient;
  proto::DeleteRequest request;
};
// `cancelled`, when given, receives the addresses of the recipients it cancelled, in order.
rt::awaitable<mail::StoreJobResult<std::vector<QueuedDelete>>> remote_delete_job(
    mail::StoreJobContext ctx, proto::Id16 message_id,
    std::shared_ptr<const crypto::DeviceKeySet> keys,
    std::shared_ptr<std::vector<std::string>> cancelled = nullptr);
// The job on the engine with its keys, then a cancelled status event for each recipient it
// cancelled, the change signal and a sender for each recipient that was sent a request; the
// number of requests queued. The outbox's not-found is not_found.
rt::awaitable<std::expected<std::uint32_t, proto::ErrorKind>> remote_delete_message(
    mail::EngineHandle engine, proto::Id16 message_id);

// Sending a message to an expired recipient again (`outbox_retry_recipient`): the message then
// expires `period` seconds from now. An unknown message, an address that is none of its
// recipients (exact bytes) or a recipient that is not expired is the store's not-found error and
// changes nothing.
rt::awaitable<mail::StoreJobResult<void>> outbox_retry_job(mail::StoreJobContext ctx,
                                                           proto::Id16 message_id,
                                                           std::string recipient,
                                                           std::uint64_t period);
// The job on the engine with its expiry window, then the recipient's status event (waiting), the
// change signal and a sender for the recipient. The outbox's not-found is not_found.
rt::awaitable<std::expected<void, proto::ErrorKind>> retry_outbox_recipient(
    mail::EngineHandle engine, proto::Id16 message_id, std::string recipient);

// Cancelling on the engine: every recipient whose delivery is not final, or only the one of the
// canonical address `recipient`, in one transaction; then a cancelled status event for each and
// the change signal; the number cancelled. The outbox's not-found is not_found.
//
// A retry and a cancel (also the cancels of a remote delete) are recorded in the sync log as well,
// so the account's other devices, which may hold the message in their outboxes, retry or stop
// their own deliveries to the recipient when they next sync.
rt::awaitable<std::expected<std::uint32_t, proto::ErrorKind>> cancel_outbox_recipients(
    mail::EngineHandle engine, proto::Id16 message_id, std::optional<std::string> recipient);

}  // namespace vantrel::api
