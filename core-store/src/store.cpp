/*
 * Opens, maintains, erases and closes a store: a directory holding an SQLite database in WAL mode,
 * a lock file and one sealed file per blob. Opening runs in a fixed order of lock, connection,
 * schema version, keys, blob sweep and log helpers, each stage relying on the ones before it. From
 * then on item keys live in memory; reads look a key up there to open sealed bytes, and writes run
 * inside store_transaction. Deleting items or erasing the store ends with a vacuum and a
 * truncating checkpoint, so that freed pages leave the database file and the log.
 */
#include "vantrel/store/store.hpp"

#include <algorithm>
#include <system_error>

#include "store_internal.hpp"
#include "vantrel/proto/text/hex_digit.hpp"
#include "vantrel/store/blob_read.hpp"
#include "vantrel/store/files.hpp"
#include "vantrel/store/store_reader.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::store {

namespace {

// Settings of the connection, set on every open; none of them writes to the file.
constexpr const char* kConnectionPragmas =
    "PRAGMA secure_delete = ON;"
    "PRAGMA synchronous = FULL;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA trusted_schema = OFF;"
    "PRAGMA cell_size_check = ON;";

// Version 1 of the schema. auto_vacuum must be chosen before the first table exists.
constexpr const char* kSchema =
    "CREATE TABLE key_wrap (slot INTEGER PRIMARY KEY CHECK (slot IN (0, 1)), wrap BLOB NOT NULL);"
    "CREATE TABLE key_store (id INTEGER PRIMARY KEY CHECK (id = 0), record BLOB NOT NULL);"
    "CREATE TABLE key_bucket (idx INTEGER PRIMARY KEY CHECK (idx BETWEEN 0 AND 1023),"
    "  record BLOB NOT NULL);"
    "CREATE TABLE sealed_row (tbl TEXT NOT NULL, id BLOB NOT NULL, item BLOB NOT NULL,"
    "  payload BLOB NOT NULL, PRIMARY KEY (tbl, id));"
    "CREATE INDEX sealed_row_item ON sealed_row (item);"
    "CREATE TABLE blob_file (id BLOB PRIMARY KEY, item BLOB NOT NULL, size INTEGER NOT NULL);"
    "CREATE INDEX blob_file_item ON blob_file (item);";

// SQLite names the write-ahead log after the database file with "-wal" appended, so the name is
// derived from kDatabaseFile and cannot be chosen freely.
std::filesystem::path wal_path(const std::filesystem::path& directory) {
  return directory / (std::string(kDatabaseFile) + "-wal");
}

// Answers the first column of the first row, and 0 when the statement gives no row, so a caller
// cannot tell an absent value from a stored zero.
StoreResult<std::int64_t> query_int(Connection& c, std::string_view sql) {
  auto stmt = c.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->column_int(0) : 0;
}

// The text reads, for example, "list /s/blobs"; store_error_message later adds the system's
// wording for the code.
StoreError fs_error(const std::error_code& ec, const char* op, const std::filesystem::path& p) {
  return StoreError::io(ec.value(), std::string(op) + " " + p.string());
}

// Creates the schema and the first key store in one transaction.
StoreResult<void> initialise(Store& store) {
  if (auto r = execute_statement(store.connection, "PRAGMA auto_vacuum = INCREMENTAL"); !r)
    return r;
  // SQLite cannot switch to WAL inside a transaction, so this precedes BEGIN. A run that stops
  // before COMMIT leaves version 0 and no tables, which open_store takes for a fresh database
  // again.
  if (auto r = execute_statement(store.connection, "PRAGMA journal_mode = WAL"); !r) return r;
  // Made before BEGIN, so that a failure here has no transaction to roll back.
  auto keys = fresh_epoch_keys(1);
  if (!keys) return std::unexpected(keys.error());
  if (auto r = execute_statement(store.connection, "BEGIN IMMEDIATE"); !r) return r;
  // The steps sit in a lambda so that each early return reaches the one rollback below.
  auto body = [&]() -> StoreResult<void> {
    if (auto r = execute_statement(store.connection, kSchema); !r) return r;
    if (auto r = write_key_store(store.connection, detail::master_key(store).view(), *keys, 0); !r)
      return r;
    // SQLite rolls user_version back together with the tables, so a version other than 0 means
    // that schema and key store were committed with it.
    if (auto r = execute_statement(store.connection,
                                   "PRAGMA user_version = " + std::to_string(kSchemaVersion));
        !r) {
      return r;
    }
    return execute_statement(store.connection, "COMMIT");
  };
  if (auto r = body(); !r) {
    // After some errors SQLite has already ended the transaction itself, and there is nothing left
    // to roll back.
    if (store.connection.in_transaction()) (void)execute_statement(store.connection, "ROLLBACK");
    return r;
  }
  // Taken over only once COMMIT succeeded. Slot 0 is the one written above, so the first epoch
  // change goes to slot 1 - 0 = 1.
  detail::epoch_keys(store) = std::move(*keys);
  store.wrap_slot = 0;
  return {};
}

// Shreds every file of the blob directory that no blob row names: files of transactions that
// never committed, and removed files whose shredding a crash interrupted.
StoreResult<void> sweep_blob_directory(Store& store) {
  // Must run before any transaction starts: a blob's file is written before its row is inserted,
  // so a sweep in between would take a file that is about to be named.
  std::error_code ec;
  std::filesystem::directory_iterator it(store.blob_directory, ec);
  if (ec) return std::unexpected(fs_error(ec, "list", store.blob_directory));
  // Collected first and shredded after the walk, so that the directory does not change under the
  // iterator.
  std::vector<std::filesystem::path> orphans;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fs_error(ec, "list", store.blob_directory));
    const std::string name = it->path().filename().string();
    BlobId id;
    // Only names of 32 lowercase hex digits count as blobs; other files in the directory are left
    // alone. Two digits make one byte: "3f" gives 3 << 4 | 15 = 63.
    bool is_blob_name = name.size() == 32;
    for (std::size_t i = 0; is_blob_name && i < 16; ++i) {
      const int hi = proto::lower_hex_digit_value(name[2 * i]);
      const int lo = proto::lower_hex_digit_value(name[2 * i + 1]);
      if (hi < 0 || lo < 0)
        is_blob_name = false;
      else
        id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (!is_blob_name) continue;
    auto stmt = store.connection.cached("SELECT 1 FROM blob_file WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind_blob(1, id); !r) return r;
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) orphans.push_back(it->path());
  }
  // A file that could not be shredded does not fail the open: still without a row, it is met again
  // by the sweep of the next open.
  for (const auto& p : orphans) (void)shred_blob_file(p);
  if (!orphans.empty()) flush_path_to_disk(store.blob_directory);
  return {};
}

// A connection to the store's database in `directory` with the store's pragmas set.
StoreResult<Connection> open_database(const std::filesystem::path& directory) {
  auto conn = Connection::open_file(directory / kDatabaseFile);
  if (!conn) return std::unexpected(conn.error());
  if (auto r = execute_statement(*conn, kConnectionPragmas); !r) return std::unexpected(r.error());
  return conn;
}

// The log's shared syncs and its checkpoints, for a store whose connection is open and whose
// schema is in place.
void start_log(Store& store) {
  const std::filesystem::path wal = wal_path(store.directory);
  // No other connection is open yet: the log can take its full size before the first commit.
  if (log_reserve_wanted()) {
    // The reservation is optional: when the page size cannot be read or the reservation fails,
    // opening goes on without it.
    if (auto page = query_int(store.connection, "PRAGMA page_size")) {
      (void)reserve_log_file(wal, *page);
    }
  }
  store.group_commit = std::make_shared<GroupCommit>(wal);
  store.checkpointer = std::make_unique<LogCheckpointer>(store.directory / kDatabaseFile);
  // Has its counterpart in close_store, which detaches from the same handle before the
  // checkpointer is destroyed.
  store.checkpointer->attach(store.connection.handle());
}

// The master key is not touched here; close_store clears it separately.
void wipe_keys(Store& store) noexcept {
  detail::item_keys(store).clear();
  detail::epoch_keys(store).epoch_key.clear();
  for (auto& k : detail::epoch_keys(store).bucket_keys) k.clear();
}

}  // namespace

// Opens the store in `directory`, or creates one where the database has neither a version nor
// tables. Up to the last return the Store is a local, so a failure at any stage destroys what was
// set up so far and hands out only the error.
StoreResult<Store> open_store(const std::filesystem::path& directory, crypto::KeyView master_key) {
  Store store;
  store.directory = directory;
  store.blob_directory = directory / kBlobDirectory;
  detail::master_key(store) = crypto::Key32(master_key);

  std::error_code ec;
  std::filesystem::create_directories(store.blob_directory, ec);
  if (ec) return std::unexpected(fs_error(ec, "create", store.blob_directory));

  // Taken before the database is opened, so that whoever fails to get the lock has not yet created
  // a schema or swept any file.
  auto lock = LockFile::acquire(directory / kLockFile);
  if (!lock) return std::unexpected(lock.error());
  store.lock = std::move(*lock);

  auto conn = open_database(directory);
  if (!conn) return std::unexpected(conn.error());
  store.connection = std::move(*conn);

  auto version = query_int(store.connection, "PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  if (*version < 0 || *version > static_cast<std::int64_t>(kSchemaVersion)) {
    return std::unexpected(
        StoreError::schema_too_new(static_cast<std::uint32_t>(*version), kSchemaVersion));
  }
  if (*version == 0) {
    // SQLite reports version 0 for a database whose version was never set. If it has tables all
    // the same, initialise did not make them, and the schema is not added beside them.
    auto tables = query_int(store.connection, "SELECT count(*) FROM sqlite_schema");
    if (!tables) return std::unexpected(tables.error());
    if (*tables != 0) return std::unexpected(StoreError::malformed("store schema"));
    if (auto r = initialise(store); !r) return std::unexpected(r.error());
    start_log(store);
    return store;
  }

  if (auto r = execute_statement(store.connection, "PRAGMA journal_mode = WAL"); !r) {
    return std::unexpected(r.error());
  }
  // The slot comes back with the keys because the next epoch change must write to the other one
  // (see StoreTxn::commit).
  auto opened = read_key_store(store.connection, detail::master_key(store).view());
  if (!opened) return std::unexpected(opened.error());
  detail::epoch_keys(store) = std::move(opened->keys);
  store.wrap_slot = opened->slot;
  // Fills the item key map using the bucket keys, so the epoch keys have to be in place first.
  if (auto r = load_key_buckets(store.connection, detail::epoch_keys(store).bucket_keys,
                                detail::item_keys(store));
      !r) {
    return std::unexpected(r.error());
  }
  // Comes after the keys, so that a master key that fails to open the store returns before any
  // file is shredded.
  if (auto r = sweep_blob_directory(store); !r) return std::unexpected(r.error());
  start_log(store);
  return store;
}

// Gives a second connection to an open store, for reading only. It takes no lock of its own and
// has no log helpers; the item keys are assigned from the store's as they stand now, while master
// and epoch keys are not passed on.
StoreResult<Store> open_store_reader(const Store& store) {
  Store reader;
  reader.directory = store.directory;
  reader.blob_directory = store.blob_directory;
  auto conn = open_database(store.directory);
  if (!conn) return std::unexpected(conn.error());
  reader.connection = std::move(*conn);
  if (auto r = execute_statement(reader.connection, "PRAGMA query_only = ON"); !r) {
    return std::unexpected(r.error());
  }
  // StoreTxn::begin refuses a store marked erased, so no write transaction can start on a reader,
  // besides SQLite's own query_only.
  reader.erased = true;
  detail::item_keys(reader) = detail::item_keys(store);
  return reader;
}

// Takes the store apart in the reverse sense of opening: log helpers first, then keys, connection
// and lock. A failed last sync is reported ahead of a failed close, but both steps are carried out
// either way.
StoreResult<void> close_store(Store& store) {
  // Whatever was committed without its sync reaches the disk before the log goes away.
  if (store.checkpointer) {
    // Detached while the checkpointer still exists and the connection is still open.
    LogCheckpointer::detach(store.connection.handle());
    store.checkpointer.reset();
  }
  StoreResult<void> synced;
  if (store.group_commit) synced = store.group_commit->close();
  store.group_commit.reset();
  auto memory = Connection::open_memory();
  if (!memory) return std::unexpected(memory.error());
  // An in-memory database takes the connection's place, so the Store keeps an open connection
  // while the real one is closed on its own.
  Connection real = std::exchange(store.connection, std::move(*memory));
  wipe_keys(store);
  detail::master_key(store).clear();
  store.held.clear();
  auto closed = real.close();
  // Released after the connection is closed, so that the next holder does not meet this connection
  // still open on the file.
  store.lock.release();
  if (!synced) return synced;
  return closed;
}

StoreResult<void> run_store_maintenance(Store& store) {
  // The vacuum commits on its own, outside any transaction of ours: with the log's sync.
  if (auto r = detail::set_commit_sync(store, false); !r) return r;
  if (auto r = execute_statement(store.connection, "PRAGMA incremental_vacuum"); !r) return r;
  // The truncating checkpoint runs alone: beside another it would find the log busy and keep it.
  std::unique_lock<std::mutex> paused;
  if (store.checkpointer) paused = store.checkpointer->pause();
  // `paused` lives to the end of the function, so the checkpointer stays paused until this
  // checkpoint has returned.
  return execute_statement(store.connection, "PRAGMA wal_checkpoint(TRUNCATE)");
}

// Holds do not stop an erasure: they are dropped first, unlike in delete_items, which refuses held
// items. Blob files are only noted inside the transaction and shredded after its commit.
StoreResult<void> erase_store(Store& store) {
  store.held.clear();
  auto erased = store_transaction(store, [](StoreTxn& txn) -> StoreResult<void> {
    auto blobs = detail::blob_ids(txn.store(), nullptr);
    if (!blobs) return std::unexpected(blobs.error());
    for (const auto& id : *blobs) {
      if (auto r = txn_delete_blob(txn, id); !r) return std::unexpected(r.error());
    }
    if (auto r =
            execute_statement(txn.connection(), "DELETE FROM sealed_row; DELETE FROM key_bucket;");
        !r) {
      return r;
    }
    // In the same transaction as the deletions, so that the key wraps and the rows change together
    // or not at all.
    return overwrite_key_wraps(txn.connection());
  });
  if (!erased) return erased;
  wipe_keys(store);
  // From here on StoreTxn::begin answers WrongMasterKey, so nothing can be written without the
  // wiped keys.
  store.erased = true;
  return run_store_maintenance(store);
}

StoreResult<void> delete_items(Store& store, std::span<const ItemId> ids) {
  // Checked for the whole list before anything is deleted: one held item refuses the call, and the
  // others stay as well.
  if (std::any_of(ids.begin(), ids.end(),
                  [&](const ItemId& id) { return store.held.contains(id); })) {
    return std::unexpected(StoreError::held());
  }
  std::vector<ItemId> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  // Each item is deleted once however often it is named: {b, a, b} becomes {a, b}. An empty list
  // returns without a transaction or a vacuum.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  if (sorted.empty()) return {};
  auto deleted = store_transaction(store, [&](StoreTxn& txn) -> StoreResult<void> {
    for (const auto& id : sorted) {
      if (auto r = txn_delete_item(txn, id); !r) return r;
    }
    return {};
  });
  if (!deleted) return deleted;
  return run_store_maintenance(store);
}

// Hands out the key by value, so the caller does not depend on the map's entry staying in place.
std::optional<crypto::Key32> item_key(const Store& store, const ItemId& id) {
  const crypto::Key32* key = detail::item_keys(store).find(id);
  if (key == nullptr) return std::nullopt;
  return *key;
}

StoreResult<std::optional<StoredRow>> store_get_row(Store& store, std::string_view table,
                                                    const RowId& row_id) {
  return detail::read_row(store, table, row_id);
}

StoreResult<std::vector<RowId>> store_list_row_ids(Store& store, std::string_view table) {
  return detail::read_row_ids(store, table);
}

StoreResult<void> store_insert_row(Store& store, std::string_view table, const RowId& row_id,
                                   const ItemId& item, proto::ByteView payload) {
  return store_transaction(
      store, [&](StoreTxn& txn) { return txn_insert_row(txn, table, row_id, item, payload); });
}

StoreResult<void> store_update_row(Store& store, std::string_view table, const RowId& row_id,
                                   proto::ByteView payload) {
  return store_transaction(
      store, [&](StoreTxn& txn) { return txn_update_row(txn, table, row_id, payload); });
}

StoreResult<bool> store_delete_row(Store& store, std::string_view table, const RowId& row_id) {
  return store_transaction(store,
                           [&](StoreTxn& txn) { return txn_delete_row(txn, table, row_id); });
}

// Gathers what read_located_blob needs: id, owner, key and path. An id without a row gives an
// empty optional, whereas a row whose item has no key is the error UnknownItem.
StoreResult<std::optional<LocatedBlob>> locate_blob(Store& store, const BlobId& blob_id) {
  LocatedBlob out;
  {
    auto stmt = store.connection.cached("SELECT item FROM blob_file WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind_blob(1, blob_id); !r) return std::unexpected(r.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<LocatedBlob>{};
    auto item = detail::id_column(stmt->column_blob(0), "blob");
    if (!item) return std::unexpected(item.error());
    // Copied out because the column's bytes go with the statement, which ends with this block.
    out.owner.bytes = *item;
  }
  const crypto::Key32* key = detail::item_keys(store).find(out.owner);
  if (key == nullptr) return std::unexpected(StoreError::unknown_item());
  out.id = blob_id;
  out.key = *key;
  out.path = detail::blob_path(store, blob_id);
  return std::optional<LocatedBlob>{std::move(out)};
}

// Works from the LocatedBlob alone and touches neither a Store nor its connection.
StoreResult<crypto::SecretBytes> read_located_blob(const LocatedBlob& blob) {
  auto sealed = read_whole_file(blob.path, sealed_envelope_size(kMaxPayload));
  if (!sealed) {
    // txn_put_blob_as refuses more than kMaxPayload bytes, so a file beyond the sealed size of
    // that limit was not written by it and counts as tampered. Other read errors pass through
    // unchanged.
    if (sealed.error().kind == StoreError::Kind::TooLarge) {
      return std::unexpected(StoreError::tampered("blob"));
    }
    return std::unexpected(sealed.error());
  }
  // Binds the file to its blob id and owner: the sealed bytes of another blob put under this name
  // fail to open.
  const Bytes ad = detail::blob_ad(blob.id, blob.owner);
  auto plain = open_envelope(blob.key.view(), ad, *sealed);
  if (!plain) return std::unexpected(StoreError::tampered("blob"));
  return std::move(*plain);
}

StoreResult<std::optional<crypto::SecretBytes>> store_get_blob(Store& store,
                                                               const BlobId& blob_id) {
  auto located = locate_blob(store, blob_id);
  if (!located) return std::unexpected(located.error());
  if (!*located) return std::optional<crypto::SecretBytes>{};
  auto plain = read_located_blob(**located);
  if (!plain) return std::unexpected(plain.error());
  return std::optional<crypto::SecretBytes>{std::move(*plain)};
}

StoreResult<BlobId> store_put_blob(Store& store, const ItemId& item, proto::ByteView bytes) {
  return store_transaction(store, [&](StoreTxn& txn) { return txn_put_blob(txn, item, bytes); });
}

StoreResult<bool> store_delete_blob(Store& store, const BlobId& blob_id) {
  return store_transaction(store, [&](StoreTxn& txn) { return txn_delete_blob(txn, blob_id); });
}

StoreResult<ItemId> store_create_item_txn(Store& store) {
  return store_transaction(store, [](StoreTxn& txn) { return txn_create_item(txn); });
}

}  // namespace vantrel::store
