#pragma once
// A queued message's envelope for its send, in two halves: found under the engine's locks
// (`locate_outbox_envelope_job`: the envelope read from its row, or its file and key; its
// attachment lists and chunk total), then, for a file, read, opened and decoded with no store and
// no lock (`read_outbox_envelope_job`).
// `outbox_envelope_job` is the two in a row.

#include <cstdint>
#include <memory>
#include <optional>

#include "vantrel/mail/delivery/mail_store_jobs.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/mail/store/outbox_envelope.hpp"

namespace vantrel::mail {

struct LocatedOutboxEnvelope {
  LocatedEnvelope envelope;
  std::shared_ptr<const OutboxAttachmentList> attachments;
  std::uint64_t total_chunks = 1;  // 0 reported as 1
};

JobResult<LocatedOutboxEnvelope> locate_outbox_envelope_job(const MailState& state,
                                                            store::Store& store,
                                                            const Id16& message_id);
JobResult<OutboxEnvelopeValue> read_outbox_envelope_job(LocatedOutboxEnvelope&& located);

// The commit that queued a message, read under the engine's locks: what goes out for a message is
// its own rows, so its send waits for that commit (`wait_queued_durable`, with no lock held), not
// for the newest commit of the store.
struct QueuedCommit {
  std::shared_ptr<store::GroupCommit> group;
  std::uint64_t commit = 0;
};
QueuedCommit queued_commit_job(const MailState& state, const store::Store& store,
                               const Id16& message_id);
// The sync's error when the commit could not be made durable (what may not be durable is not
// sent), else none once it is.
std::optional<DeliveryError> wait_queued_durable(const QueuedCommit& queued);

// Whether a recipient of a queued message is still pending and, when it is, the message's
// envelope (or the error of reading it), on the calling blocking thread: the send pass's read of
// the message it sends next. The envelope is answered once the commit that queued it is durable.
using PendingEnvelope = std::optional<JobResult<OutboxEnvelopeValue>>;
StoreJobResult<PendingEnvelope> pending_envelope_blocking(StoreJobContext ctx,
                                                          const Id16& message_id,
                                                          std::uint32_t index);

}  // namespace vantrel::mail
