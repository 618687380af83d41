#pragma once
// The life of the index files in the store and on disk, and the tables of one open index
// directory that tie them together (the full-text engine's view of it is
// encrypted_directory.hpp).
//
// The store is the one source of truth: an index file exists exactly when its file record is
// complete, and its key lives and dies with the file's store item. A chunk file is written and
// flushed before its record says it is complete, and removed (overwritten with zeros first) only
// after its record and key are gone, so a crash leaves either a complete, readable file or
// something the next open removes. The engine's small whole files are atomic records, all owned
// by one store item of the directory's own.
//
// A commit's store work is written in few holds of the store's lock, and the lock is held only
// for the SQL writes. A new file's item (its id and key) is made without the store, and its chunks
// are sealed under that key while the file is written; a finished file is published at once, and
// its item enters the store, with its record already complete, only with the next write of an
// atomic file (the engine's "segments_N", written after every file of its commit is finished),
// in the same transaction as that atomic record and after its chunk file and the folder were
// flushed to disk, so a commit point is never on disk before the files it names. A file deleted
// before then never reaches the store, and its key was never on disk: its chunk file is removed
// at once (or by the last handle of it) without being flushed or overwritten. A deleted file that
// is in the store leaves the tables at once; its item (record and key) goes in one transaction by
// `flush_index_store_work`, which the index runs after each commit and at its close, and its
// chunk file is shredded after the lock is released. The rows of the commit marker and of deleted
// atomic files wait for the next of these transactions, so a commit that deletes no stored file is
// one transaction. A crash before then leaves files no commit uses, which the engine deletes when
// it next opens the index, and chunk files no record names, which opening shreds.
//
// Every operation may be called from any thread. Locks, where two are held at once: the atomic
// map's before the store's; the store's before the files map's (writing) and before the pending
// work's; the files map's (reading) before the open counts'. Every other lock is held alone.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index/index_chunks.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/search/search_error.hpp"
#include "vantrel/store/item_id.hpp"
#include "vantrel/store/staged_blob.hpp"

namespace vantrel::search {

// How an operation failed, in the forms the engine tells apart; `cause` explains `Failed`.
struct IndexDirectoryError {
  enum class Form : std::uint8_t { NotFound, AlreadyExists, LockBusy, Failed };
  Form form = Form::Failed;
  SearchError cause;
};
template <class T>
using IndexDirectoryResult = std::expected<T, IndexDirectoryError>;

// Valid UTF-8 of 1 to 255 bytes, neither "/" nor "\", not "." or "..": else an invalid-input Io
// error "bad index file name".
IndexResult<void> check_index_file_name(std::string_view name);

// A complete index file: its key, its id (which names its chunk file) and its length.
struct IndexFileEntry {
  IndexFileKey key;
  store::ItemId id;
  std::uint64_t length = 0;
};

// The shared state of one open directory; every handle, reader, writer and lock guard keeps it.
struct IndexDirectoryState {
  IndexDirectoryState(std::filesystem::path folder, std::shared_ptr<mail::StoreLock> store,
                      std::size_t cache_capacity)
      : folder(std::move(folder)), store(std::move(store)), cache(cache_capacity) {}

  const std::filesystem::path folder;  // "search" in the store's directory
  const std::shared_ptr<mail::StoreLock> store;
  ChunkCache cache;

  mutable std::shared_mutex files_mutex;
  std::unordered_map<std::string, IndexFileEntry> files;

  std::mutex writers_mutex;
  std::set<std::string, std::less<>> writers;

  mutable std::mutex atomic_mutex;
  std::unordered_map<std::string, std::shared_ptr<const crypto::SecretBytes>> atomics;
  std::optional<store::ItemId> atomic_item;

  std::mutex locks_mutex;
  std::condition_variable locks_changed;
  std::set<std::string, std::less<>> held_locks;

  std::mutex open_mutex;
  std::unordered_map<store::ItemId, std::uint64_t> open_counts;
  // Files deleted while open, left to their last handle: whether it shreds the chunk file (a file
  // that never reached the store is only removed: its key was never anywhere but in memory).
  std::map<store::ItemId, bool> pending_removal;

  // The store work of the next commit point (see above).
  struct PendingFile {
    store::StagedItem item;  // its id and the key its chunks are sealed under
    proto::Bytes record;     // its complete record
    bool synced = false;     // its chunk file and the folder's entry of it are on disk
  };
  struct PendingDelete {
    store::ItemId id;
    std::string name;
  };
  std::mutex pending_mutex;
  std::vector<PendingFile> pending_files;      // finished, not yet in the store
  std::vector<PendingDelete> pending_deletes;  // deleted, still in the store
  std::set<std::string, std::less<>> pending_atomic_deletes;
  std::set<std::string, std::less<>> pending_atomic_writes;  // their content is in `atomics`

  std::mutex watchers_mutex;
  std::map<std::uint64_t, std::function<void()>> watchers;
  std::uint64_t next_watcher = 0;

  std::filesystem::path chunk_path(const store::ItemId& id) const {
    return folder / store::to_string(id);
  }
};
using IndexDirectoryShared = std::shared_ptr<IndexDirectoryState>;

// Removes the whole index from the store: the items of every file and atomic record, then the
// "search" folder. Run with no directory open over the store; the next open finds an empty index.
// Store or Io.
IndexResult<void> drop_index_storage(store::Store& store);

// Opens the tables over the store: creates the "search" folder, reads the file and atomic
// records, deletes the items of unfinished files and shreds the chunk files no complete record
// names. Store, Io, or Malformed ("file record", "atomic record", "file name", "index file key",
// "duplicate index file", "atomic record id"); no state is made then.
IndexResult<IndexDirectoryShared> load_index_directory(std::shared_ptr<mail::StoreLock> store,
                                                       std::size_t cache_capacity);

// A reader of one complete file. The file stays on disk while any handle of it is alive, even
// when it was deleted meanwhile; the last one gone shreds a deleted file.
class IndexFileHandle {
 public:
  IndexFileHandle(IndexDirectoryShared state, ChunkReader reader)
      : state_(std::move(state)), reader_(std::move(reader)) {}
  ~IndexFileHandle();
  IndexFileHandle(const IndexFileHandle&) = delete;
  IndexFileHandle& operator=(const IndexFileHandle&) = delete;

  std::uint64_t length() const noexcept { return reader_.length(); }
  const store::ItemId& file() const noexcept { return reader_.file(); }
  // "EncryptedFileHandle { reader: ChunkReader { ... } }".
  std::string debug_string() const {
    return "EncryptedFileHandle { reader: " + search::debug_string(reader_) + " }";
  }
  // The bytes [start, end) into `out`.
  IndexResult<void> read(std::uint64_t start, std::uint64_t end,
                         std::span<std::uint8_t> out) const {
    return read_index_range(reader_, state_->cache, start, end, out);
  }

 private:
  IndexDirectoryShared state_;
  ChunkReader reader_;
};

// NotFound unless the name is a complete file; Failed (open for reading) when its chunk file does
// not open or does not match its record.
IndexDirectoryResult<std::shared_ptr<IndexFileHandle>> open_index_file(
    const IndexDirectoryShared& state, std::string_view name);

// The writer of one new file. Dropping it unfinished abandons the file: its chunk file is shredded
// and the name freed (its item never reached the store).
class IndexFileWriter {
 public:
  IndexFileWriter(IndexDirectoryShared state, std::string name, store::StagedItem item, IndexFd fd);
  ~IndexFileWriter();
  IndexFileWriter(const IndexFileWriter&) = delete;
  IndexFileWriter& operator=(const IndexFileWriter&) = delete;

  // "write after terminate" once finished.
  IndexResult<void> write(proto::ByteView bytes);
  IndexResult<void> overwrite(std::uint64_t offset, proto::ByteView bytes);
  // Seals the rest, flushes and publishes the file; its item and complete record enter the store
  // with the next commit point. A second call does nothing.
  IndexResult<void> finish();

  std::uint64_t length() const noexcept { return chunks_.accepted(); }
  bool finished() const noexcept { return finished_; }
  const store::ItemId& file() const noexcept { return item_.item; }

 private:
  IndexDirectoryShared state_;
  std::string name_;
  store::StagedItem item_;
  IndexFileKey key_;
  ChunkWriter chunks_;
  bool finished_ = false;
};

// The chunk size of a new file: 1,024 bytes for the engine's stored fields (".fdt"), where each
// hit reads a few hundred bytes at its own place, so it decrypts 1 or 2 KiB, not 64; 4,096 for
// the other files read at scattered places: the stored fields' index (".fdx", 8 bytes a
// document), the documents and positions of the terms (".frq", ".prx"; a query reads each term's
// run and skips within it) and the term dictionary (".tis"; a lookup reads at most 16 terms);
// 65,536 for the rest, read whole.
std::uint64_t index_file_chunk_size(std::string_view name) noexcept;
// The read buffer of an input of the file, for a buffer of `asked` bytes asked: at most 512 bytes
// for a file of 1,024-byte chunks (a refill of 1,024 at a document's place spans two chunks almost
// always, of 512 half the time).
std::int32_t index_file_read_buffer(std::string_view name, std::int32_t asked) noexcept;

// AlreadyExists when the name is being written, complete or atomic; Failed (open for writing)
// for a bad name or a store or file failure.
IndexDirectoryResult<std::unique_ptr<IndexFileWriter>> create_index_file(
    const IndexDirectoryShared& state, std::string_view name);

// An atomic file's content, or NotFound.
IndexDirectoryResult<std::shared_ptr<const crypto::SecretBytes>> read_atomic_file(
    const IndexDirectoryState& state, std::string_view name);
// Stores the whole content as one atomic record (created or replaced in place), after flushing the
// finished files to disk, with their items and complete records and the atomic rows that wait
// (written or deleted) in its transaction. The engine's commit marker is an exception once the
// atomic files have their item: its content is kept and its row waits for the next transaction
// (an older marker is harmless: the engine also finds the newest "segments_N" by listing). A write
// of the commit marker notifies the watchers. A failure writes nothing and leaves the work
// pending.
IndexResult<void> write_atomic_file(IndexDirectoryState& state, std::string_view name,
                                    proto::ByteView content);
// What a flush writes: `Items` when deleted files' items or finished files wait (with the atomic
// rows that wait; those alone are left for the next commit point), `All` whatever waits.
enum class IndexFlush : std::uint8_t { Items, All };
// Writes the pending store work of `scope` in one transaction (the store's maintenance after it
// when items were deleted), after flushing the finished files to disk, and shreds the chunk files
// no handle holds; nothing to do takes no lock. Io, Store; when its transaction fails the work
// stays pending.
IndexResult<void> flush_index_store_work(IndexDirectoryState& state,
                                         IndexFlush scope = IndexFlush::Items);

// Deletes an atomic file or a complete file from the tables, its store work left pending (a file
// not yet in the store needs none: its chunk file is shredded now, or by its last handle):
// NotFound, or Failed for a bad name. An item the store keeps under hold stays pending until the
// hold ends.
IndexDirectoryResult<void> delete_index_file(IndexDirectoryState& state, std::string_view name);

// A complete, a being-written or an atomic file of that name.
bool index_file_exists(IndexDirectoryState& state, std::string_view name);
// The length of a complete or an atomic file.
std::optional<std::uint64_t> index_file_length(IndexDirectoryState& state, std::string_view name);
// The names of the complete and the atomic files.
std::vector<std::string> list_index_files(IndexDirectoryState& state);
// The ids of all complete files, at one moment.
std::set<store::ItemId> live_index_file_ids(const IndexDirectoryState& state);
std::size_t complete_index_file_count(const IndexDirectoryState& state);

// An in-memory lock of the directory, held while the guard lives.
class IndexLockGuard {
 public:
  IndexLockGuard(IndexDirectoryShared state, std::string path)
      : state_(std::move(state)), path_(std::move(path)) {}
  ~IndexLockGuard();
  IndexLockGuard(const IndexLockGuard&) = delete;
  IndexLockGuard& operator=(const IndexLockGuard&) = delete;

 private:
  IndexDirectoryShared state_;
  std::string path_;
};
// A guard for the path; LockBusy when it is held and `blocking` is false, else waits for it.
IndexDirectoryResult<std::unique_ptr<IndexLockGuard>> acquire_index_lock(
    const IndexDirectoryShared& state, std::string_view path, bool blocking);
bool index_lock_held(IndexDirectoryState& state, std::string_view path);

// Calls `callback` after every write of the commit marker until the handle is dropped.
class IndexWatchHandle {
 public:
  IndexWatchHandle(IndexDirectoryShared state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  ~IndexWatchHandle();
  IndexWatchHandle(const IndexWatchHandle&) = delete;
  IndexWatchHandle& operator=(const IndexWatchHandle&) = delete;

 private:
  IndexDirectoryShared state_;
  std::uint64_t id_;
};
std::unique_ptr<IndexWatchHandle> watch_index_commits(const IndexDirectoryShared& state,
                                                      std::function<void()> callback);

// The atomic file whose write marks a finished commit of the engine ("segments.gen", written
// after each "segments_N").
inline constexpr std::string_view kIndexCommitMarker = "segments.gen";
// The engine's small files that it rewrites whole: kept as atomic records.
bool is_atomic_index_file(std::string_view name) noexcept;

// Overwrites the file with zeros in pieces of 8 KiB, flushes it and deletes it; a file already
// gone counts as shredded.
IndexResult<void> shred_index_file(const std::filesystem::path& path);

}  // namespace vantrel::search
