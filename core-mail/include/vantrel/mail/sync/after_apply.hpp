#pragma once
// What the engine does after one received batch was applied to the mailbox: the removed items
// handed to its removal step, the delivery statuses, contact and account notices broadcast, the
// sent copies of other own devices filed and their recipients' senders woken, the hub and reach
// notices, and the reach progress settled per address. `install_sync_apply` makes the engine's
// own-device sync apply every batch this way.

#include <expected>

#include "vantrel/mail/delivery/device_sync.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/sync/apply.hpp"

namespace vantrel::mail {

// The steps in order, each reading the outcome: (1) `engine_apply` of the removed ids, kind 4;
// (2) one `Status` per changed recipient status, then a change signal; (3) `peer_status_update`
// when contacts changed; (4) `AppDataChanged`; (5) `AccountDeleted` with its value; (6) each sent
// copy without attachments whose recipients are all contacts filed with
// `adopt_synced_message_job`, then a sender for each peer with outbound work that has a live
// connection or a known reach; (7) `HubChanged`; (8) `settle_peer_deliveries` per reach address,
// ascending, then a change signal; (9) `ReachForUnknownMessage`. A failing step is dropped and
// the next one runs.
rt::awaitable<void> after_apply(EngineHandle engine, proto::DeviceId from,
                                SyncApplyOutcome outcome);

// One batch: `apply_synced_ops_job` with the batch's signature checks, then `after_apply`; the
// counts come from the outcome.
rt::awaitable<std::expected<BatchCounts, DeliveryError>> apply_received_batch(EngineHandle engine,
                                                                              ReceivedBatch batch);

// Sets the own-sync hooks' `applied` to `apply_received_batch`, keeping the fetch-pass request.
rt::awaitable<void> install_sync_apply(EngineHandle engine);
void install_sync_apply_blocking(const EngineHandle& engine);

}  // namespace vantrel::mail
