#pragma once
// The recorder: after every store job it compares what the job changed in the mail data with what
// the sync log holds and records an operation for each difference (stamped, signed and merged one
// by one), then prunes the log's old deletions when due and saves it once. Without `full_resync`
// it visits only what the mailbox's change journal names; the journal is taken whether or not the
// recording succeeds.

#include <cstdint>
#include <memory>

#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/sync/sync_context.hpp"

namespace vantrel::mail {

inline constexpr std::string_view kMetaKey = "mail/meta";
inline constexpr std::string_view kReadReceiptsKey = "mail/read_receipts";

// The changes the state calls for, without recording them (the recorder's steps before signing).
sync::SyncResult<SyncChangeList> collect_sync_changes(SyncContext& ctx, store::Store& store,
                                                      const sync::SyncState& state,
                                                      Mailbox& mailbox, const OutboxMap& outbox,
                                                      std::uint64_t now);

// Collects, records every change through sync_apply_local, prunes when due and flushes once.
sync::SyncResult<void> record_sync_changes(SyncContext& ctx, store::Store& store,
                                           sync::SyncState& state, Mailbox& mailbox,
                                           const OutboxMap& outbox, std::uint64_t now);
// The same over a mail state with a sync state and context (NotLoaded otherwise).
sync::SyncResult<void> record_sync_changes(SyncContext& ctx, store::Store& store, MailState& mail,
                                           std::uint64_t now);

// The recorder `MailState::recorder` holds once the context is open.
SyncRecorder make_sync_recorder(std::shared_ptr<SyncContext> ctx);

}  // namespace vantrel::mail
