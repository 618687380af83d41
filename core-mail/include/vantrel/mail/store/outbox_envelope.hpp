#pragma once
// A queued message's envelope read in two halves, so that its file is read without the store's
// lock: `locate_outbox_envelope` under the lock (the message's blob, its file and key),
// `read_outbox_envelope` after it (the file read, opened and decoded, no store). A queued
// message's envelope is written once and only ever removed with the message; a read that fails
// after the lock was let go is asked again under it (`load_outbox_envelope_record`), whose answer
// holds.

#include "vantrel/mail/store/outbox_map.hpp"
#include "vantrel/store/blob_read.hpp"

namespace vantrel::mail {

// NotAvailable (not queued), NoEnvelope (no blob id), Store(Malformed("outbox envelope")) for a
// blob no row names, Store(UnknownItem) when its key is gone.
MailResult<store::LocatedBlob> locate_outbox_envelope(const OutboxMap& map, store::Store& store,
                                                      const Id16& message_id);
// The store's error when the file cannot be read or opened, Codec for one that does not decode.
MailResult<proto::OutboxEnvelope> read_outbox_envelope(const store::LocatedBlob& blob);

}  // namespace vantrel::mail
