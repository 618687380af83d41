/*
 * Runs write transactions and the row, blob and item operations inside them, keeping three things
 * in step: the database, the key map in memory and the blob files. Operations change rows and the
 * map at once but only note what commit or abort must finish: key buckets to save, files to shred,
 * keys to restore. Commit writes keys before COMMIT and shreds files after it; abort undoes map
 * and files along with the rows. While a JoinedTransaction is open, another StoreTxn becomes a
 * savepoint inside it and hands its notes over when it commits.
 */
#include "vantrel/store/transaction.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "store_internal.hpp"
#include "vantrel/store/files.hpp"

namespace vantrel::store {

namespace {

// The label is 20 bytes, the size RowAd::bytes reserves for it; a longer one would overrun the
// buffer for long table names. It is also part of what each row is sealed with, so rows sealed
// under another label would no longer open.
constexpr std::string_view kRowLabel = "vantrel/v1/store-row";
constexpr std::string_view kBlobLabel = "vantrel/v1/store-blob";

StoreError crypto_failure(crypto::CryptoError e) { return StoreError::crypto_error(e); }

StoreResult<void> check_table(std::string_view table) {
  if (!valid_table_name(table)) return std::unexpected(StoreError::invalid_table_name());
  return {};
}

// The sealed payload of a row.
StoreResult<Bytes> seal_row(const crypto::Key32& key, std::string_view table, const RowId& row_id,
                            const ItemId& item, proto::ByteView payload) {
  const detail::RowAd ad = detail::row_ad(table, row_id, item);
  auto sealed = seal_envelope(key.view(), ad.view(), payload);
  if (!sealed) return std::unexpected(crypto_failure(sealed.error()));
  return std::move(*sealed);
}

// Both creating and deleting an item change the content of its bucket, so commit has to save the
// buckets of both lists.
std::vector<std::uint16_t> buckets_of(const std::vector<ItemId>& a, const std::vector<ItemId>& b) {
  std::vector<proto::Id16> ids;
  ids.reserve(a.size() + b.size());
  for (const auto& id : a) ids.push_back(id.bytes);
  for (const auto& id : b) ids.push_back(id.bytes);
  return id_set_from_entries(ids);
}

}  // namespace

// Accepts 1 to 64 characters, a lowercase letter first and then lowercase letters, digits or
// underscores: "notes_2" passes, "2notes" and "Notes" do not. The limit of 64 is also the room for
// the name in RowAd.
bool valid_table_name(std::string_view table) noexcept {
  if (table.empty() || table.size() > 64) return false;
  if (table[0] < 'a' || table[0] > 'z') return false;
  return std::all_of(table.begin() + 1, table.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

namespace detail {

// Builds the bytes that tie a sealed payload to its place. The length before the name marks where
// the name ends and the row id begins. For "notes" the size is 20 + 1 + 5 + 16 + 16 = 58; the
// largest is 117, the whole buffer.
RowAd row_ad(std::string_view table, const RowId& row_id, const ItemId& item) noexcept {
  RowAd ad;
  std::uint8_t* p = ad.bytes;
  std::memcpy(p, kRowLabel.data(), kRowLabel.size());
  p += kRowLabel.size();
  // Keeps the copy inside the buffer even for a name that was not checked, since this function
  // cannot report an error.
  const std::size_t n = std::min<std::size_t>(table.size(), 64);
  *p++ = static_cast<std::uint8_t>(n);
  std::memcpy(p, table.data(), n);
  p += n;
  std::memcpy(p, row_id.data(), row_id.size());
  p += row_id.size();
  std::memcpy(p, item.bytes.data(), item.bytes.size());
  p += item.bytes.size();
  ad.size = static_cast<std::size_t>(p - ad.bytes);
  return ad;
}

proto::Bytes blob_ad(const BlobId& blob_id, const ItemId& item) {
  proto::Bytes ad(kBlobLabel.begin(), kBlobLabel.end());
  proto::BufferSink sink(ad);
  sink.put(blob_id);
  sink.put(item.bytes);
  return ad;
}

// The hex form of the id is the name that sweep_blob_directory parses back, so the two must agree.
std::filesystem::path blob_path(const Store& store, const BlobId& blob_id) {
  return store.blob_directory / proto::id16_to_hex(blob_id);
}

// Ids are bound as 16 bytes on every insert here, so another length means that the column was
// altered.
StoreResult<proto::Id16> id_column(proto::ByteView column, std::string_view what) {
  if (column.size() != 16) return std::unexpected(StoreError::tampered(what));
  proto::Id16 id;
  std::copy(column.begin(), column.end(), id.begin());
  return id;
}

namespace {

// The row's owner, key and sealed bytes handed to `use` while the cached statement holds them
// (its bytes are gone once the statement is reset); none when the table has no such row.
template <class Use>
auto with_sealed_row(Store& store, std::string_view table, const RowId& row_id, Use&& use)
    -> StoreResult<std::optional<typename std::invoke_result_t<
        Use, const ItemId&, const crypto::Key32&, proto::ByteView>::value_type>> {
  using Out = typename std::invoke_result_t<Use, const ItemId&, const crypto::Key32&,
                                            proto::ByteView>::value_type;
  // Checked before any SQL, so a bad name is an error and not an empty result.
  if (auto c = check_table(table); !c) return std::unexpected(c.error());
  auto stmt =
      store.connection.cached("SELECT item, payload FROM sealed_row WHERE tbl = ?1 AND id = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_text(1, table); !r) return std::unexpected(r.error());
  if (auto r = stmt->bind_blob(2, row_id); !r) return std::unexpected(r.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Out>{};
  auto item = id_column(stmt->column_blob(0), "row");
  if (!item) return std::unexpected(item.error());
  const ItemId owner{*item};
  // Points into the key map, so `use` must not change the map before it is done with the key.
  const crypto::Key32* key = item_keys(store).find(owner);
  if (key == nullptr) return std::unexpected(StoreError::unknown_item());
  auto out = use(owner, *key, stmt->column_blob(1));
  if (!out) return std::unexpected(std::move(out.error()));
  return std::optional<Out>{std::move(*out)};
}

// Rebuilds the associated data from the table and id that were asked for and the owner stored in
// the row. A payload moved to another row, table or item therefore fails to open and is reported
// as Tampered.
StoreResult<StoredRow> open_sealed_row(std::string_view table, const RowId& row_id,
                                       const ItemId& owner, const crypto::Key32& key,
                                       proto::ByteView sealed) {
  const RowAd ad = row_ad(table, row_id, owner);
  auto plain = open_envelope(key.view(), ad.view(), sealed);
  if (!plain) return std::unexpected(StoreError::tampered("row"));
  return StoredRow{owner, std::move(*plain)};
}

}  // namespace

// Opened straight from the statement's bytes: no copy of the sealed row is made or released.
StoreResult<std::optional<StoredRow>> read_row(Store& store, std::string_view table,
                                               const RowId& row_id) {
  return with_sealed_row(
      store, table, row_id,
      [&](const ItemId& owner, const crypto::Key32& key, proto::ByteView sealed) {
        return open_sealed_row(table, row_id, owner, key, sealed);
      });
}

}  // namespace detail

// Finds a row without opening it. Key and sealed bytes are copied into the result, so
// open_located_row can work later without the store or the statement.
StoreResult<std::optional<LocatedRow>> locate_row(Store& store, std::string_view table,
                                                  const RowId& row_id) {
  return detail::with_sealed_row(
      store, table, row_id,
      [&](const ItemId& owner, const crypto::Key32& key,
          proto::ByteView sealed) -> StoreResult<LocatedRow> {
        return LocatedRow{row_id, owner, key, proto::Bytes(sealed.begin(), sealed.end())};
      });
}

// LocatedRow does not carry the table name, so the caller must give the one used to locate it;
// with another one the payload does not open.
StoreResult<StoredRow> open_located_row(std::string_view table, const LocatedRow& row) {
  return detail::open_sealed_row(table, row.id, row.owner, row.key, row.sealed);
}

namespace detail {

namespace {

// The 16-byte ids in the first column of every row a bound statement gives.
StoreResult<std::vector<proto::Id16>> collect_ids(Statement& stmt, std::string_view what) {
  // An error in the middle drops the ids collected so far: the caller gets the whole list or none
  // of it.
  std::vector<proto::Id16> ids;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return ids;
    auto id = id_column(stmt.column_blob(0), what);
    if (!id) return std::unexpected(id.error());
    ids.push_back(*id);
  }
}

}  // namespace

StoreResult<std::vector<BlobId>> blob_ids(Store& store, const ItemId* owner) {
  // Two fixed texts, so that each has its own cached statement; only the one with a parameter gets
  // a binding below.
  auto stmt = store.connection.cached(owner != nullptr
                                          ? "SELECT id FROM blob_file WHERE item = ?1 ORDER BY id"
                                          : "SELECT id FROM blob_file ORDER BY id");
  if (!stmt) return std::unexpected(stmt.error());
  if (owner != nullptr) {
    if (auto r = stmt->bind_blob(1, owner->bytes); !r) return std::unexpected(r.error());
  }
  return collect_ids(*stmt, "blob");
}

StoreResult<void> run_cached(Connection& connection, std::string_view sql) {
  // A closed connection is answered with an error before the statement cache is asked.
  if (!connection.is_open()) {
    return std::unexpected(StoreError::database(21 /* SQLITE_MISUSE */, "closed"));
  }
  auto stmt = connection.cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->run();
}

StoreResult<std::vector<RowId>> read_row_ids(Store& store, std::string_view table) {
  if (auto c = check_table(table); !c) return std::unexpected(c.error());
  auto stmt = store.connection.cached("SELECT id FROM sealed_row WHERE tbl = ?1 ORDER BY id");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_text(1, table); !r) return std::unexpected(r.error());
  return collect_ids(*stmt, "row");
}

StoreResult<void> set_commit_sync(Store& store, bool defer) {
  if (defer == store.sync_normal) return {};
  // Prepared each time: SQLite sets the level while preparing the pragma, not when it runs.
  if (auto r = execute_statement(
          store.connection, defer ? "PRAGMA synchronous = NORMAL" : "PRAGMA synchronous = FULL");
      !r) {
    return r;
  }
  store.sync_normal = defer;
  return {};
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

StoreTxn::~StoreTxn() { abort(); }

// Starts either a transaction or, with a joined one open, a savepoint inside it. active_ is set
// only after SQLite accepted the start, so a failed begin leaves nothing for the destructor to
// undo.
StoreResult<void> StoreTxn::begin() {
  // Also true of readers, which open_store_reader marks as erased to keep them from writing.
  if (store_.erased) return std::unexpected(StoreError::wrong_master_key());
  // JoinedTransaction sets store_.joined only after its own begin, so that begin does not take
  // this branch and opens the real transaction.
  if (store_.joined != nullptr && store_.joined != this) {
    if (auto r = detail::run_cached(store_.connection, "SAVEPOINT joined_step"); !r) return r;
    outer_ = store_.joined;
    active_ = true;
    return {};
  }
  // Inside a DeferredSync scope the commit is written without the log's sync (the scope's
  // holder waits for it); outside one, the commit syncs the log itself.
  const bool defer = store_.group_commit != nullptr && store_.deferred_sync > 0;
  // Comes before BEGIN because SQLite does not change the synchronous level inside a transaction.
  if (auto r = detail::set_commit_sync(store_, defer); !r) return r;
  // IMMEDIATE takes the write lock at the start, so the transaction cannot read first and then
  // find another writer in its way.
  if (auto r = detail::run_cached(store_.connection, "BEGIN IMMEDIATE"); !r) return r;
  active_ = true;
  return {};
}

// For a joined step this only releases the savepoint and passes the notes on. Otherwise it saves
// changed key buckets and any new epoch, flushes the blob directory, commits, and only then
// updates the keys in memory and gives up removed files. Failures up to and including COMMIT end
// in abort.
StoreResult<void> StoreTxn::commit() {
  if (!active_)
    return std::unexpected(StoreError::database(21 /* SQLITE_MISUSE */, "no transaction"));
  if (outer_ != nullptr) {
    if (auto r = detail::run_cached(store_.connection, "RELEASE joined_step"); !r) {
      abort();
      return r;
    }
    // Cleared before the handover: the step's work now belongs to the joined transaction, and the
    // destructor must not undo it.
    active_ = false;
    hand_to_outer();
    const std::uint64_t step = ++outer_->steps_;
    if (store_.after_joined_step) store_.after_joined_step(step);
    return {};
  }
  // With an epoch change staged, the buckets must be saved under the new keys, because those are
  // the ones the next open will read.
  const EpochKeys& keys = next_keys_ ? *next_keys_ : detail::epoch_keys(store_);
  for (const std::uint16_t index : buckets_of(created_, deleted_)) {
    if (auto r =
            save_key_bucket(store_.connection, detail::item_keys(store_), keys.bucket_keys, index);
        !r) {
      abort();
      return r;
    }
  }
  if (next_keys_) {
    // The slots take turns, 0 then 1 then 0, so the new epoch is written to the slot not in use.
    // store_.wrap_slot itself moves on only after COMMIT.
    const auto slot = static_cast<std::uint8_t>(1 - store_.wrap_slot);
    if (auto r = write_key_store(store_.connection, detail::master_key(store_).view(), *next_keys_,
                                 slot);
        !r) {
      abort();
      return r;
    }
  }
  // Written blob files must be reachable before their rows are committed.
  if (!written_.empty()) flush_path_to_disk(store_.blob_directory);
  if (auto r = detail::run_cached(store_.connection, "COMMIT"); !r) {
    abort();
    return r;
  }
  // The rows are committed, so from here on an abort must do nothing: it would bring deleted keys
  // back and remove files that rows now name.
  active_ = false;
  // The commit's mark: its removed files are shredded once it is durable (at once when it synced).
  std::uint64_t mark = 0;
  if (store_.group_commit) {
    // Carried while every open scope is carried (group_commit.hpp).
    const bool carried = store_.carried_sync > 0 && store_.carried_sync == store_.deferred_sync;
    // With two scopes open and only one of them carried, 1 == 2 is false and the commit is not
    // noted as carried. At the FULL level the commit has already synced the log, which
    // note_synced_commit records.
    mark = store_.sync_normal ? store_.group_commit->note_commit(carried)
                              : store_.group_commit->note_synced_commit();
  }

  if (next_keys_) {
    // Replaced only now, so that a failed commit leaves the store on the epoch the database still
    // has.
    detail::epoch_keys(store_) = std::move(*next_keys_);
    store_.wrap_slot = static_cast<std::uint8_t>(1 - store_.wrap_slot);
    next_keys_.reset();
    renewed_buckets_.clear();
  }
  // These were kept only so that abort could restore them.
  deleted_keys_.clear();
  if (store_.group_commit) {
    // Waits for the mark because a commit without a sync can still be lost in a power failure; its
    // rows would then return and name files already shredded.
    store_.group_commit->shred_when_durable(mark, std::move(removed_), store_.blob_directory);
    // A moved-from vector has no guaranteed content, and the check for a directory flush below
    // must find it empty.
    removed_.clear();
  } else {
    for (const auto& path : removed_) (void)shred_blob_file(path);
  }
  // Written files were reached by the flush before the commit; only removals done here (without
  // a group commit, which flushes after its own shredding) change the directory since.
  if (!removed_.empty()) flush_path_to_disk(store_.blob_directory);
  created_.clear();
  written_.clear();
  removed_.clear();
  deleted_.clear();
  return {};
}

// After this the joined transaction commits or undoes the step's work as its own: if it aborts
// later, the step's created items are forgotten and its written files removed too.
void StoreTxn::hand_to_outer() {
  StoreTxn& outer = *outer_;
  const auto append = [](auto& to, auto& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    from.clear();
  };
  append(outer.created_, created_);
  append(outer.written_, written_);
  append(outer.removed_, removed_);
  append(outer.deleted_, deleted_);
  append(outer.deleted_keys_, deleted_keys_);
  // A step's epoch change started from the joined one's (txn_delete_item), so it replaces it.
  if (next_keys_) {
    outer.next_keys_ = std::move(next_keys_);
    outer.renewed_buckets_ = std::move(renewed_buckets_);
    // A moved-from optional still holds a value, so it has to be reset for the step to count as
    // having no epoch change.
    next_keys_.reset();
    renewed_buckets_.clear();
  }
}

// Puts the database, key map and blob directory back to where begin found them. It may be called
// repeatedly, from the destructor and from a failed commit, because only an active transaction is
// undone.
void StoreTxn::abort() noexcept {
  if (!active_) return;
  active_ = false;
  // ROLLBACK TO undoes the changes but leaves the savepoint itself in place, so the RELEASE after
  // it is needed to remove it.
  if (outer_ != nullptr) {
    // The step alone; when SQLite already rolled the whole transaction back these fail, and the
    // joined transaction's COMMIT reports it.
    (void)detail::run_cached(store_.connection, "ROLLBACK TO joined_step");
    (void)detail::run_cached(store_.connection, "RELEASE joined_step");
  } else if (store_.connection.in_transaction()) {
    (void)detail::run_cached(store_.connection, "ROLLBACK");
  }
  // Deleted keys are restored before created ones are forgotten. An item both created and deleted
  // here is put back by this loop and taken out by the next; the other order would leave it in the
  // map without a record.
  for (auto& [id, key] : deleted_keys_) detail::item_keys(store_).insert(id, key);
  deleted_keys_.clear();
  for (const auto& id : created_) forget_item_key(detail::item_keys(store_), id);
  // No committed row names these files. Those in removed_ need no undoing, since they are not
  // touched before COMMIT.
  for (const auto& path : written_) remove_file_quietly(path);
  next_keys_.reset();
  renewed_buckets_.clear();
  created_.clear();
  written_.clear();
  removed_.clear();
  deleted_.clear();
}

// ---------------------------------------------------------------------------------------------

JoinedTransaction::~JoinedTransaction() { abort(); }

// Only one joined transaction can be open per store. It is published in store_.joined once its
// begin succeeded, and from then on each other StoreTxn on the store becomes a step of it.
StoreResult<void> JoinedTransaction::begin() {
  if (store_.joined != nullptr) {
    return std::unexpected(StoreError::database(21 /* SQLITE_MISUSE */, "joined transaction open"));
  }
  if (auto r = txn_.begin(); !r) return r;
  store_.joined = &txn_;
  return {};
}

StoreResult<void> JoinedTransaction::commit() {
  if (!open()) {
    return std::unexpected(StoreError::database(21 /* SQLITE_MISUSE */, "no transaction"));
  }
  // Cleared before the commit and whatever its outcome, so that no later transaction joins one
  // that has ended.
  store_.joined = nullptr;
  return txn_.commit();
}

void JoinedTransaction::abort() noexcept {
  if (open()) store_.joined = nullptr;
  txn_.abort();
}

// ---------------------------------------------------------------------------------------------

StoreResult<ItemId> txn_create_item(StoreTxn& txn) {
  // Draws random ids until one is not in the map. The check for a full map comes first, so nothing
  // is drawn for an item that cannot be entered.
  Store& store = txn.store();
  if (detail::item_keys(store).full()) return std::unexpected(StoreError::too_large("key store"));
  ItemId id;
  do {
    if (auto r = crypto::random_fill(id.bytes); !r)
      return std::unexpected(crypto_failure(r.error()));
  } while (detail::item_keys(store).contains(id));
  if (auto r = detail::txn_create_item_as(txn, id); !r) return std::unexpected(r.error());
  return id;
}

namespace detail {

StoreResult<void> txn_create_item_as(StoreTxn& txn, const ItemId& id) {
  auto key = crypto::random_key32();
  if (!key) return std::unexpected(crypto_failure(key.error()));
  return txn_create_item_with_key(txn, id, *key);
}

StoreResult<void> txn_create_item_with_key(StoreTxn& txn, const ItemId& id,
                                           const crypto::Key32& key) {
  Store& store = txn.store();
  if (detail::item_keys(store).full()) return std::unexpected(StoreError::too_large("key store"));
  if (detail::item_keys(store).contains(id)) return std::unexpected(StoreError::already_exists());
  // Only memory changes here: the item can be used at once within the transaction, while its key
  // reaches the database when commit saves its bucket. The note below lets abort forget it again.
  detail::item_keys(store).insert(id, key);
  txn.note_created_item(id);
  return {};
}

StoreResult<void> write_blob_file(const std::filesystem::path& path, const crypto::Key32& key,
                                  const BlobId& blob_id, const ItemId& item,
                                  proto::ByteView bytes) {
  const Bytes ad = blob_ad(blob_id, item);
  auto sealed = seal_envelope(key.view(), ad, bytes);
  if (!sealed) return std::unexpected(crypto_failure(sealed.error()));
  // Does not replace an existing file; that case gets its own error kind so that callers can tell
  // it from a failing disk.
  if (auto w = write_new_file(path, *sealed); !w) {
    if (w.error().code == EEXIST) return std::unexpected(StoreError::already_exists());
    return w;
  }
  return {};
}

StoreResult<void> txn_insert_blob_row(StoreTxn& txn, const ItemId& item, const BlobId& blob_id,
                                      std::uint64_t size) {
  auto stmt = txn.connection().cached("INSERT INTO blob_file (id, item, size) VALUES (?1, ?2, ?3)");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_blob(1, blob_id); !r) return r;
  if (auto r = stmt->bind_blob(2, item.bytes); !r) return r;
  if (auto r = stmt->bind_int(3, static_cast<std::int64_t>(size)); !r) return r;
  return stmt->run();
}

// The file is written first, then noted, then named by a row. If the row fails, abort removes the
// noted file. If the file already existed, the call returns before the note, so abort does not
// remove a file that belongs to another blob.
StoreResult<void> txn_put_blob_as(StoreTxn& txn, const ItemId& item, const BlobId& blob_id,
                                  proto::ByteView bytes) {
  Store& store = txn.store();
  // read_located_blob sizes its read limit by the same kMaxPayload, so a larger blob could be
  // written but not read back.
  if (bytes.size() > kMaxPayload) return std::unexpected(StoreError::too_large("blob"));
  const crypto::Key32* key = detail::item_keys(store).find(item);
  if (key == nullptr) return std::unexpected(StoreError::unknown_item());
  const auto path = blob_path(store, blob_id);
  if (auto w = write_blob_file(path, *key, blob_id, item, bytes); !w) return w;
  txn.note_written_blob_file(path);
  return txn_insert_blob_row(txn, item, blob_id, bytes.size());
}

}  // namespace detail

namespace {

// Seals `payload` under `item`'s key and runs `insert`, an INSERT of (tbl, id, item, payload)
// with its conflict clause; answers the rows it changed.
StoreResult<std::int64_t> insert_sealed_row(StoreTxn& txn, std::string_view insert,
                                            std::string_view table, const RowId& row_id,
                                            const ItemId& item, const crypto::Key32& key,
                                            proto::ByteView payload) {
  auto sealed = seal_row(key, table, row_id, item, payload);
  if (!sealed) return std::unexpected(sealed.error());
  auto stmt = txn.connection().cached(insert);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_text(1, table); !r) return std::unexpected(r.error());
  if (auto r = stmt->bind_blob(2, row_id); !r) return std::unexpected(r.error());
  if (auto r = stmt->bind_blob(3, item.bytes); !r) return std::unexpected(r.error());
  if (auto r = stmt->bind_blob(4, *sealed); !r) return std::unexpected(r.error());
  if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  // Counts for the statement run just before, so no other statement may come between the two.
  return txn.connection().changes();
}

}  // namespace

StoreResult<void> txn_insert_row(StoreTxn& txn, std::string_view table, const RowId& row_id,
                                 const ItemId& item, proto::ByteView payload) {
  if (auto c = check_table(table); !c) return c;
  if (payload.size() > kMaxPayload) return std::unexpected(StoreError::too_large("payload"));
  const crypto::Key32* key = detail::item_keys(txn.store()).find(item);
  if (key == nullptr) return std::unexpected(StoreError::unknown_item());
  auto changed = insert_sealed_row(txn,
                                   "INSERT INTO sealed_row (tbl, id, item, payload) "
                                   "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (tbl, id) DO NOTHING",
                                   table, row_id, item, *key, payload);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // The conflict clause turns an existing row into zero changes, which saves a lookup beforehand
  // and leaves the old payload as it was.
  if (*changed == 0) return std::unexpected(StoreError::already_exists());
  return {};
}

namespace {

// The item that owns the row, or none when the table has no such row.
StoreResult<std::optional<ItemId>> row_owner(StoreTxn& txn, std::string_view table,
                                             const RowId& row_id) {
  auto stmt = txn.connection().cached("SELECT item FROM sealed_row WHERE tbl = ?1 AND id = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_text(1, table); !r) return std::unexpected(r.error());
  if (auto r = stmt->bind_blob(2, row_id); !r) return std::unexpected(r.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ItemId>{};
  auto item = detail::id_column(stmt->column_blob(0), "row");
  if (!item) return std::unexpected(item.error());
  return std::optional<ItemId>{ItemId{*item}};
}

// Replaces the payload of a row that `owner` owns, sealed under the owner's key.
StoreResult<void> update_owned_row(StoreTxn& txn, std::string_view table, const RowId& row_id,
                                   const ItemId& owner, proto::ByteView payload) {
  // Only the payload column is written. The owner stays, so the item the new payload is sealed for
  // still matches the one stored in the row.
  const crypto::Key32* key = detail::item_keys(txn.store()).find(owner);
  if (key == nullptr) return std::unexpected(StoreError::unknown_item());
  auto sealed = seal_row(*key, table, row_id, owner, payload);
  if (!sealed) return std::unexpected(sealed.error());
  auto stmt =
      txn.connection().cached("UPDATE sealed_row SET payload = ?3 WHERE tbl = ?1 AND id = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_text(1, table); !r) return r;
  if (auto r = stmt->bind_blob(2, row_id); !r) return r;
  if (auto r = stmt->bind_blob(3, *sealed); !r) return r;
  return stmt->run();
}

}  // namespace

StoreResult<void> txn_update_row(StoreTxn& txn, std::string_view table, const RowId& row_id,
                                 proto::ByteView payload) {
  if (auto c = check_table(table); !c) return c;
  if (payload.size() > kMaxPayload) return std::unexpected(StoreError::too_large("payload"));
  // The caller does not name an item: the row keeps its owner, whose key seals the new payload.
  auto owner = row_owner(txn, table, row_id);
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (!*owner) return std::unexpected(StoreError::not_found());
  return update_owned_row(txn, table, row_id, **owner, payload);
}

StoreResult<std::optional<StoredRow>> txn_get_row(StoreTxn& txn, std::string_view table,
                                                  const RowId& row_id) {
  return detail::read_row(txn.store(), table, row_id);
}

// Answers whether a row was there. The deletion needs no note for abort, because rolling back the
// database restores the row.
StoreResult<bool> txn_delete_row(StoreTxn& txn, std::string_view table, const RowId& row_id) {
  if (auto c = check_table(table); !c) return std::unexpected(c.error());
  auto stmt = txn.connection().cached("DELETE FROM sealed_row WHERE tbl = ?1 AND id = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_text(1, table); !r) return std::unexpected(r.error());
  if (auto r = stmt->bind_blob(2, row_id); !r) return std::unexpected(r.error());
  if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  return txn.connection().changes() > 0;
}

StoreResult<std::vector<RowId>> txn_list_row_ids(StoreTxn& txn, std::string_view table) {
  return detail::read_row_ids(txn.store(), table);
}

namespace {

// One read statement over the table's rows, in row-id order; each payload is opened with its
// item's key and wiped once the callback returned.
StoreResult<void> list_rows(Store& store, std::string_view table, const RowVisitor& callback) {
  if (auto c = check_table(table); !c) return c;
  // A statement of its own: the callback may use the cached ones.
  auto stmt = store.connection.prepare(
      "SELECT id, item, payload FROM sealed_row WHERE tbl = ?1 ORDER BY id");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_text(1, table); !r) return r;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    auto id = detail::id_column(stmt->column_blob(0), "row");
    if (!id) return std::unexpected(id.error());
    auto item = detail::id_column(stmt->column_blob(1), "row");
    if (!item) return std::unexpected(item.error());
    const ItemId owner{*item};
    // Looked up anew for each row, since the callback may have changed the map in the meantime.
    const crypto::Key32* key = detail::item_keys(store).find(owner);
    if (key == nullptr) return std::unexpected(StoreError::unknown_item());
    const detail::RowAd ad = detail::row_ad(table, *id, owner);
    auto plain = open_envelope(key->view(), ad.view(), stmt->column_blob(2));
    if (!plain) return std::unexpected(StoreError::tampered("row"));
    // An error from the callback ends the walk and becomes the result; rows already visited are
    // not undone here.
    if (auto r = callback(*id, owner, *plain); !r) return r;
  }
}

}  // namespace

StoreResult<void> txn_list_rows(StoreTxn& txn, std::string_view table, const RowVisitor& callback) {
  return list_rows(txn.store(), table, callback);
}

StoreResult<void> store_list_rows(Store& store, std::string_view table,
                                  const RowVisitor& callback) {
  return list_rows(store, table, callback);
}

StoreResult<void> upsert_row(StoreTxn& txn, std::string_view table, const RowId& row_id,
                             const ItemId& item, proto::ByteView payload) {
  if (auto c = check_table(table); !c) return c;
  if (payload.size() > kMaxPayload) return std::unexpected(StoreError::too_large("payload"));
  // Sealed under the given item, one statement inserts the row or replaces the payload of the
  // row that item owns; the old payload is not read.
  if (const crypto::Key32* key = detail::item_keys(txn.store()).find(item); key != nullptr) {
    // The WHERE clause lets the update through only when the stored owner equals the given item.
    // For a row of item B written with item A it changes nothing, and the code below seals the
    // payload again under B's key.
    auto changed = insert_sealed_row(txn,
                                     "INSERT INTO sealed_row (tbl, id, item, payload) "
                                     "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (tbl, id) DO UPDATE "
                                     "SET payload = excluded.payload "
                                     "WHERE sealed_row.item = excluded.item",
                                     table, row_id, item, *key, payload);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed > 0) return {};
  }
  // The row is another item's (or the given item is unknown): its owner decides, and a present
  // row's payload is sealed under the owner's key.
  auto owner = row_owner(txn, table, row_id);
  if (!owner) return std::unexpected(std::move(owner.error()));
  // With a known item the statement above would have inserted the row, so this point is reached
  // for an item without a key, and txn_insert_row answers UnknownItem.
  if (!*owner) return txn_insert_row(txn, table, row_id, item, payload);
  return update_owned_row(txn, table, row_id, **owner, payload);
}

namespace detail {
// Takes the leading 16 bytes of the digest, so the same parts give the same row id each time.
RowId derived_row_id_of(std::span<const proto::ByteView> parts) noexcept {
  const auto digest = crypto::blake3_hash_parts(parts);
  RowId id{};
  std::memcpy(id.data(), digest.data(), id.size());
  return id;
}
}  // namespace detail

// Picks a random id whose file name is free. The check is only a first look: write_blob_file still
// refuses a file that exists by the time it writes.
StoreResult<BlobId> txn_put_blob(StoreTxn& txn, const ItemId& item, proto::ByteView bytes) {
  if (bytes.size() > kMaxPayload) return std::unexpected(StoreError::too_large("blob"));
  if (!detail::item_keys(txn.store()).contains(item))
    return std::unexpected(StoreError::unknown_item());
  BlobId blob_id;
  for (;;) {
    if (auto r = crypto::random_fill(blob_id); !r)
      return std::unexpected(crypto_failure(r.error()));
    std::error_code ec;
    if (!std::filesystem::exists(detail::blob_path(txn.store(), blob_id), ec)) break;
  }
  if (auto r = detail::txn_put_blob_as(txn, item, blob_id, bytes); !r)
    return std::unexpected(r.error());
  return blob_id;
}

// Deletes the row now and leaves the file for after the commit, so a rollback finds it unharmed.
// Without such a row the answer is false and no file is noted.
StoreResult<bool> txn_delete_blob(StoreTxn& txn, const BlobId& blob_id) {
  auto stmt = txn.connection().cached("DELETE FROM blob_file WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind_blob(1, blob_id); !r) return std::unexpected(r.error());
  if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  if (txn.connection().changes() == 0) return false;
  txn.note_removed_blob_file(detail::blob_path(txn.store(), blob_id));
  return true;
}

// Deletes an item with its rows, blobs and key, and stages a new epoch that commit will write. An
// item that owns nothing and has no key is not an error.
StoreResult<void> txn_delete_item(StoreTxn& txn, const ItemId& item) {
  Store& store = txn.store_;
  // The ids are read before the rows go, since afterwards nothing would tell which files belonged
  // to the item.
  auto blobs = detail::blob_ids(store, &item);
  if (!blobs) return std::unexpected(blobs.error());
  for (const auto& id : *blobs) txn.note_removed_blob_file(detail::blob_path(store, id));
  for (const char* sql :
       {"DELETE FROM blob_file WHERE item = ?1", "DELETE FROM sealed_row WHERE item = ?1"}) {
    auto stmt = txn.connection().cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind_blob(1, item.bytes); !r) return r;
    if (auto r = stmt->run(); !r) return r;
  }

  const std::uint16_t bucket = bucket_index(item);
  if (!txn.next_keys_ && txn.outer_ != nullptr && txn.outer_->next_keys_) {
    // A step goes on from the epoch change its joined transaction staged so far.
    txn.next_keys_ = txn.outer_->next_keys_;
    txn.renewed_buckets_ = txn.outer_->renewed_buckets_;
  }
  if (!txn.next_keys_) {
    // Staged once per transaction: further deletions go on with the same next epoch, and
    // renewed_buckets_ records which of its bucket keys were already replaced.
    auto next = next_epoch_keys(detail::epoch_keys(store), {});
    if (!next) return std::unexpected(next.error());
    txn.next_keys_.emplace(std::move(*next));
    txn.renewed_buckets_.assign(kBucketCount, false);
  }
  if (!txn.renewed_buckets_[bucket]) {
    // The new epoch no longer holds the key under which the bucket's old record, with the deleted
    // item's key in it, was saved. Ten deletions in one bucket replace its key once.
    if (auto r = crypto::random_fill(txn.next_keys_->bucket_keys[bucket].writable()); !r) {
      return std::unexpected(crypto_failure(r.error()));
    }
    txn.renewed_buckets_[bucket] = true;
  }
  // Leaves the map at once, so later reads in this transaction no longer find the key; it is kept
  // aside only for abort.
  if (auto key = detail::item_keys(store).take(item))
    txn.deleted_keys_.emplace_back(item, std::move(*key));
  // Makes commit save this bucket under its new key. Otherwise the old record would stay under a
  // key the new epoch does not have, and the next open could not load it.
  txn.deleted_.push_back(item);
  return {};
}

}  // namespace vantrel::store
