#pragma once
// The account's mail state: the mailbox, the outbox, the optional sync state and the recorder
// that turns a job's mailbox changes into sync operations. Opened from the store once per session
// and afterwards changed only by store jobs under the mail-state lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vantrel/mail/store/mail_store_error.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/mail/store/mailbox_commit.hpp"
#include "vantrel/mail/store/outbox_map.hpp"
#include "vantrel/proto/device/device.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/sync/sync_state.hpp"

namespace vantrel::mail {

struct SyncContext;  // sync/sync_context.hpp

// Appends to the sync log the operations for what the job changed in the mailbox (reading and
// clearing its journal); run after every job body while a sync state is present. Its failure is
// dropped by the job frame.
using SyncRecorder = std::function<store::StoreResult<void>(
    sync::SyncState&, store::Store&, Mailbox&, const OutboxMap&, std::uint64_t engine_now)>;

struct MailState {
  Mailbox mailbox;
  OutboxMap outbox;
  std::optional<sync::SyncState> sync;
  SyncRecorder recorder;  // empty: nothing is recorded
  // The signer, device map, contact handles and one-shot flags of the recorder; null until sync
  // is opened (sync/sync_context.hpp).
  std::shared_ptr<SyncContext> sync_context;
  // Set when a job stopped in the middle of its body: the state may not match the store, so the
  // next job rebuilds it from the store before it runs.
  bool stale = false;
};

// Under the "last90_days" attachment policy a message keeps its attachments while it is at most
// 90 days (7,776,000 s) old at `now`, or while it is starred, pinned or kept.
bool attachments_kept_by_age(const proto::MailItem& item, std::uint64_t now) noexcept;

// The mail-state item: the owner of "mail_state" row 1, which is created under a new item (with
// the empty meta) when it is missing. The row's payload is not decoded.
MailResult<store::ItemId> load_mail_state(store::Store& store);

// The rows of "mail_state" the mailbox keeps, decoded; an absent row is its default.
struct MailStateRows {
  proto::MailboxMeta meta;
  proto::RetentionRecord retention;
  proto::MailPrivacy privacy;
  proto::HoldPolicyRecord hold;
};
MailResult<MailStateRows> read_mail_state_rows(store::Store& store);

// The mailbox: the mail-state item, its rows and every "mail_item" row (in one scan). A record
// that does not decode, carries more than 100 references or another id than its row is Malformed
// "mail record"; the meta, retention and privacy rows fail as "mailbox meta", "retention" and
// "privacy". The journal starts off, the last sweep none.
MailResult<Mailbox> open_mailbox(store::Store& store);

// The whole mail state: the mailbox, the outbox, and the sync state when `sync_replica` is given
// (its load failure is Store for a store failure, else Malformed "sync").
MailResult<MailState> open_mail_state(store::Store& store,
                                      std::optional<proto::DeviceId> sync_replica = std::nullopt,
                                      SyncRecorder recorder = {});

// The hold values, all in seconds: messages younger than `hold_period_secs` are held (and kept by
// every removal), the retention pass deletes messages older than `mailbox_limit` and trash older
// than `trash_limit`, and `hold_all` holds every message.
struct HoldPolicy {
  std::optional<std::uint64_t> hold_period_secs;
  std::optional<std::uint64_t> mailbox_limit;
  std::optional<std::uint64_t> trash_limit;
  bool hold_all = false;
  friend bool operator==(const HoldPolicy&, const HoldPolicy&) = default;
};

HoldPolicy hold_policy_of(const Mailbox& mailbox) noexcept;

// Whether the message is held at `now_secs` (hold_all, or younger than the hold period; a date
// in the future is age 0).
bool message_held(const Mailbox& mailbox, const proto::MailItem& item,
                  std::uint64_t now_secs) noexcept;

// Replaces the store's held set with the items of every held message that has a ref.
void recompute_held_items(const Mailbox& mailbox, store::Store& store, std::uint64_t now_secs);

// A change of the mailbox made between the two encodings of the retention record.
using MailboxChange = std::function<void(Mailbox&)>;

// The frame of the retention writers: the change, then one commit carrying the retention record
// (and the hold-policy row) only when their bytes changed. When the commit fails the retention
// and hold values are restored; the change's index edits stay pending for the next commit.
MailResult<MailboxCommitResult> commit_retention_change(Mailbox& mailbox, store::Store& store,
                                                        std::uint64_t now_secs,
                                                        const MailboxChange& change);

// Replaces the four hold values, persisting the retention record and the hold-policy row.
MailResult<MailboxCommitResult> commit_hold_policy(Mailbox& mailbox, store::Store& store,
                                                   std::uint64_t now_secs,
                                                   const HoldPolicy& policy);
// Takes the ids out of the index and commits their removal.
MailResult<MailboxCommitResult> commit_removal(Mailbox& mailbox, store::Store& store,
                                               std::uint64_t now_secs, std::span<const Id16> ids);
// Applies a synced mailbox change (given as a callable) and commits it.
MailResult<MailboxCommitResult> commit_synced_mailbox(Mailbox& mailbox, store::Store& store,
                                                      std::uint64_t now_secs,
                                                      const MailboxChange& change);

// `commit_hold_policy`, then the held set recomputed.
MailResult<void> set_hold_policy(Mailbox& mailbox, store::Store& store, const HoldPolicy& policy,
                                 std::uint64_t now_secs);

// Removes the ids but the held ones (silently kept), after recomputing the held set.
MailResult<MailboxCommitResult> remove_messages(Mailbox& mailbox, store::Store& store,
                                                std::span<const Id16> ids, std::uint64_t now_secs);
MailResult<MailboxCommitResult> empty_trash(Mailbox& mailbox, store::Store& store,
                                            std::uint64_t now_secs);
MailResult<MailboxCommitResult> expire_messages(Mailbox& mailbox, store::Store& store,
                                                std::uint64_t now_secs);
// The earliest expiry time of a message; with `after`, the earliest later than it.
std::optional<std::uint64_t> next_expiry(const Mailbox& mailbox,
                                         std::optional<std::uint64_t> after = std::nullopt);

// Drops the attachments of messages older than 90 days under "last90_days", at most once a day;
// the time of the sweep is kept only once its commit succeeded.
MailResult<MailboxCommitResult> attachment_sweep(Mailbox& mailbox, store::Store& store,
                                                 std::uint64_t now_secs);

// Writes the privacy row, takes the settings and runs the attachment sweep at once.
MailResult<MailboxCommitResult> set_mail_privacy(Mailbox& mailbox, store::Store& store,
                                                 bool read_receipts,
                                                 proto::AttachmentPolicy attachments,
                                                 std::uint64_t now_secs);

// One event of a retention pass: kind 3 a removed message, kind 4 its attachments dropped.
struct RetentionEvent {
  std::uint8_t kind = 0;
  Id16 message_id{};
  friend bool operator==(const RetentionEvent&, const RetentionEvent&) = default;
};
struct RetentionPassOutcome {
  std::vector<RetentionEvent> report;
  std::vector<Id16> strip_ids;  // the messages whose attachments the pass drops
};
// The retention pass over the mailbox: it takes the messages it deletes out of the index.
using RetentionPass = std::function<RetentionPassOutcome(Mailbox&, std::uint64_t now_secs)>;

struct RetentionSweepResult {
  std::vector<RetentionEvent> report;
  MailboxCommitResult commit;
};
// Runs the pass at most once per 86,400 s unless forced (none: not run), sets the run times and
// commits with the retention record always written. A failed commit restores the record, so the
// next sweep runs again.
MailResult<std::optional<RetentionSweepResult>> retention_sweep(Mailbox& mailbox,
                                                                store::Store& store,
                                                                std::uint64_t now_secs, bool force,
                                                                const RetentionPass& pass);

// A peer's request to delete one received message. `delete_key` is the authenticated peer's
// address, never a field of the request. The message goes when its key matches (a held one
// stays); otherwise a tombstone waits for it, listed in the sender's ledger, which keeps at most
// 1,000 (the oldest goes with its tombstone).
MailResult<MailboxCommitResult> delete_message_by_key(Mailbox& mailbox, store::Store& store,
                                                      std::string_view delete_key,
                                                      const Id16& message_id,
                                                      std::uint64_t now_secs);

}  // namespace vantrel::mail
