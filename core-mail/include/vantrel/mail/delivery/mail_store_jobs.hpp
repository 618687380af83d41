#pragma once
// The bodies of the engine's store jobs over content records, attachment chunks and the outbox.
// Each runs inside `run_store_job`'s frame, with the mail state and the store held, and answers
// the job's value or the `DeliveryError` the engine maps: a record read or write failure is
// Storage (11), a chunk or receive-state failure AttachmentStore (14), an outbox failure
// MailError (10).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/mail/delivery/delivery_error.hpp"
#include "vantrel/mail/store/chunks.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/mail/store/outbox_edits.hpp"
#include "vantrel/mail/store/outbox_progress.hpp"

namespace vantrel::mail {

template <class T>
using JobResult = std::expected<T, DeliveryError>;

// Replaces a received message's stored record.
JobResult<void> put_inbox_record_job(store::Store& store, const proto::MessageRecord& record);

// Sets the message's content-complete flag to whether every chunk of every attachment is stored
// (judged on the smaller of the attachment and item counts; differing counts are incomplete),
// writing the record only when the flag changes.
JobResult<void> refresh_content_complete_job(MailState& state, store::Store& store,
                                             const Id16& message_id);

JobResult<FetchPlan> plan_fetch_job(MailState& state, store::Store& store,
                                    const FetchPlanInput& input);
JobResult<std::uint64_t> count_incomplete_job(MailState& state, store::Store& store,
                                              bool all_attachments, std::uint64_t now);

// What the sender of a message offers a peer: chunk digest to (attachment item, index).
using ServedChunkMap = std::map<proto::Digest32, std::pair<store::ItemId, std::uint32_t>>;

// A copy of the chunk the digest names; none when the map does not name it (the store is not
// touched), the chunk is absent, its record names another digest or its bytes no longer hash to
// it.
JobResult<std::optional<crypto::SecretBytes>> serve_chunk_job(store::Store& store,
                                                              const ServedChunkMap& served,
                                                              const proto::Digest32& digest);

JobResult<ChunkTracker> open_receive_state_job(store::Store& store, const store::ItemId& item,
                                               const proto::AttachmentRef& attachment);

// The receive states of the given attachments, in order; the first failure ends the job.
JobResult<std::vector<ChunkTracker>> load_attachments_job(
    store::Store& store,
    std::span<const std::pair<proto::AttachmentRef, store::ItemId>> attachments);

// A chunk that arrived on the inbound exchange, checked against every state that still needs
// it. `too_many_mismatches` follows the last state that refused it (its count at 4 or more).
struct AcceptChunkOutcome {
  std::vector<ChunkTracker> states;
  bool too_many_mismatches = false;
  bool still_needed = false;
};
JobResult<AcceptChunkOutcome> accept_chunk_job(store::Store& store,
                                               std::vector<ChunkTracker> states,
                                               const proto::Digest32& digest,
                                               proto::ByteView chunk);

// A chunk the fetch exchange asked for, checked against its one state.
struct CheckChunkOutcome {
  ChunkTracker state;
  ChunkCheck result = ChunkCheck::Stored;
  std::uint32_t mismatches = 0;
};
JobResult<CheckChunkOutcome> check_chunk_job(store::Store& store, ChunkTracker state,
                                             const proto::Digest32& digest, proto::ByteView chunk);

// A device of a recipient received the message (the queue sender).
JobResult<std::optional<proto::RecipientStatus>> device_delivery_job(
    MailState& state, store::Store& store, const Id16& message_id, std::uint32_t index,
    const proto::DeviceId& device, std::uint64_t time);

// The same, and when it made the recipient delivered, the message filed out of the outbox at
// `now_secs` (a filing failure is Storage).
JobResult<std::optional<proto::RecipientStatus>> device_delivery_filing_job(
    MailState& state, store::Store& store, const Id16& message_id, std::uint32_t index,
    const proto::DeviceId& device, std::uint64_t time, std::uint64_t now_secs);

// A device's delivered receipt of a message from `peer`: the delivery recorded with the named
// recipient's reach settled over the peer's confirmed devices (`outbox_record_device_receipt`),
// and the filing when it made the recipient delivered (as `device_delivery_filing_job`). Run as
// one transaction (JobCommit::one_transaction): a crash between the steps leaves none of them.
// The peer's other recipients are not walked: their reaches changed by no receipt of this one.
JobResult<std::optional<proto::RecipientStatus>> receipt_filing_job(
    MailState& state, store::Store& store, const Id16& message_id, std::uint32_t index,
    const proto::DeviceId& device, std::uint64_t at, std::uint64_t now_secs, std::string_view peer,
    std::span<const proto::DeviceId> confirmed);

// Cancels the message's unfinished recipients of one address.
JobResult<std::vector<std::string>> cancel_recipient_job(MailState& state, store::Store& store,
                                                         const Id16& message_id,
                                                         std::string_view address);

// Completes the reaches of a peer's recipients whose reach holds all its confirmed devices.
JobResult<void> peer_reach_complete_job(MailState& state, store::Store& store,
                                        std::string_view peer,
                                        std::span<const proto::DeviceId> confirmed);

// A read receipt, taken only while the account sends and honours read receipts.
JobResult<std::optional<std::pair<std::string, proto::RecipientStatus>>> outbox_mark_read_job(
    MailState& state, store::Store& store, const Id16& message_id, const proto::DeviceId& device,
    std::uint64_t at);

// The sender's outcome or progress for one recipient.
JobResult<bool> outbox_set_state_job(MailState& state, store::Store& store, const Id16& message_id,
                                     std::uint32_t index, const proto::RecipientStatus& status);

// What the sender needs before it sends one message: the envelope, a handle to the attachment
// lists and the chunk total (0 reported as 1).
struct OutboxEnvelopeValue {
  proto::OutboxEnvelope envelope;
  std::shared_ptr<const OutboxAttachmentList> attachments;
  std::uint64_t total_chunks = 0;
};
JobResult<OutboxEnvelopeValue> outbox_envelope_job(MailState& state, store::Store& store,
                                                   const Id16& message_id);

// Whether the device is in the reach of that recipient of a message that still holds its content.
bool device_reached_job(const MailState& state, const Id16& message_id, std::uint32_t index,
                        const proto::DeviceId& device);

std::vector<FanoutItem> peer_fanout_job(const MailState& state, std::string_view peer);

void outbox_forget_job(MailState& state, std::span<const Id16> message_ids);

// A copy of the sync state's clock map; none without a sync state.
std::optional<sync::VersionVector> sync_clock_snapshot_job(const MailState& state);

}  // namespace vantrel::mail
