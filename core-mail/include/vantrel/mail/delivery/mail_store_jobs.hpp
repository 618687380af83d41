#pragma once
// The bodies of the engine's store jobs over content records and attachment chunks. Each runs
// inside `run_store_job`'s frame, with the mail state and the store held, and answers the job's
// value or the `DeliveryError` the engine maps: a record read or write failure is Storage (11),
// a chunk or receive-state failure AttachmentStore (14).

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
// touched), the chunk is absent or its record names another digest.
JobResult<std::optional<crypto::SecretBytes>> serve_chunk_job(store::Store& store,
                                                              const ServedChunkMap& served,
                                                              const proto::Digest32& digest);

JobResult<ChunkTracker> open_receive_state_job(store::Store& store, const store::ItemId& item,
                                               const proto::AttachmentRef& attachment);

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

}  // namespace vantrel::mail
