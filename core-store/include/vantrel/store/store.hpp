#pragma once
// The encrypted local store of one account: a directory holding `store.db` (SQLite), `store.lock`
// (held while the store is open) and `blobs/` (sealed blob files named by their blob id). Every
// row and blob is sealed under its item's key; see key_store.hpp for the key hierarchy.
//
// A Store is used by one thread at a time: its owner keeps it behind a lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "vantrel/crypto/primitives.hpp"
#include "vantrel/store/database.hpp"
#include "vantrel/store/group_commit.hpp"
#include "vantrel/store/item_id.hpp"
#include "vantrel/store/key_store.hpp"
#include "vantrel/store/lock_file.hpp"
#include "vantrel/store/log_checkpoint.hpp"
#include "vantrel/store/store_error.hpp"

namespace vantrel::store {

// The schema version this program writes and reads.
inline constexpr std::uint32_t kSchemaVersion = 1;
// The largest payload of a row and the largest blob: 64 MiB.
inline constexpr std::size_t kMaxPayload = 67'108'864;

inline constexpr std::string_view kDatabaseFile = "store.db";
inline constexpr std::string_view kLockFile = "store.lock";
inline constexpr std::string_view kBlobDirectory = "blobs";

namespace detail {
struct StoreKeys;
}  // namespace detail

class StoreTxn;

// The item keys, the epoch keys and the master key are private: only the store's own functions
// reach them (through detail::StoreKeys, in the library's sources).
class Store {
 public:
  Store() = default;
  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The current key epoch, and the number of items whose keys the store holds.
  std::uint64_t epoch() const noexcept { return keys_.epoch; }
  std::size_t item_count() const noexcept { return item_keys_.size(); }

  std::filesystem::path directory;
  std::filesystem::path blob_directory;
  Connection connection;
  std::uint8_t wrap_slot = 0;  // the key-store slot that holds the current wrap
  std::set<ItemId> held;       // items under hold: delete_items refuses them
  LockFile lock;
  bool erased = false;  // erase_store ran: the keys are gone, writes are refused
  // The log's group commit (group_commit.hpp); open DeferredSync scopes, and how many of them are
  // carried; whether the connection runs with synchronous=NORMAL for them at the moment.
  std::shared_ptr<GroupCommit> group_commit;
  // The log's checkpoints, off the committing thread (null: SQLite's automatic one).
  std::unique_ptr<LogCheckpointer> checkpointer;
  int deferred_sync = 0;
  int carried_sync = 0;
  bool sync_normal = false;
  // The open joined transaction (transaction.hpp) that every write transaction runs inside, if
  // any; and a test's fault point, called with the step's number (from 1) each time one of its
  // steps is released.
  StoreTxn* joined = nullptr;
  std::function<void(std::uint64_t step)> after_joined_step;

 private:
  friend struct detail::StoreKeys;
  ItemKeyMap item_keys_;
  EpochKeys keys_;            // the epoch key and the bucket keys
  crypto::Key32 master_key_;  // kept to wrap the epoch key of an epoch change
};
struct StoredRow {
  ItemId item;
  crypto::SecretBytes payload;
};

// Opens (creating when absent) the store in `directory`: InUse when its lock file is held,
// SchemaTooNew when the database is newer than this program, WrongMasterKey when the master
// key does not open the key store; Database, Io, Tampered or Malformed otherwise.
StoreResult<Store> open_store(const std::filesystem::path& directory, crypto::KeyView master_key);

// Puts an empty in-memory connection in place of the database, closes the database, clears and
// wipes the key maps and releases the lock file.
StoreResult<void> close_store(Store& store);

// Crypto-erases the whole store: clears the held set, deletes every item with its rows and blobs,
// overwrites both key wraps with one fresh random value, deletes every key bucket, then runs the
// store's maintenance. The store can no longer be opened with any key.
StoreResult<void> erase_store(Store& store);

// Deletes the items with all their rows, blobs and keys in one transaction that also advances
// the epoch, with fresh keys for every bucket touched, so the deleted keys cannot be recovered
// from the files; then a WAL checkpoint and an incremental vacuum. Held when any id is held
// (nothing is deleted). Repeated ids count once.
StoreResult<void> delete_items(Store& store, std::span<const ItemId> ids);

// The held-item set (replaced as a whole by its owner).
inline std::set<ItemId>& held_items(Store& store) { return store.held; }

// A copy of the item's key, or none when the store holds no such item.
std::optional<crypto::Key32> item_key(const Store& store, const ItemId& id);

// WAL checkpoint (truncating the log) and incremental vacuum.
StoreResult<void> run_store_maintenance(Store& store);

// Single operations, each outside any write transaction or in one transaction of its own.
StoreResult<std::optional<StoredRow>> store_get_row(Store& store, std::string_view table,
                                                    const RowId& row_id);
StoreResult<std::vector<RowId>> store_list_row_ids(Store& store, std::string_view table);

// A row as the database holds it, still sealed, with a copy of its owner's key: opened by
// `open_located_row` on any thread, so that a reader of many rows leaves only the database's
// steps to the store's thread.
struct LocatedRow {
  RowId id{};
  ItemId owner{};
  crypto::Key32 key{};
  proto::Bytes sealed;
};
// The row, none when the table has no such row; UnknownItem when its owner's key is not in the
// store, Database or InvalidTableName.
StoreResult<std::optional<LocatedRow>> locate_row(Store& store, std::string_view table,
                                                  const RowId& row_id);
// The row's plaintext, as `store_get_row` answers it: Tampered "row" when it does not open.
StoreResult<StoredRow> open_located_row(std::string_view table, const LocatedRow& row);
StoreResult<void> store_insert_row(Store& store, std::string_view table, const RowId& row_id,
                                   const ItemId& item, proto::ByteView payload);
StoreResult<void> store_update_row(Store& store, std::string_view table, const RowId& row_id,
                                   proto::ByteView payload);
// True when a row was deleted, false when there was none.
StoreResult<bool> store_delete_row(Store& store, std::string_view table, const RowId& row_id);
StoreResult<std::optional<crypto::SecretBytes>> store_get_blob(Store& store, const BlobId& blob_id);
StoreResult<BlobId> store_put_blob(Store& store, const ItemId& item, proto::ByteView bytes);
StoreResult<bool> store_delete_blob(Store& store, const BlobId& blob_id);
StoreResult<ItemId> store_create_item_txn(Store& store);

// True for 1 to 64 characters: a lower-case letter, then lower-case letters, digits and '_'.
bool valid_table_name(std::string_view table) noexcept;

}  // namespace vantrel::store
