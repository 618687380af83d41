#include "index/index_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <system_error>
#include <utility>

#include "vantrel/crypto/base/wipe_record.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/store/files.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::search {

namespace {

constexpr std::size_t kShredPiece = 8'192;

IndexDirectoryError failed_with(SearchError cause) {
  return IndexDirectoryError{IndexDirectoryError::Form::Failed, std::move(cause)};
}
IndexDirectoryError of_form(IndexDirectoryError::Form form) {
  return IndexDirectoryError{form, {}};
}

SearchError store_failure(store::StoreError e) { return SearchError(std::move(e)); }

void remove_writer(IndexDirectoryState& state, std::string_view name) {
  const std::lock_guard lock(state.writers_mutex);
  if (const auto it = state.writers.find(name); it != state.writers.end()) state.writers.erase(it);
}

// A deleted file's chunk file: shredded when its key was in the store, else only removed (the
// key of a file that never reached the store was never on disk, so its chunks cannot be opened).
void remove_chunk_file(const std::filesystem::path& path, bool shred) {
  if (shred) {
    (void)shred_index_file(path);
  } else {
    (void)::unlink(path.c_str());
  }
}

// Lowers a file's open count; when it was the last handle of a file deleted meanwhile, whether
// its chunk file is to be shredded.
std::optional<bool> release_open(IndexDirectoryState& state, const store::ItemId& id) {
  const std::lock_guard lock(state.open_mutex);
  const auto it = state.open_counts.find(id);
  if (it != state.open_counts.end() && it->second >= 2) {
    --it->second;
    return std::nullopt;
  }
  if (it != state.open_counts.end()) state.open_counts.erase(it);
  const auto removal = state.pending_removal.find(id);
  if (removal == state.pending_removal.end()) return std::nullopt;
  const bool shred = removal->second;
  state.pending_removal.erase(removal);
  return shred;
}

// Removes the chunk files of deleted files, or leaves each to its open handles.
void remove_deleted(IndexDirectoryState& state, const std::vector<store::ItemId>& ids, bool shred) {
  for (const auto& id : ids) {
    bool open = false;
    {
      const std::lock_guard lock(state.open_mutex);
      const auto it = state.open_counts.find(id);
      open = it != state.open_counts.end() && it->second > 0;
      if (open) state.pending_removal.insert_or_assign(id, shred);
    }
    if (!open) remove_chunk_file(state.chunk_path(id), shred);
  }
}

// Makes the finished files not yet in the store durable (their chunk files, then the folder's
// entries of them), outside the store's lock; only files made durable enter the store. Io.
IndexResult<void> sync_pending_files(IndexDirectoryState& state) {
  std::vector<store::ItemId> ids;
  {
    const std::lock_guard lock(state.pending_mutex);
    for (const auto& f : state.pending_files) {
      if (!f.synced) ids.push_back(f.item.item);
    }
  }
  if (ids.empty()) return {};
  std::vector<store::ItemId> synced;
  for (const auto& id : ids) {
    const auto path = state.chunk_path(id);
    IndexFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A file deleted meanwhile is gone from the pending files too.
    if (!fd && errno == ENOENT) continue;
    if (!fd || ::fsync(fd.get()) != 0) {
      return std::unexpected(SearchError::last_io_error("flush " + path.string()));
    }
    synced.push_back(id);
  }
  store::flush_path_to_disk(state.folder);
  const std::lock_guard lock(state.pending_mutex);
  for (auto& f : state.pending_files) {
    if (std::find(synced.begin(), synced.end(), f.item.item) != synced.end()) f.synced = true;
  }
  return {};
}

// Calls every commit watcher; the list is copied first, so a callback may drop its own handle.
void notify_commit_watchers(IndexDirectoryState& state) {
  std::vector<std::function<void()>> calls;
  {
    const std::lock_guard lock(state.watchers_mutex);
    for (const auto& [id, callback] : state.watchers) calls.push_back(callback);
  }
  for (const auto& call : calls) call();
}

// An atomic file's row: inserted under the atomic files' item, or its record replaced.
IndexResult<void> put_atomic_row(store::StoreTxn& txn, const store::ItemId& owner,
                                 std::string_view name, const crypto::SecretBytes& record) {
  const store::RowId row = atomic_row_id(name);
  auto old = store::txn_get_row(txn, kIndexAtomicTable, row);
  if (!old) return std::unexpected(store_failure(std::move(old.error())));
  auto r = *old ? store::txn_update_row(txn, kIndexAtomicTable, row, record)
                : store::txn_insert_row(txn, kIndexAtomicTable, row, owner, record);
  if (!r) return std::unexpected(store_failure(std::move(r.error())));
  return {};
}

// Inside a transaction, with the atomic map's, the store's and the pending work's locks held: the
// finished files' items with their complete records (those made durable), the atomic-row
// deletions and the atomic rows whose writes wait.
IndexResult<void> write_pending_records(store::StoreTxn& txn, const IndexDirectoryState& state) {
  for (const auto& [item, record, synced] : state.pending_files) {
    if (!synced) continue;
    if (auto r = store::txn_adopt_staged_item(txn, item); !r) {
      return std::unexpected(store_failure(std::move(r.error())));
    }
    if (auto r = store::txn_insert_row(txn, kIndexFileTable, item.item.bytes, item.item, record);
        !r) {
      return std::unexpected(store_failure(std::move(r.error())));
    }
  }
  for (const auto& name : state.pending_atomic_deletes) {
    if (auto r = store::txn_delete_row(txn, kIndexAtomicTable, atomic_row_id(name)); !r) {
      return std::unexpected(store_failure(std::move(r.error())));
    }
  }
  // Only written once the atomic files have their item (see write_atomic_file).
  for (const auto& name : state.pending_atomic_writes) {
    const auto it = state.atomics.find(name);
    if (it == state.atomics.end() || !state.atomic_item) continue;
    const crypto::SecretBytes record = encode_atomic_record(name, *it->second);
    if (auto w = put_atomic_row(txn, *state.atomic_item, name, record); !w) return w;
  }
  return {};
}

// The rows written: the pending work is cleared, the finished files not yet made durable kept.
void clear_written(IndexDirectoryState& state) {
  std::erase_if(state.pending_files, [](const auto& f) { return f.synced; });
  state.pending_atomic_deletes.clear();
  state.pending_atomic_writes.clear();
}

}  // namespace

bool is_atomic_index_file(std::string_view name) noexcept {
  return name == kIndexCommitMarker || name.starts_with("segments_");
}

IndexResult<void> check_index_file_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxIndexFileName || !proto::is_valid_utf8(name) ||
      name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name == "." || name == "..") {
    return std::unexpected(SearchError::io_error(std::make_error_code(std::errc::invalid_argument),
                                                 "bad index file name"));
  }
  return {};
}

IndexResult<void> shred_index_file(const std::filesystem::path& path) {
  IndexFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return {};
    return std::unexpected(SearchError::last_io_error("open " + path.string()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(SearchError::last_io_error("stat " + path.string()));
  }
  static constexpr std::array<std::uint8_t, kShredPiece> kZeros{};
  std::uint64_t done = 0;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  while (done < size) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kShredPiece, size - done));
    const ssize_t w = ::pwrite(fd.get(), kZeros.data(), n, static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SearchError::last_io_error("overwrite " + path.string()));
    }
    done += static_cast<std::uint64_t>(w);
  }
  if (::fsync(fd.get()) != 0) {
    return std::unexpected(SearchError::last_io_error("flush " + path.string()));
  }
  fd.reset();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(SearchError::last_io_error("delete " + path.string()));
  }
  return {};
}

// --- load and recover --------------------------------------------------------------------------

IndexResult<IndexDirectoryShared> load_index_directory(std::shared_ptr<mail::StoreLock> store,
                                                       std::size_t cache_capacity) {
  auto guard = store->lock_blocking();
  store::Store& s = *guard;
  auto state =
      std::make_shared<IndexDirectoryState>(s.directory / kIndexFolder, store, cache_capacity);
  std::error_code ec;
  std::filesystem::create_directories(state->folder, ec);
  if (ec) return std::unexpected(SearchError::io_error(ec, "create " + state->folder.string()));

  auto file_rows = store::store_list_row_ids(s, kIndexFileTable);
  if (!file_rows) return std::unexpected(store_failure(std::move(file_rows.error())));
  std::vector<store::ItemId> unfinished;
  for (const store::RowId& row : *file_rows) {
    auto got = store::store_get_row(s, kIndexFileTable, row);
    if (!got) return std::unexpected(store_failure(std::move(got.error())));
    if (!*got) continue;
    auto record = decode_file_record((*got)->payload);
    if (!record) return std::unexpected(record.error());
    const store::ItemId id{row};
    if (record->state != IndexFileState::Complete || (*got)->item != id) {
      unfinished.push_back(id);
      continue;
    }
    auto key = store::item_key(s, id);
    if (!key) return std::unexpected(SearchError::malformed("index file key"));
    auto [it, fresh] = state->files.try_emplace(
        record->name,
        IndexFileEntry{std::make_shared<const crypto::Key32>(std::move(*key)), id, record->length});
    if (!fresh) return std::unexpected(SearchError::malformed("duplicate index file"));
  }
  if (!unfinished.empty()) {
    if (auto r = store::delete_items(s, unfinished); !r) {
      return std::unexpected(store_failure(std::move(r.error())));
    }
  }

  auto atomic_rows = store::store_list_row_ids(s, kIndexAtomicTable);
  if (!atomic_rows) return std::unexpected(store_failure(std::move(atomic_rows.error())));
  for (const store::RowId& row : *atomic_rows) {
    auto got = store::store_get_row(s, kIndexAtomicTable, row);
    if (!got) return std::unexpected(store_failure(std::move(got.error())));
    if (!*got) continue;
    auto record = decode_atomic_record((*got)->payload);
    if (!record) return std::unexpected(record.error());
    if (atomic_row_id(record->name) != row) {
      return std::unexpected(SearchError::malformed("atomic record id"));
    }
    state->atomic_item = (*got)->item;
    state->atomics[record->name] =
        std::make_shared<const crypto::SecretBytes>(std::move(record->content));
  }
  guard.unlock();

  std::set<store::ItemId> live;
  for (const auto& [name, entry] : state->files) live.insert(entry.id);
  std::vector<std::filesystem::path> strays;
  std::filesystem::directory_iterator it(state->folder, ec);
  if (ec) return std::unexpected(SearchError::io_error(ec, "list " + state->folder.string()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string name = it->path().filename().string();
    const auto id = name.size() == 32 ? proto::id16_from_hex(name) : std::nullopt;
    if (!id || !live.contains(store::ItemId{*id})) strays.push_back(it->path());
  }
  if (ec) return std::unexpected(SearchError::io_error(ec, "list " + state->folder.string()));
  for (const auto& p : strays) {
    if (auto r = shred_index_file(p); !r) return std::unexpected(r.error());
  }
  return state;
}

IndexResult<void> drop_index_storage(store::Store& s) {
  // Every item that owns a row of either table goes whole: a file's item holds its record and
  // key, the directory's own item its atomic records.
  std::set<store::ItemId> owners;
  for (const std::string_view table : {kIndexFileTable, kIndexAtomicTable}) {
    auto rows = store::store_list_row_ids(s, table);
    if (!rows) return std::unexpected(store_failure(std::move(rows.error())));
    for (const store::RowId& row : *rows) {
      auto got = store::store_get_row(s, table, row);
      if (!got) return std::unexpected(store_failure(std::move(got.error())));
      if (*got) owners.insert((*got)->item);
    }
  }
  if (!owners.empty()) {
    const std::vector<store::ItemId> ids(owners.begin(), owners.end());
    if (auto r = store::delete_items(s, ids); !r) {
      return std::unexpected(store_failure(std::move(r.error())));
    }
  }
  // The chunk files' keys are gone with their items: what is left of them is only removed.
  const std::filesystem::path folder = s.directory / kIndexFolder;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) return std::unexpected(SearchError::io_error(ec, "remove " + folder.string()));
  return {};
}

// --- reading -----------------------------------------------------------------------------------

IndexDirectoryResult<std::shared_ptr<IndexFileHandle>> open_index_file(
    const IndexDirectoryShared& state, std::string_view name) {
  IndexFileEntry entry;
  {
    // The open count is raised before the files map lets go, so a delete that follows finds the
    // handle and leaves the chunk file to it.
    const std::shared_lock lock(state->files_mutex);
    const auto it = state->files.find(std::string(name));
    if (it == state->files.end())
      return std::unexpected(of_form(IndexDirectoryError::Form::NotFound));
    entry = it->second;
    const std::lock_guard open(state->open_mutex);
    auto& count = state->open_counts[entry.id];
    if (count != UINT64_MAX) ++count;
  }
  const auto path = state->chunk_path(entry.id);
  IndexFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  IndexResult<ChunkReader> reader =
      fd ? open_chunk_reader(std::move(fd), entry.key, entry.id, entry.length)
         : std::unexpected(SearchError::last_io_error("open " + path.string()));
  if (!reader) {
    if (const auto shred = release_open(*state, entry.id)) remove_chunk_file(path, *shred);
    return std::unexpected(failed_with(std::move(reader.error())));
  }
  return std::make_shared<IndexFileHandle>(state, std::move(*reader));
}

IndexFileHandle::~IndexFileHandle() {
  const store::ItemId id = reader_.file();
  if (const auto shred = release_open(*state_, id))
    remove_chunk_file(state_->chunk_path(id), *shred);
}

// --- writing -----------------------------------------------------------------------------------

std::uint64_t index_file_chunk_size(std::string_view name) noexcept {
  if (name.ends_with(".fdt")) return kStoredIndexChunkSize;
  for (const std::string_view small : {".fdx", ".frq", ".prx", ".tis"}) {
    if (name.ends_with(small)) return kSmallIndexChunkSize;
  }
  return kIndexChunkSize;
}

std::int32_t index_file_read_buffer(std::string_view name, std::int32_t asked) noexcept {
  constexpr std::int32_t kStoredReadBuffer = 512;
  return index_file_chunk_size(name) == kStoredIndexChunkSize ? std::min(asked, kStoredReadBuffer)
                                                              : asked;
}

IndexDirectoryResult<std::unique_ptr<IndexFileWriter>> create_index_file(
    const IndexDirectoryShared& state, std::string_view name) {
  if (auto c = check_index_file_name(name); !c) return std::unexpected(failed_with(c.error()));
  {
    const std::lock_guard lock(state->writers_mutex);
    if (!state->writers.emplace(name).second) {
      return std::unexpected(of_form(IndexDirectoryError::Form::AlreadyExists));
    }
  }
  const std::string owned(name);
  bool reused = false;
  {
    const std::lock_guard lock(state->pending_mutex);
    reused = std::any_of(state->pending_deletes.begin(), state->pending_deletes.end(),
                         [&](const auto& d) { return d.name == name; });
  }
  // A name whose deleted file may still have a complete record: that item goes first, so the
  // store never holds two complete records of one name.
  if (reused) {
    if (auto r = flush_index_store_work(*state); !r) {
      remove_writer(*state, name);
      return std::unexpected(failed_with(r.error()));
    }
  }
  bool taken = false;
  {
    const std::shared_lock lock(state->files_mutex);
    taken = state->files.contains(owned);
  }
  if (!taken) {
    const std::lock_guard lock(state->atomic_mutex);
    taken = state->atomics.contains(owned);
  }
  if (taken) {
    remove_writer(*state, name);
    return std::unexpected(of_form(IndexDirectoryError::Form::AlreadyExists));
  }
  const auto fail = [&](SearchError e) {
    remove_writer(*state, name);
    return std::unexpected(failed_with(std::move(e)));
  };
  // The item is made here, without the store: it enters the store when the file is finished and
  // its commit point is written.
  auto item = store::stage_item();
  if (!item) return fail(store_failure(std::move(item.error())));
  const auto path = state->chunk_path(item->item);
  IndexFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  IndexResult<void> opened;
  if (!fd) {
    opened = std::unexpected(SearchError::last_io_error("create " + path.string()));
  } else {
    const std::array<std::uint8_t, 1> header{index_chunk_header(index_file_chunk_size(owned))};
    while (::pwrite(fd.get(), header.data(), 1, 0) != 1) {
      if (errno == EINTR) continue;
      opened = std::unexpected(SearchError::last_io_error("write " + path.string()));
      break;
    }
  }
  if (!opened) {
    fd.reset();
    remove_chunk_file(path, false);
    return fail(opened.error());
  }
  return std::make_unique<IndexFileWriter>(state, owned, std::move(*item), std::move(fd));
}

IndexFileWriter::IndexFileWriter(IndexDirectoryShared state, std::string name,
                                 store::StagedItem item, IndexFd fd)
    : state_(std::move(state)),
      name_(std::move(name)),
      item_(std::move(item)),
      key_(std::make_shared<const crypto::Key32>(item_.key)),
      chunks_(std::move(fd), key_, item_.item, index_file_chunk_size(name_)) {}

IndexResult<void> IndexFileWriter::write(proto::ByteView bytes) {
  if (finished_) return std::unexpected(index_writer_failure("write after terminate"));
  return chunks_.append(bytes);
}

IndexResult<void> IndexFileWriter::overwrite(std::uint64_t offset, proto::ByteView bytes) {
  if (finished_) return std::unexpected(index_writer_failure("write after terminate"));
  return chunks_.overwrite(offset, bytes);
}

IndexResult<void> IndexFileWriter::finish() {
  if (finished_) return {};
  if (auto f = chunks_.finish(); !f) return f;
  if (auto c = check_index_file_name(name_); !c) return c;
  auto record = encode_file_record(name_, chunks_.accepted(), IndexFileState::Complete);
  if (!record) return std::unexpected(record.error());
  {
    const std::lock_guard lock(state_->pending_mutex);
    state_->pending_files.push_back({item_, std::move(*record)});
  }
  {
    const std::unique_lock lock(state_->files_mutex);
    state_->files.insert_or_assign(name_, IndexFileEntry{key_, item_.item, chunks_.accepted()});
  }
  remove_writer(*state_, name_);
  finished_ = true;
  return {};
}

IndexFileWriter::~IndexFileWriter() {
  if (finished_) return;
  chunks_.close();
  remove_chunk_file(state_->chunk_path(item_.item), false);
  remove_writer(*state_, name_);
}

// --- atomic files ------------------------------------------------------------------------------

IndexDirectoryResult<std::shared_ptr<const crypto::SecretBytes>> read_atomic_file(
    const IndexDirectoryState& state, std::string_view name) {
  const std::lock_guard lock(state.atomic_mutex);
  const auto it = state.atomics.find(std::string(name));
  if (it == state.atomics.end())
    return std::unexpected(of_form(IndexDirectoryError::Form::NotFound));
  return it->second;
}

namespace {

// The commit marker only tells the engine which "segments_N" is the newest, which it also finds by
// listing them; one older than the newest is harmless. So once the atomic files have their item,
// its row waits for the next store transaction (the flush after a commit that deleted stored
// files, or the next commit point), and its write takes no lock of the store. True when it waits.
bool write_atomic_row_later(IndexDirectoryState& state, std::string_view name) {
  if (name != kIndexCommitMarker || !state.atomic_item) return false;
  const std::string owned(name);
  const std::lock_guard pending(state.pending_mutex);
  state.pending_atomic_deletes.erase(owned);
  state.pending_atomic_writes.emplace(owned);
  return true;
}

// With the atomic map's lock held: the row in one transaction with the waiting store work, after
// the finished files are flushed to disk.
IndexResult<void> write_atomic_row_now(IndexDirectoryState& state, std::string_view name,
                                       proto::ByteView content) {
  const crypto::SecretBytes record = encode_atomic_record(name, content);
  if (auto s = sync_pending_files(state); !s) return s;
  auto guard = state.store->lock_blocking();
  {
    std::unique_lock pending(state.pending_mutex);
    // The row is written below: a deletion of it, or a waiting write of its old content, is void.
    const std::string owned(name);
    const bool was_deleted = state.pending_atomic_deletes.erase(owned) > 0;
    const bool was_waiting = state.pending_atomic_writes.erase(owned) > 0;
    auto item =
        store::store_transaction(*guard, [&](store::StoreTxn& txn) -> IndexResult<store::ItemId> {
          if (auto w = write_pending_records(txn, state); !w) return std::unexpected(w.error());
          store::ItemId owner;
          if (state.atomic_item) {
            owner = *state.atomic_item;
          } else {
            auto made = store::txn_create_item(txn);
            if (!made) return std::unexpected(store_failure(std::move(made.error())));
            owner = *made;
          }
          if (auto w = put_atomic_row(txn, owner, name, record); !w)
            return std::unexpected(w.error());
          return owner;
        });
    if (!item) {
      if (was_deleted) state.pending_atomic_deletes.emplace(name);
      if (was_waiting) state.pending_atomic_writes.emplace(name);
      return std::unexpected(item.error());
    }
    clear_written(state);
    state.atomic_item = *item;
  }
  return {};
}

}  // namespace

IndexResult<void> write_atomic_file(IndexDirectoryState& state, std::string_view name,
                                    proto::ByteView content) {
  if (auto c = check_index_file_name(name); !c) return c;
  auto stored = std::make_shared<const crypto::SecretBytes>(content.begin(), content.end());
  {
    const std::lock_guard lock(state.atomic_mutex);
    if (!write_atomic_row_later(state, name)) {
      if (auto w = write_atomic_row_now(state, name, content); !w) return w;
    }
    state.atomics[std::string(name)] = std::move(stored);
  }
  // Outside the atomic map's lock: a watcher reads the new commit.
  if (name == kIndexCommitMarker) notify_commit_watchers(state);
  return {};
}

IndexResult<void> flush_index_store_work(IndexDirectoryState& state, IndexFlush scope) {
  {
    const std::lock_guard pending(state.pending_mutex);
    const bool items = !state.pending_files.empty() || !state.pending_deletes.empty();
    const bool atomics =
        !state.pending_atomic_deletes.empty() || !state.pending_atomic_writes.empty();
    if (!items && (scope == IndexFlush::Items || !atomics)) return {};
  }
  if (auto s = sync_pending_files(state); !s) return s;
  std::vector<store::ItemId> deleted;
  store::StoreResult<void> maintained;
  {
    const std::lock_guard lock(state.atomic_mutex);
    auto guard = state.store->lock_blocking();
    const std::lock_guard pending(state.pending_mutex);
    // Items the store keeps under hold stay pending until the hold ends.
    std::vector<IndexDirectoryState::PendingDelete> kept;
    for (const auto& d : state.pending_deletes) {
      if (guard->held.contains(d.id)) {
        kept.push_back(d);
      } else {
        deleted.push_back(d.id);
      }
    }
    auto written = store::store_transaction(*guard, [&](store::StoreTxn& txn) -> IndexResult<void> {
      if (auto w = write_pending_records(txn, state); !w) return w;
      for (const auto& id : deleted) {
        if (auto r = store::txn_delete_item(txn, id); !r)
          return std::unexpected(store_failure(std::move(r.error())));
      }
      return {};
    });
    if (!written) return written;  // nothing was written: the work stays as it was
    clear_written(state);
    state.pending_deletes = std::move(kept);
    // The deleted records and keys leave the log and the free pages, as every item deletion's do.
    if (!deleted.empty()) maintained = store::run_store_maintenance(*guard);
  }
  remove_deleted(state, deleted, true);
  if (!maintained) return std::unexpected(store_failure(std::move(maintained.error())));
  return {};
}

// --- deleting ----------------------------------------------------------------------------------

IndexDirectoryResult<void> delete_index_file(IndexDirectoryState& state, std::string_view name) {
  const std::string owned(name);
  {
    // Under the atomic map's lock, so that a write of the same name comes wholly before or after.
    const std::lock_guard lock(state.atomic_mutex);
    if (state.atomics.erase(owned) > 0) {
      const std::lock_guard pending(state.pending_mutex);
      state.pending_atomic_writes.erase(owned);
      state.pending_atomic_deletes.emplace(owned);
      return {};
    }
  }

  IndexFileEntry entry;
  {
    const std::unique_lock lock(state.files_mutex);
    const auto it = state.files.find(owned);
    if (it == state.files.end())
      return std::unexpected(of_form(IndexDirectoryError::Form::NotFound));
    entry = std::move(it->second);
    state.files.erase(it);
  }
  state.cache.purge(entry.id);
  bool stored = false;
  {
    const std::lock_guard lock(state.pending_mutex);
    stored = std::erase_if(state.pending_files,
                           [&](const auto& f) { return f.item.item == entry.id; }) == 0;
    if (stored) state.pending_deletes.push_back({entry.id, owned});
  }
  // A file that never reached the store has no store work: only its chunk file goes.
  if (!stored) remove_deleted(state, {entry.id}, false);
  return {};
}

// --- look-ups ----------------------------------------------------------------------------------

bool index_file_exists(IndexDirectoryState& state, std::string_view name) {
  const std::string owned(name);
  {
    const std::shared_lock lock(state.files_mutex);
    if (state.files.contains(owned)) return true;
  }
  {
    const std::lock_guard lock(state.writers_mutex);
    if (state.writers.contains(name)) return true;
  }
  const std::lock_guard lock(state.atomic_mutex);
  return state.atomics.contains(owned);
}

std::optional<std::uint64_t> index_file_length(IndexDirectoryState& state, std::string_view name) {
  const std::string owned(name);
  {
    const std::shared_lock lock(state.files_mutex);
    if (const auto it = state.files.find(owned); it != state.files.end()) return it->second.length;
  }
  const std::lock_guard lock(state.atomic_mutex);
  if (const auto it = state.atomics.find(owned); it != state.atomics.end()) {
    return it->second->size();
  }
  return std::nullopt;
}

std::vector<std::string> list_index_files(IndexDirectoryState& state) {
  std::vector<std::string> out;
  {
    const std::shared_lock lock(state.files_mutex);
    for (const auto& [name, entry] : state.files) out.push_back(name);
  }
  const std::lock_guard lock(state.atomic_mutex);
  for (const auto& [name, content] : state.atomics) out.push_back(name);
  return out;
}

std::set<store::ItemId> live_index_file_ids(const IndexDirectoryState& state) {
  std::set<store::ItemId> out;
  const std::shared_lock lock(state.files_mutex);
  for (const auto& [name, entry] : state.files) out.insert(entry.id);
  return out;
}

std::size_t complete_index_file_count(const IndexDirectoryState& state) {
  const std::shared_lock lock(state.files_mutex);
  return state.files.size();
}

// --- locks and watchers ------------------------------------------------------------------------

IndexDirectoryResult<std::unique_ptr<IndexLockGuard>> acquire_index_lock(
    const IndexDirectoryShared& state, std::string_view path, bool blocking) {
  std::unique_lock lock(state->locks_mutex);
  while (!state->held_locks.emplace(path).second) {
    if (!blocking) return std::unexpected(of_form(IndexDirectoryError::Form::LockBusy));
    state->locks_changed.wait(lock);
  }
  return std::make_unique<IndexLockGuard>(state, std::string(path));
}

bool index_lock_held(IndexDirectoryState& state, std::string_view path) {
  const std::lock_guard lock(state.locks_mutex);
  return state.held_locks.contains(path);
}

IndexLockGuard::~IndexLockGuard() {
  {
    const std::lock_guard lock(state_->locks_mutex);
    if (const auto it = state_->held_locks.find(path_); it != state_->held_locks.end()) {
      state_->held_locks.erase(it);
    }
  }
  state_->locks_changed.notify_all();
}

std::unique_ptr<IndexWatchHandle> watch_index_commits(const IndexDirectoryShared& state,
                                                      std::function<void()> callback) {
  const std::lock_guard lock(state->watchers_mutex);
  const std::uint64_t id = state->next_watcher++;
  state->watchers.emplace(id, std::move(callback));
  return std::make_unique<IndexWatchHandle>(state, id);
}

IndexWatchHandle::~IndexWatchHandle() {
  const std::lock_guard lock(state_->watchers_mutex);
  state_->watchers.erase(id_);
}

}  // namespace vantrel::search
