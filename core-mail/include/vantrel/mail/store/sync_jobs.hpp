#pragma once
// Store jobs of the delivery engine's exchanges that read or change the mail state in memory:
// the mailbox index, the outbox and the sync state. Each runs in the store-job frame, so the
// mailbox changes earlier work left unrecorded are recorded after it like after any job.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/proto/mail/mail_item.hpp"
#include "vantrel/sync/sync_records.hpp"
#include "vantrel/sync/sync_state.hpp"

namespace vantrel::mail {

// The folder of the message's item; none when the index has no such item.
rt::awaitable<StoreJobResult<std::optional<proto::FolderRef>>> message_folder_job(
    StoreJobContext ctx, Id16 message_id);
// For a sent message the text handed in; for a received one its delete key (the sender's
// address); otherwise none.
rt::awaitable<StoreJobResult<std::optional<std::string>>> fetch_key_job(StoreJobContext ctx,
                                                                        Id16 message_id,
                                                                        std::string text);
// The sync log's operations the peer's clock map does not cover, by stamp; empty without a
// sync state.
rt::awaitable<StoreJobResult<std::vector<sync::SyncOpRef>>> missing_ops_job(
    StoreJobContext ctx, sync::VersionVector peer);
// The own clock summary, at most 256 devices; without a sync state: SyncCodec(NotLoaded).
rt::awaitable<StoreJobResult<sync::VectorList>> clock_summary_job(StoreJobContext ctx);
// Merges a peer's clock map into the sync state's; nothing without a sync state.
rt::awaitable<StoreJobResult<void>> merge_peer_clock_job(StoreJobContext ctx,
                                                         sync::VersionVector peer);
// The address of every waiting or delivering outbox recipient, once each.
rt::awaitable<StoreJobResult<std::set<std::string>>> pending_recipients_job(StoreJobContext ctx);
// Whether the message's recipient at `index` is waiting or delivering (false when the message is
// not queued or the index is past its recipients).
rt::awaitable<StoreJobResult<bool>> recipient_pending_job(StoreJobContext ctx, Id16 message_id,
                                                          std::uint32_t index);

// The same questions on a state the caller holds.
bool recipient_pending(const proto::OutboxRecipient& recipient) noexcept;
// The recipient at `index` of a queued message, as `recipient_pending_job` asks it.
bool outbox_recipient_pending(const OutboxMap& outbox, const Id16& message_id, std::uint32_t index);
std::set<std::string> pending_recipients(const OutboxMap& outbox);

}  // namespace vantrel::mail
