#pragma once
// Pieces shared by the store's own modules.

#include <optional>
#include <string_view>
#include <vector>

#include "vantrel/store/backup.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::store::detail {

// The store's keys, for the store's own functions.
struct StoreKeys {
  static ItemKeyMap& item_keys(Store& s) noexcept { return s.item_keys_; }
  static const ItemKeyMap& item_keys(const Store& s) noexcept { return s.item_keys_; }
  static EpochKeys& epoch_keys(Store& s) noexcept { return s.keys_; }
  static crypto::Key32& master_key(Store& s) noexcept { return s.master_key_; }
};
inline ItemKeyMap& item_keys(Store& s) noexcept { return StoreKeys::item_keys(s); }
inline const ItemKeyMap& item_keys(const Store& s) noexcept { return StoreKeys::item_keys(s); }
inline EpochKeys& epoch_keys(Store& s) noexcept { return StoreKeys::epoch_keys(s); }
inline crypto::Key32& master_key(Store& s) noexcept { return StoreKeys::master_key(s); }

// The associated data of a row: label, table length and name, row id, owning item.
struct RowAd {
  std::uint8_t bytes[20 + 1 + 64 + 16 + 16];
  std::size_t size = 0;
  proto::ByteView view() const noexcept { return {bytes, size}; }
};
RowAd row_ad(std::string_view table, const RowId& row_id, const ItemId& item) noexcept;

// The associated data of a blob file: label, blob id, owning item.
proto::Bytes blob_ad(const BlobId& blob_id, const ItemId& item);

// The path of a blob's file.
std::filesystem::path blob_path(const Store& store, const BlobId& blob_id);

// Reads and opens one row, in or outside a transaction.
StoreResult<std::optional<StoredRow>> read_row(Store& store, std::string_view table,
                                               const RowId& row_id);
StoreResult<std::vector<RowId>> read_row_ids(Store& store, std::string_view table);

// The ids of the blobs of one item (or of every blob when `owner` is null), ascending.
StoreResult<std::vector<BlobId>> blob_ids(Store& store, const ItemId* owner);

// Runs one statement without results that takes effect when it runs (BEGIN, COMMIT, ROLLBACK, a
// savepoint) through the connection's cache: prepared once per connection, reset after each
// run. Not for a pragma: SQLite applies most pragmas while preparing them, so a cached one
// would do nothing when run again (those go through `execute_statement`).
StoreResult<void> run_cached(Connection& connection, std::string_view sql);

// Sets how the next write transaction commits: without the log's sync (`defer`, inside a
// DeferredSync scope) or syncing it. The pragma runs only when the level differs from the one
// set; a scope's end leaves its level in place for the next write to change, so jobs that follow
// one another in scopes set it once, not twice each.
StoreResult<void> set_commit_sync(Store& store, bool defer);

// An id column: exactly 16 bytes, else Tampered(what).
StoreResult<proto::Id16> id_column(proto::ByteView column, std::string_view what);

// Enters an item of a chosen id with a fresh key (AlreadyExists when the map holds it).
StoreResult<void> txn_create_item_as(StoreTxn& txn, const ItemId& id);
// Enters an item of a chosen id with the given key (AlreadyExists when the map holds it).
StoreResult<void> txn_create_item_with_key(StoreTxn& txn, const ItemId& id,
                                           const crypto::Key32& key);
// Seals `bytes` under the item's key and writes them to a new file at `path`, synced
// (AlreadyExists when the file exists).
StoreResult<void> write_blob_file(const std::filesystem::path& path, const crypto::Key32& key,
                                  const BlobId& blob_id, const ItemId& item, proto::ByteView bytes);
// The row that names a blob file of `size` plaintext bytes.
StoreResult<void> txn_insert_blob_row(StoreTxn& txn, const ItemId& item, const BlobId& blob_id,
                                      std::uint64_t size);
// Writes a blob of a chosen id (AlreadyExists when a blob row has it).
StoreResult<void> txn_put_blob_as(StoreTxn& txn, const ItemId& item, const BlobId& blob_id,
                                  proto::ByteView bytes);

// Checks an opened backup record stream handed over in pieces of `piece` bytes: the summary, or
// the error verify_backup_file gives for it.
StoreResult<BackupSummary> check_backup_records(proto::ByteView plaintext, std::size_t piece);

}  // namespace vantrel::store::detail
