#pragma once
// Which peers this device still owes something: store-job bodies for the engine's store-job
// frame. Addresses are ordered by bytes, each once.

#include <set>
#include <string>
#include <vector>

#include "vantrel/mail/delivery/session_jobs.hpp"
#include "vantrel/mail/store/outbox_map.hpp"

namespace vantrel::api {

using PeerSet = std::set<std::string, std::less<>>;

// The outbox's undelivered recipients (waiting or delivering).
void outbox_pending_addresses(const mail::OutboxMap& outbox, PeerSet& out);
// The recipients owed a reach: delivered or read in a message that still serves its other
// devices, with their reach not done.
void outbox_reach_addresses(const mail::OutboxMap& outbox, PeerSet& out);

// Both outbox views, then the targets of the pending receipts, deletes, archive notices,
// introductions and card targets. A pending row that does not decode is left out (its loader
// logs "pending_row_unreadable"); a store failure fails the job.
mail::StoreJobBody<PeerSet> pending_peers_job();
// The undelivered recipients alone; never fails.
mail::StoreJobBody<PeerSet> outbox_peers_job();
// Deletes the pending contact frames whose target is `address` (byte for byte), one
// transaction each; answers their row ids in reading order. Frames without a target stay.
mail::StoreJobBody<std::vector<store::RowId>> drop_contact_frames_job(std::string address);

}  // namespace vantrel::api
