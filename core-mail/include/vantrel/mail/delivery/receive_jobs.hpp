#pragma once
// The delivery engine's store jobs of the receive path and the archive copies: bodies for
// `run_store_job`. A store failure is Storage (11).

#include <optional>

#include "vantrel/mail/delivery/session_jobs.hpp"
#include "vantrel/mail/store/archive_copies.hpp"
#include "vantrel/mail/store/receive.hpp"

namespace vantrel::mail {

// What the engine hands the arriving-message job; the job computes the content id and points
// the inputs at the keys, the gate and the archive settings it owns.
struct ArrivingMessage {
  ReceiveInputs inputs;
  OwnDeviceKeys own;
  std::optional<ArrivalGate> gate;
  std::optional<ArchiveSettings> archive;
};

struct ArrivalResult {
  ReceiveOutcome outcome;
  std::optional<proto::MessageRecord> record;
  std::optional<QueuedArchiveCopy> archive_copy;
};

// The receive transaction; a new message goes into the mailbox, content for an entry without it
// is stored (NotStored when that stores nothing).
StoreJobBody<ArrivalResult> store_arriving_message_job(ArrivingMessage message);

// A received message whose content is complete: its archive copy queued (with the settings) and
// its record written back. A copy queued stays queued when the record cannot be written.
StoreJobBody<std::optional<QueuedArchiveCopy>> archive_received_message_job(
    std::optional<ArchiveSettings> settings, ArchiveSigner signer, proto::MessageRecord record,
    std::uint64_t queued_at);
StoreJobBody<std::optional<LoadedArchiveCopy>> load_archive_copy_job(proto::Id16 copy_id);
StoreJobBody<std::monostate> confirm_archive_copy_job(proto::Id16 copy_id, std::uint64_t now_secs);

}  // namespace vantrel::mail
