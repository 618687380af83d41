#pragma once
// The delivery engine's store jobs of the receive path and the archive copies: bodies for
// `run_store_job`. A store failure is Storage (11).

#include <optional>

#include <set>
#include <string>
#include <vector>

#include "vantrel/mail/delivery/session_jobs.hpp"
#include "vantrel/mail/store/archive_copies.hpp"
#include "vantrel/mail/store/chunks.hpp"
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

// Content fetched for a message the mailbox holds, with what the fetch expects of it.
struct FetchedContent {
  DeliveredMessage delivered;
  PeerDeviceKeys peer;  // the device that sealed it (and served it)
  // The device that wrote the message, when another than `peer` (an own device serving a
  // message it received or sent): the record names it as the sender device.
  std::optional<proto::DeviceId> author_device;
  OwnDeviceKeys own;
  std::string own_address;
  std::string expected_sender;
  std::optional<std::string> second_expected;  // when the fetch asks for it
  std::vector<std::string> accepted;           // the two address lists the job carries, together
  bool accept = false;
  proto::Digest32 expected_digest{};
};
// In order, the first failure deciding: opened (a store failure Storage, content that does not
// open CryptoFault with the refusal code); the sender as expected, accepted, with a sound
// attachment list and the expected digest (else variant 4); the message in the mailbox (else
// MailError NotAvailable); a sender of at most 47 bytes (else Storage Malformed "sender"); the
// content stored and the message loaded with its attachments.
StoreJobBody<proto::MessageRecord> store_fetched_content_job(FetchedContent fetched);

// A sent message handed over to another own device.
struct HandedOverMessage {
  proto::MessageRecord record;
  std::vector<ChunkTracker> attachments;
  std::vector<proto::MailParty> bcc;
  std::set<store::ItemId> attachment_items;
};
// None when the message is not a sent one with its record, its attachments and items differ in
// number, or an attachment's name holds a NUL byte; a record that cannot be loaded is Storage, an
// attachment that cannot be loaded AttachmentStore.
StoreJobBody<std::optional<HandedOverMessage>> handover_sent_message_job(proto::Id16 message_id);

// A received message whose content is complete: its archive copy queued (with the settings) and
// its record written back. A copy queued stays queued when the record cannot be written.
StoreJobBody<std::optional<QueuedArchiveCopy>> archive_received_message_job(
    std::optional<ArchiveSettings> settings, ArchiveSigner signer, proto::MessageRecord record,
    std::uint64_t queued_at);
// Several copies per store job (load_archive_copies, confirm_archive_copies).
StoreJobBody<std::vector<std::optional<LoadedArchiveCopy>>> load_archive_copies_job(
    std::vector<proto::Id16> copy_ids, std::uint64_t byte_budget);
// One blob of a copy read blob by blob (load_archive_blob).
StoreJobBody<crypto::SecretBytes> load_archive_blob_job(ArchiveCopy copy, std::size_t index);
StoreJobBody<std::monostate> confirm_archive_copies_job(std::vector<proto::Id16> copy_ids,
                                                        std::uint64_t now_secs);

}  // namespace vantrel::mail
