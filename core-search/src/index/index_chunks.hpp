#pragma once
// How one file of the full-text index is kept: its bulk as a sealed chunk file in the account's
// "search" folder, its name, length and state as a file record (a store row of "search_file"),
// and the engine's small whole files as atomic records (rows of "search_atomic").
//
// A chunk file is a header byte and then chunk after chunk, each a 24-byte random nonce and the
// XChaCha20-Poly1305 ciphertext of up to a chunk's plaintext bytes with its 16-byte tag, under
// the file's own key. The header gives the chunk size: 0x00 65,536 bytes, 0x01 4,096 (the stored
// fields, read a few hundred bytes at a random place per hit) (the key of the store item made for
// the file). The associated data binds the chunk to its file, its place and whether it is the last
// one, so a chunk cannot be moved, swapped or cut off unnoticed. Nothing but the sealed chunks is
// in the file: its length comes from the file record.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/search/search_error.hpp"
#include "vantrel/store/item_id.hpp"

namespace vantrel::search {

inline constexpr std::uint64_t kIndexChunkSize = 65'536;
inline constexpr std::uint64_t kSmallIndexChunkSize = 4'096;
inline constexpr std::uint64_t kStoredIndexChunkSize = 1'024;
inline constexpr std::uint64_t kSealedChunkOverhead = 40;  // nonce and tag
inline constexpr std::uint64_t kMaxIndexFileLength = std::uint64_t{1} << 40;
inline constexpr std::size_t kMaxIndexFileName = 255;
inline constexpr std::string_view kIndexChunkLabel = "vantrel/v1/search-chunk";
inline constexpr std::string_view kIndexFileTable = "search_file";
inline constexpr std::string_view kIndexAtomicTable = "search_atomic";
inline constexpr std::string_view kIndexFolder = "search";

// The file key, shared by the directory's entry of a file and every reader of it.
using IndexFileKey = std::shared_ptr<const crypto::Key32>;
// One decrypted chunk, shared read-only; its bytes are wiped when the last holder lets go.
using IndexChunk = std::shared_ptr<const crypto::SecretBytes>;

// The header byte of a chunk file of chunks of `chunk` bytes (65,536, 4,096 or 1,024), and the
// chunk size a header byte gives (0 for an unknown one).
constexpr std::uint8_t index_chunk_header(std::uint64_t chunk) noexcept {
  return chunk == kSmallIndexChunkSize ? 1 : chunk == kStoredIndexChunkSize ? 2 : 0;
}
constexpr std::uint64_t index_chunk_size(std::uint8_t header) noexcept {
  return header == 0   ? kIndexChunkSize
         : header == 1 ? kSmallIndexChunkSize
         : header == 2 ? kStoredIndexChunkSize
                       : 0;
}

// max(1, ceil(length / chunk)), and the chunk file's size on disk for that length.
constexpr std::uint64_t index_chunk_count(std::uint64_t length,
                                          std::uint64_t chunk = kIndexChunkSize) noexcept {
  return length == 0 ? 1 : (length + chunk - 1) / chunk;
}
constexpr std::uint64_t sealed_index_file_size(std::uint64_t length,
                                               std::uint64_t chunk = kIndexChunkSize) noexcept {
  return 1 + length + kSealedChunkOverhead * index_chunk_count(length, chunk);
}

enum class IndexFileState : std::uint8_t { Writing = 0, Complete = 1 };

struct IndexFileRecord {
  std::string name;
  std::uint64_t length = 0;
  IndexFileState state = IndexFileState::Writing;
};

// [0][state][length, 8 bytes big-endian][name length][name]. Malformed "file name" outside 1 to
// 255 bytes, "file length" past 2^40.
IndexResult<proto::Bytes> encode_file_record(std::string_view name, std::uint64_t length,
                                             IndexFileState state);
// Malformed "file record" for a record that breaks the layout (a state-0 record must carry
// length 0; nothing may follow the name), then "file name" for a name outside 1 to 255 bytes.
IndexResult<IndexFileRecord> decode_file_record(proto::ByteView record);

struct IndexAtomicRecord {
  std::string name;
  crypto::SecretBytes content;
};

// [0][name length][name][content]; the name is checked by the caller.
crypto::SecretBytes encode_atomic_record(std::string_view name, proto::ByteView content);
// Malformed "atomic record", then "file name".
IndexResult<IndexAtomicRecord> decode_atomic_record(proto::ByteView record);
// The row id of an atomic file: the first 16 bytes of BLAKE3 of the name.
store::RowId atomic_row_id(std::string_view name);

// Nonce ‖ ciphertext ‖ tag of chunk `index` (plaintext length + 40 bytes). Malformed "chunk
// length" past 65,536 bytes; Crypto when the random source or the cipher fails.
IndexResult<proto::Bytes> seal_index_chunk(const crypto::Key32& key, const store::ItemId& file,
                                           std::uint64_t index, bool last,
                                           proto::ByteView plaintext);

// The cache of decrypted chunks that every reader of one directory shares: at most the bytes of
// `capacity` chunks of 65,536 bytes (0 turns it off), so sixteen small chunks take one large one's
// place; the least recently used ones evicted for a new one.
class ChunkCache {
 public:
  explicit ChunkCache(std::size_t capacity)
      : capacity_(capacity), budget_(capacity * kIndexChunkSize) {}

  IndexChunk get(const store::ItemId& file, std::uint64_t index);
  void put(const store::ItemId& file, std::uint64_t index, IndexChunk chunk);
  // Drops every chunk of the file.
  void purge(const store::ItemId& file);

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t size() const;
  bool contains(const store::ItemId& file, std::uint64_t index) const;

 private:
  struct Key {
    store::ItemId file;
    std::uint64_t index = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<store::ItemId>{}(k.file) ^ (k.index * 0x9e3779b97f4a7c15ULL);
    }
  };
  using Order = std::list<std::pair<Key, IndexChunk>>;  // most recently used first

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::size_t budget_;    // bytes
  std::size_t used_ = 0;  // the bytes of the chunks held
  Order order_;
  std::unordered_map<Key, Order::iterator, KeyHash> entries_;
};

// An open file descriptor, closed when dropped.
class IndexFd {
 public:
  IndexFd() = default;
  explicit IndexFd(int fd) noexcept : fd_(fd) {}
  IndexFd(IndexFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  IndexFd& operator=(IndexFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  IndexFd(const IndexFd&) = delete;
  IndexFd& operator=(const IndexFd&) = delete;
  ~IndexFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// The read side of one complete index file. Reads are positioned (pread), so readers of one
// file on several threads never share a file offset.
class ChunkReader {
 public:
  const store::ItemId& file() const noexcept { return file_; }
  std::uint64_t length() const noexcept { return length_; }
  std::uint64_t chunk_count() const noexcept { return chunks_; }
  std::uint64_t chunk_size() const noexcept { return chunk_; }

 private:
  friend IndexResult<ChunkReader> open_chunk_reader(IndexFd fd, IndexFileKey key,
                                                    const store::ItemId& file,
                                                    std::uint64_t length);
  friend IndexResult<void> read_index_range(const ChunkReader& reader, ChunkCache& cache,
                                            std::uint64_t start, std::uint64_t end,
                                            std::span<std::uint8_t> out);
  IndexFd fd_;
  IndexFileKey key_;
  store::ItemId file_;
  std::uint64_t length_ = 0;
  std::uint64_t chunks_ = 1;
  std::uint64_t chunk_ = kIndexChunkSize;
};

// "ChunkReader { file: ItemId(...), len: N }".
std::string debug_string(const ChunkReader& reader);

// Checks the open chunk file against the record's length and its header's chunk size (Malformed
// "file length", "index file header", "index file size"; Io) and keeps it; on failure the file is
// closed.
IndexResult<ChunkReader> open_chunk_reader(IndexFd fd, IndexFileKey key, const store::ItemId& file,
                                           std::uint64_t length);

// The bytes [start, end) into `out` (exactly end - start bytes), chunk by chunk through the
// cache: Malformed "read range" or "chunk index", Io, Tampered "index chunk". A request that
// spans at most two chunks leaves the chunks it decrypted in the cache; a larger one only uses
// what is cached. A failed read leaves the cache as it was.
IndexResult<void> read_index_range(const ChunkReader& reader, ChunkCache& cache,
                                   std::uint64_t start, std::uint64_t end,
                                   std::span<std::uint8_t> out);
// The same, as a new buffer.
IndexResult<proto::Bytes> open_index_chunk(const ChunkReader& reader, ChunkCache& cache,
                                           std::uint64_t start, std::uint64_t end);

// A failure of the writer itself (kind other), with its text.
SearchError index_writer_failure(std::string_view text);

// The byte side of writing one index file whose header byte for `chunk` (65,536 or 4,096) is
// written: a chunk buffer that is sealed and written at the file's end once it is full and more
// bytes arrive, and sealed as the last chunk at finish.
//
// The engine rewrites a few bytes near the start of some files once they are written (a count or
// a table of offsets in the first chunk), so the first chunk of a file longer than one chunk is
// held back and sealed at finish, after the last one; past the first chunk only the bytes still
// in the buffer can be rewritten.
class ChunkWriter {
 public:
  ChunkWriter(IndexFd fd, IndexFileKey key, const store::ItemId& file,
              std::uint64_t chunk = kIndexChunkSize);

  // The writer's own failures are Io errors with the texts "index file too large", "writer
  // closed" and "seek into a sealed chunk".
  // Appends the whole of `bytes`, or nothing: "index file too large" past 2^40 bytes in all.
  IndexResult<void> append(proto::ByteView bytes);
  // Replaces bytes already appended, at `offset`: "seek into a sealed chunk" when they reach
  // into a chunk already sealed or past what was appended.
  IndexResult<void> overwrite(std::uint64_t offset, proto::ByteView bytes);
  // Seals what is buffered as the last chunk (and the held first chunk) and writes it; the file is
  // then closed, not yet flushed to disk (its owner flushes it before anything names it).
  // "writer closed" when it already was.
  IndexResult<void> finish();
  // Closes the file without sealing what is left.
  void close() noexcept { fd_.reset(); }

  std::uint64_t accepted() const noexcept { return accepted_; }
  bool open() const noexcept { return static_cast<bool>(fd_); }

 private:
  IndexResult<void> seal_and_append_chunk(bool last);
  IndexResult<void> write_sealed(std::uint64_t index, bool last, proto::ByteView plaintext);

  IndexFd fd_;
  IndexFileKey key_;
  store::ItemId file_;
  crypto::SecretBytes buffer_;  // the chunk being filled
  crypto::SecretBytes head_;    // the first chunk, held back until finish (empty otherwise)
  std::uint64_t chunk_;
  std::uint64_t next_index_ = 0;
  std::uint64_t accepted_ = 0;
};

}  // namespace vantrel::search
