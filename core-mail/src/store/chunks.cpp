/*
 * Takes in the sealed chunks of an attachment one at a time, in whatever order they come, and
 * later joins them into the plaintext. A tracker built from the attachment's descriptor maps each
 * chunk digest to its index and marks the chunks already in the store, so a download can resume.
 * An accepted chunk is checked, stored still sealed, and only then marked done. Reading needs
 * every chunk marked done, and checks each one again as well as the whole.
 */
#include "vantrel/mail/store/chunks.hpp"

#include <algorithm>
#include <limits>

#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/mail/store/tables.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::mail {

namespace {

using Kind = MailStoreError::Kind;

// Plaintext bytes per chunk; a sealed chunk is longer by the tag.
constexpr std::uint64_t kChunkPlain = crypto::kStreamChunkSize;

// Rounds up: one byte more than a full chunk gives 2, and an empty attachment has 0 chunks.
std::uint64_t chunk_count(std::uint64_t size) noexcept {
  return (size + kChunkPlain - 1) / kChunkPlain;
}

// The sealed length of chunk i of an attachment of `size` bytes.
std::uint64_t sealed_length(std::uint64_t size, std::uint64_t i) noexcept {
  // For two and a half chunks of plaintext, chunks 0 and 1 are full and chunk 2 is the half, each
  // plus the tag. The size > start test keeps the unsigned subtraction from wrapping for an index
  // past the end.
  const std::uint64_t start = i * kChunkPlain;
  const std::uint64_t plain = size > start ? std::min(size - start, kChunkPlain) : 0;
  return plain + crypto::kStreamTagSize;
}

bool same_digest(const proto::Digest32& a, const proto::Digest32& b) noexcept { return a == b; }

}  // namespace

// Storing the same chunk again succeeds and changes nothing, so no second blob is put. The digest
// of a row already there is not compared here; start_chunk_tracker does that.
store::StoreResult<void> store_attachment_chunk(store::Store& store, const store::ItemId& item,
                                                std::uint32_t index, const proto::Digest32& digest,
                                                proto::ByteView chunk) {
  const store::RowId row_id = chunk_row_id(item, index);
  return store::store_transaction(store, [&](store::StoreTxn& txn) -> store::StoreResult<void> {
    auto existing = store::txn_get_row(txn, tables::kAttachmentChunk.name, row_id);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (existing->has_value()) return {};
    // The blob goes first because the record must carry its id.
    auto blob = store::txn_put_blob(txn, item, chunk);
    if (!blob) return std::unexpected(std::move(blob.error()));
    auto bytes = proto::encode_versioned(ChunkRecord{index, *blob, digest});
    if (!bytes) return std::unexpected(store::StoreError::malformed(tables::kAttachmentChunk.word));
    return store::txn_insert_row(txn, tables::kAttachmentChunk.name, row_id, item, *bytes);
  });
}

// None means the chunk isn't stored yet. This reads the record alone and does not show that the
// blob is there or intact; read_chunk does.
MailResult<std::optional<ChunkRecord>> get_chunk_record(store::Store& store,
                                                        const store::ItemId& item,
                                                        std::uint32_t index) {
  auto row = store::store_get_row(store, tables::kAttachmentChunk.name, chunk_row_id(item, index));
  if (!row) return std::unexpected(MailStoreError(std::move(row.error())));
  if (!row->has_value()) return std::nullopt;
  auto record = proto::decode_versioned<ChunkRecord>((*row)->payload);
  if (!record) return std::unexpected(MailStoreError::record_decode(record.error()));
  // The row id is derived from item and index, so a row that names others does not belong under
  // this id.
  if ((*row)->item != item || record->index != index) {
    return std::unexpected(MailStoreError::of(Kind::ChunkMismatch));
  }
  return *record;
}

// A missing record is none, but a record whose blob is missing or has another digest is an error.
// The digest is over the sealed bytes, so no key is needed here.
MailResult<std::optional<StoredChunk>> read_chunk(store::Store& store, const store::ItemId& item,
                                                  std::uint32_t index) {
  auto record = get_chunk_record(store, item, index);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!record->has_value()) return std::nullopt;
  auto blob = store::store_get_blob(store, (*record)->blob);
  if (!blob) return std::unexpected(MailStoreError(std::move(blob.error())));
  if (!blob->has_value()) return std::unexpected(MailStoreError::of(Kind::ChunkMismatch));
  // A mismatching blob is wiped when dropped (the buffer zeroes itself).
  if (!same_digest(crypto::blake3_hash(**blob), (*record)->digest)) {
    return std::unexpected(MailStoreError::of(Kind::ChunkMismatch));
  }
  return StoredChunk{**record, std::move(**blob)};
}

// Checks the descriptor before use: the size limit comes first, so the count and the vectors sized
// by it stay bounded, and the chunk list must have exactly one digest per chunk. An empty
// attachment needs an empty list.
MailResult<ChunkTracker> start_chunk_tracker(store::Store& store, const store::ItemId& item,
                                             const proto::AttachmentRef& descriptor) {
  if (descriptor.size > crypto::kAttachmentMaxBytes) {
    return std::unexpected(MailStoreError::of(Kind::AttachmentTooLarge));
  }
  const std::uint64_t count = chunk_count(descriptor.size);
  if (descriptor.chunks.size() != count) {
    return std::unexpected(MailStoreError::of(Kind::MalformedChunkList));
  }
  auto stream = crypto::attachment_stream_keys(descriptor.attachment_key);
  if (!stream) return std::unexpected(MailStoreError::of(Kind::BadContentKey));
  ChunkTracker t{descriptor,
                 std::vector<bool>(count, false),
                 std::vector<std::uint32_t>(count, 0),
                 {},
                 item,
                 std::move(*stream)};
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(MailStoreError::of(Kind::MalformedChunkList));
    }
    const auto index = static_cast<std::uint32_t>(i);
    const proto::Digest32& digest = descriptor.chunks[i];
    // Chunks are looked up by digest alone, so a digest listed twice would leave one index that
    // could never be filled.
    if (!t.positions.emplace(digest, index).second) {
      return std::unexpected(MailStoreError::of(Kind::MalformedChunkList));
    }
    auto stored = get_chunk_record(store, item, index);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!stored->has_value()) continue;
    // A chunk stored earlier under this index must be the one the descriptor lists, or the
    // attachment would mix two contents.
    if (!same_digest((*stored)->digest, digest)) {
      return std::unexpected(MailStoreError::of(Kind::StoredChunkDiffers));
    }
    t.done[i] = true;
  }
  return t;
}

// An unknown digest is an error and a chunk already done is reported as such without looking at
// its bytes. Bytes of the wrong length or digest give Refused and leave the chunk wanted, so it
// can be offered again.
MailResult<ChunkCheck> accept_chunk(ChunkTracker& tracker, store::Store& store,
                                    const proto::Digest32& digest, proto::ByteView chunk) {
  auto found = tracker.positions.find(digest);
  if (found == tracker.positions.end()) {
    return std::unexpected(MailStoreError::of(Kind::UnknownChunk));
  }
  const std::uint32_t i = found->second;
  if (i >= tracker.done.size() || tracker.done[i]) return ChunkCheck::AlreadyHave;
  const std::uint64_t count = tracker.descriptor.chunks.size();
  if (i >= count) return std::unexpected(MailStoreError::of(Kind::MalformedChunkList));
  // The cheap length test runs first, so a chunk of the wrong size isn't hashed.
  if (chunk.size() != sealed_length(tracker.descriptor.size, i) ||
      !same_digest(crypto::blake3_hash(chunk), digest)) {
    if (tracker.rejections[i] < std::numeric_limits<std::uint32_t>::max()) ++tracker.rejections[i];
    return ChunkCheck::Refused;
  }
  const bool last = i + 1 == count;
  // The plaintext is dropped; opening only proves that the chunk decrypts at this index. The last
  // flag must match the one read_attachment_content passes.
  if (auto opened = crypto::attachment_stream_open_chunk(tracker.stream, i, last, chunk); !opened) {
    return std::unexpected(MailStoreError::of(Kind::ChunkDecryptFailed));
  }
  if (auto r = store_attachment_chunk(store, tracker.item, i, digest, chunk); !r) {
    return std::unexpected(MailStoreError(std::move(r.error())));
  }
  // Set only after the write succeeded, so a failed write leaves the chunk wanted.
  tracker.done[i] = true;
  return ChunkCheck::Stored;
}

// False both for a digest that isn't in the descriptor and for a chunk already done.
bool chunk_wanted(const ChunkTracker& tracker, const proto::Digest32& digest) noexcept {
  auto found = tracker.positions.find(digest);
  return found != tracker.positions.end() && found->second < tracker.done.size() &&
         !tracker.done[found->second];
}

// Counts the Refused answers for this digest since the tracker was built; an unknown digest gives
// 0.
std::uint32_t chunk_rejections(const ChunkTracker& tracker,
                               const proto::Digest32& digest) noexcept {
  auto found = tracker.positions.find(digest);
  if (found == tracker.positions.end() || found->second >= tracker.rejections.size()) return 0;
  return tracker.rejections[found->second];
}

std::vector<std::pair<proto::Digest32, bool>> chunk_list(const ChunkTracker& tracker) {
  std::vector<std::pair<proto::Digest32, bool>> out;
  out.reserve(tracker.descriptor.chunks.size());
  for (std::size_t i = 0; i < tracker.descriptor.chunks.size(); ++i) {
    out.emplace_back(tracker.descriptor.chunks[i], i < tracker.done.size() && tracker.done[i]);
  }
  return out;
}

// True for an empty list, so an attachment of size 0 goes straight to the final digest check.
bool all_chunks_done(const ChunkTracker& tracker) noexcept {
  return std::all_of(tracker.done.begin(), tracker.done.end(), [](bool d) { return d; });
}

// Appends to out, which may already hold data. On failure the added bytes are wiped and out
// returns to its old length, so the caller never sees part of an attachment.
MailResult<void> read_attachment_content(const ChunkTracker& tracker, store::Store& store,
                                         crypto::SecretBytes& out) {
  if (!all_chunks_done(tracker)) return std::unexpected(MailStoreError::not_available());
  const std::size_t start = out.size();
  // Wipes before shrinking, because resize alone would leave the plaintext in the buffer past the
  // new end.
  const auto drop = [&] {
    proto::wipe_bytes(out.data() + start, out.size() - start);
    out.resize(start);
  };
  const auto fail = [&](Kind k) {
    drop();
    return std::unexpected(MailStoreError::of(k));
  };
  crypto::Blake3Hasher whole;
  const std::size_t count = tracker.descriptor.chunks.size();
  for (std::size_t i = 0; i < count; ++i) {
    const auto index = static_cast<std::uint32_t>(i);
    auto chunk = read_chunk(store, tracker.item, index);
    if (!chunk) {
      drop();
      return std::unexpected(std::move(chunk.error()));
    }
    // The done flags were set earlier, so a chunk can be gone from the store by now.
    if (!chunk->has_value()) return fail(Kind::ChunkMismatch);
    // read_chunk only showed that the blob fits its own record; this ties the record to the
    // descriptor.
    if (!same_digest((*chunk)->record.digest, tracker.descriptor.chunks[i])) {
      return fail(Kind::ChunkMismatch);
    }
    auto plain = crypto::attachment_stream_open_chunk(tracker.stream, index, i + 1 == count,
                                                      (*chunk)->bytes);
    if (!plain) return fail(Kind::ChunkDecryptFailed);
    whole.update(*plain);
    out.insert(out.end(), plain->begin(), plain->end());
  }
  // The chunks were hashed in index order, so this confirms the joined plaintext as a whole. Only
  // the bytes after start count, not what out held before.
  if (out.size() - start != tracker.descriptor.size ||
      !same_digest(whole.finalize(), tracker.descriptor.plaintext_digest)) {
    return fail(Kind::ChunkMismatch);
  }
  return {};
}

}  // namespace vantrel::mail
