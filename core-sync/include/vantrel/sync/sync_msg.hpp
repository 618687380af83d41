#pragma once
// Sync messages between two devices of an account: "vantrel/v1/sync-msg", then the versioned
// message record. Each side sends its version vector; each answers with the ops the other lacks,
// cut into messages of at most 4,096 ops and 983,040 bytes of stored op forms.

#include <span>
#include <vector>

#include "vantrel/sync/sync_state.hpp"

namespace vantrel::sync {

// The most bytes of stored op forms one Ops message carries, and the largest single op.
inline constexpr std::size_t kMessageBytesMax = 983'040;

// The label and the record, in a wiping buffer.
SyncResult<crypto::SecretBytes> sync_msg_encode(const SyncMsg& m);
// Corrupt for a missing label, a record that does not read, or an op whose id does not match its
// stamp (the whole message is refused). Signatures are checked later, op by op, by the merge.
SyncResult<SyncMsg> sync_msg_decode(ByteView bytes);

// The Ops messages carrying `ops` in order; the last has `last` set; no ops give one empty
// message. Oversize when one op's stored form exceeds 983,040 bytes.
SyncResult<std::vector<SyncMsg>> sync_msg_chunks(std::vector<SyncOpRef> ops);

// A received vector: per replica the greatest stamp named.
VersionVector sync_vector_from_list(std::span<const VectorEntry> list);
inline VersionVector sync_vector_from_list(const VectorList& list) {
  return sync_vector_from_list(std::span<const VectorEntry>(list.items()));
}

// The ops of the log the peer lacks, by stamp. Own ops that the store has not taken yet are held
// back: should this device stop before its next flush, their stamps would be issued again.
std::vector<SyncOpRef> sync_ops_missing(const SyncState& state, const VersionVector& peer);

// Raises this device's vector to the one received; marks the meta row when anything rose.
void sync_vector_merge(SyncState& state, const VersionVector& received);
void sync_vector_merge(SyncState& state, std::span<const VectorEntry> received);

// True when `reply` answers the FetchItem that carried `asked`: an ItemUnavailable echoing it.
bool sync_msg_answers(const SyncMsg& reply, const Id16& asked) noexcept;

}  // namespace vantrel::sync
