#pragma once
// Attachment chunks in the store and their intake. Each attachment is a store item of its own;
// every sealed chunk of its stream is one blob of that item, named by an "attachment_chunk" row
// (index, blob id, BLAKE3 of the sealed bytes). A chunk is written once: storing it again keeps
// the first bytes.
//
// `ChunkTracker` is the receive state of one attachment being fetched: which chunks are expected
// (by digest), which are stored, how often a chunk was refused, and the stream keys that open
// them. Arriving chunks are checked against it (position, length, digest, decryption) before
// they are stored.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/sealing/attachment_stream.hpp"
#include "vantrel/mail/store/mail_store_error.hpp"
#include "vantrel/proto/mail/message_content.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::mail {

// The payload of an "attachment_chunk" row.
struct ChunkRecord {
  std::uint32_t index = 0;
  store::BlobId blob{};
  proto::Digest32 digest{};  // BLAKE3 of the sealed chunk as stored
  VANTREL_FIELDS(index, blob, digest)
  friend bool operator==(const ChunkRecord&, const ChunkRecord&) = default;
};

// Stores one sealed chunk of the attachment item (the caller computed its digest) in one
// transaction: a new blob and its row; a chunk already there is kept and nothing is written.
store::StoreResult<void> store_attachment_chunk(store::Store& store, const store::ItemId& item,
                                                std::uint32_t index, const proto::Digest32& digest,
                                                proto::ByteView chunk);

// The record of chunk `index`; none when absent. RecordDecode when it does not decode,
// ChunkMismatch when the row belongs to another item or names another index.
MailResult<std::optional<ChunkRecord>> get_chunk_record(store::Store& store,
                                                        const store::ItemId& item,
                                                        std::uint32_t index);

struct StoredChunk {
  ChunkRecord record;
  crypto::SecretBytes bytes;
};
// The record and the sealed bytes; ChunkMismatch when the blob is missing or its BLAKE3 is not
// the record's digest.
MailResult<std::optional<StoredChunk>> read_chunk(store::Store& store, const store::ItemId& item,
                                                  std::uint32_t index);

// What an arriving chunk came to.
enum class ChunkCheck : std::uint8_t { Stored = 0, AlreadyHave = 1, Refused = 2 };

struct ChunkTracker {
  proto::AttachmentRef descriptor;
  std::vector<bool> done;
  std::vector<std::uint32_t> rejections;
  std::map<proto::Digest32, std::uint32_t> positions;
  store::ItemId item;
  crypto::AttachmentStream stream;
};

// The tracker of one attachment: the descriptor checked (over 2 GiB AttachmentTooLarge; a chunk
// count that does not fit the size or a repeated digest MalformedChunkList), the stream keys
// derived (BadContentKey), and every chunk already stored marked done (one stored with another
// digest: StoredChunkDiffers).
MailResult<ChunkTracker> start_chunk_tracker(store::Store& store, const store::ItemId& item,
                                             const proto::AttachmentRef& descriptor);

// Checks an arriving sealed chunk and stores it: UnknownChunk for a digest not expected,
// AlreadyHave for a chunk stored already, Refused (counted) for a wrong length or digest,
// ChunkDecryptFailed when it does not open at its position.
MailResult<ChunkCheck> accept_chunk(ChunkTracker& tracker, store::Store& store,
                                    const proto::Digest32& digest, proto::ByteView chunk);

// The digest names a chunk of the attachment not stored yet.
bool chunk_wanted(const ChunkTracker& tracker, const proto::Digest32& digest) noexcept;
// How often a chunk for the digest's position was refused; 0 for a digest not expected.
std::uint32_t chunk_rejections(const ChunkTracker& tracker, const proto::Digest32& digest) noexcept;
// The expected digests in order, each with whether it is stored.
std::vector<std::pair<proto::Digest32, bool>> chunk_list(const ChunkTracker& tracker);
// Every chunk stored (true for an attachment without chunks).
bool all_chunks_done(const ChunkTracker& tracker) noexcept;

// The whole plaintext of a complete attachment, appended to `out`: every chunk read, checked
// and opened in order; the size and the attachment's digest must match. NotAvailable while a
// chunk is missing; ChunkMismatch for a chunk or a whole that is not what the descriptor says;
// ChunkDecryptFailed for a chunk that does not open.
MailResult<void> read_attachment_content(const ChunkTracker& tracker, store::Store& store,
                                         crypto::SecretBytes& out);

// The names the mailbox's callers use for the receive state.
inline MailResult<ChunkTracker> mailbox_item_load(store::Store& store, const store::ItemId& item,
                                                  const proto::AttachmentRef& attachment) {
  return start_chunk_tracker(store, item, attachment);
}
inline MailResult<ChunkCheck> mailbox_chunk_check(ChunkTracker& tracker, store::Store& store,
                                                  const proto::Digest32& digest,
                                                  proto::ByteView chunk) {
  return accept_chunk(tracker, store, digest, chunk);
}

}  // namespace vantrel::mail
