#pragma once
// Where a queued message's envelope is kept, and its read in two halves.
//
// An envelope of at most `kRowEnvelopeMax` encoded bytes is a row of "outbox_env" (row id the
// message id, under the message's item), written in the queueing transaction itself, so queueing
// costs that transaction's one durable commit. A larger one is a blob file, written and synced
// before the transaction that names it (`OutboxMessage::envelope_blob`). A record that names a
// blob reads the file (the form every envelope had before rows held them); a record that names
// none and still holds its content key reads the row.
//
// The read: `locate_outbox_envelope` under the lock (the row read and decoded there, or the
// blob's file and key), `read_outbox_envelope` after it (a blob's file read, opened and decoded,
// no store). A queued message's envelope is written once and only ever removed with the message;
// a read that fails after the lock was let go is asked again under it
// (`load_outbox_envelope_record`), whose answer holds.

#include <cstddef>
#include <variant>

#include "vantrel/mail/store/outbox_map.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/store/blob_read.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::mail {

inline constexpr std::size_t kRowEnvelopeMax = 65536;
inline constexpr MailTable kOutboxEnvelopeTable{"outbox_env", "outbox envelope", {}, "message id"};

// The envelope read from its row, or the blob file to read it from.
using LocatedEnvelope = std::variant<proto::OutboxEnvelope, store::LocatedBlob>;

// NotAvailable (not queued), NoEnvelope (content wiped), Store(Malformed("outbox envelope")) for
// a blob or row that is not there, Codec for a row that does not decode, Store(UnknownItem) when
// its key is gone.
MailResult<LocatedEnvelope> locate_outbox_envelope(const OutboxMap& map, store::Store& store,
                                                   const Id16& message_id);
// The envelope itself for a row; for a blob the store's error when the file cannot be read or
// opened, Codec for one that does not decode.
MailResult<proto::OutboxEnvelope> read_outbox_envelope(LocatedEnvelope&& located);

// The queueing transaction's write of an envelope of at most `kRowEnvelopeMax` bytes.
MailResult<void> put_outbox_envelope_row(store::StoreTxn& txn, const Id16& message_id,
                                         const store::ItemId& item, proto::ByteView envelope);

// The settling transaction's removal of the envelope: its blob (shredded once the commit is
// durable) or its row (deleted under the store's secure_delete, which overwrites the freed cell).
MailResult<void> delete_outbox_envelope(store::StoreTxn& txn, const proto::OutboxMessage& record);

}  // namespace vantrel::mail
