#pragma once
// Telling the presence service whom this device wants to reach: the change watcher publishes,
// one second after each burst of store changes, the contacts for which outbound work waits and
// the account's other devices that still lack some of this device's sync operations; the
// presence announcer announces this device's reach once the endpoint is ready, when it differs
// from the one presence was started with.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/mail_store_jobs.hpp"
#include "vantrel/mail/store/contact_book.hpp"

namespace vantrel::mail {

// The distinct address texts of the peers for which outbound work waits: the recipients of the
// active outbox entries (waiting or being delivered), then the peers of the pending receipts,
// deletes, archive notices, introductions and card targets. A failed read fails the job.
JobResult<std::vector<std::string>> pending_outbound_peers(const MailState& state,
                                                           store::Store& store);

// Of `ids`, in order, those with no own-seen entry or whose recorded stamps miss an operation of
// the sync log; empty without a sync state or with an empty log.
std::vector<proto::DeviceId> own_devices_lagging(const MailState& state,
                                                 const std::vector<proto::DeviceId>& ids,
                                                 const OwnSeenMap& seen);

// The autosync hub (another own device) and whether to check it: while it was seen within the
// last 120 s, the other devices are left to it.
void set_autosync_hub(DeliveryEngine& engine, std::optional<proto::DeviceId> hub, bool check);
bool hub_reachable(DeliveryEngine& engine);

// The account's other devices that lack something of this device's sync log; empty on failure.
rt::awaitable<std::vector<proto::DeviceId>> own_devices_job(EngineHandle engine);
rt::awaitable<std::vector<proto::DeviceId>> own_devices_to_wake(EngineHandle engine);

// One publication: the wanted contacts (not on hold; by user digest) and the own-devices notice.
// Without presence nothing is sent.
rt::awaitable<void> publish_wanted_peers(EngineHandle engine);
rt::awaitable<void> change_watch_task(EngineHandle engine);

// Announces this device's reach when it differs from `start` (order, relay and hint count).
rt::awaitable<void> announce_if_changed(EngineHandle engine, PeerReach start);
// Once the endpoint is ready (a home relay connected): `announce_if_changed`. Never announces
// while the endpoint never gets ready.
rt::awaitable<void> presence_announce_task(EngineHandle engine, PeerReach start);

}  // namespace vantrel::mail
