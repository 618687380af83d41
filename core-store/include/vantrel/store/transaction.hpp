#pragma once
// Write transactions. `store_transaction` runs a body in one SQLite transaction:
//   "BEGIN IMMEDIATE" (a failure is returned as Database and nothing else happens); the body;
//   the key buckets of items created (and deleted) in it re-sealed and saved; when items were
//   deleted, the epoch change; "COMMIT"; then the blob files the body removed are shredded
//   and, when blob files were written or removed, the blob directory is flushed.
// When the body, a bucket save or the commit fails: "ROLLBACK" while the connection is still in
// the transaction, the keys of items created in it are forgotten (and those of items deleted in
// it restored), the blob files written in it are deleted, and the first error is returned.
//
// Inside an open `JoinedTransaction` a write transaction is one step of it instead: "SAVEPOINT"
// for "BEGIN", "RELEASE" for "COMMIT" (the step's items, blob files and epoch change pass to the
// joined transaction, which saves the buckets, commits, shreds and flushes for all its steps at
// once) and "ROLLBACK TO" for a failed body, which undoes that step alone.

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantrel/store/store.hpp"

namespace vantrel::store {

class StoreTxn {
 public:
  explicit StoreTxn(Store& store) noexcept : store_(store) {}
  ~StoreTxn();
  StoreTxn(const StoreTxn&) = delete;
  StoreTxn& operator=(const StoreTxn&) = delete;

  Store& store() noexcept { return store_; }
  Connection& connection() noexcept { return store_.connection; }

  // "BEGIN IMMEDIATE"; a step's savepoint inside an open joined transaction.
  StoreResult<void> begin();
  // Saves the buckets, writes the epoch change, "COMMIT"s, then shreds and flushes. On failure
  // the transaction is rolled back as by `abort`.
  StoreResult<void> commit();
  // Rolls back and undoes the in-memory effects; never fails.
  void abort() noexcept;

  // Record what the transaction did, for the clean-up of a rollback and the work after COMMIT:
  // an item whose key was entered in the map, a blob file written, a blob file to shred.
  void note_created_item(const ItemId& id) { created_.push_back(id); }
  void note_written_blob_file(std::filesystem::path p) { written_.push_back(std::move(p)); }
  void note_removed_blob_file(std::filesystem::path p) { removed_.push_back(std::move(p)); }

  // What the transaction did so far.
  const std::vector<ItemId>& created_items() const noexcept { return created_; }
  const std::vector<std::filesystem::path>& written_blob_files() const noexcept { return written_; }
  const std::vector<std::filesystem::path>& removed_blob_files() const noexcept { return removed_; }

 private:
  friend StoreResult<void> txn_delete_item(StoreTxn& txn, const ItemId& item);

  // A released step's records, handed to the joined transaction.
  void hand_to_outer();

  Store& store_;
  StoreTxn* outer_ = nullptr;  // the joined transaction this one is a step of
  std::uint64_t steps_ = 0;    // of a joined transaction: the steps released into it
  bool active_ = false;
  std::vector<ItemId> created_;
  std::vector<std::filesystem::path> written_;
  std::vector<std::filesystem::path> removed_;
  std::vector<ItemId> deleted_;                                 // items deleted in the transaction
  std::vector<std::pair<ItemId, crypto::Key32>> deleted_keys_;  // restored on rollback
  std::optional<EpochKeys> next_keys_;                          // the epoch change, when staged
  std::vector<bool> renewed_buckets_;                           // buckets given a fresh key
};

// A transaction body answers std::expected<T, E> for an error type E that a StoreError converts
// to (StoreError itself, or a layer's own error with a variant carrying it).
template <class R>
concept StoreBodyResult = requires(R r) {
  typename R::value_type;
  typename R::error_type;
  requires std::constructible_from<typename R::error_type, StoreError>;
  { r.has_value() } -> std::convertible_to<bool>;
};

// Runs `body(StoreTxn&)`, which answers std::expected<T, E>, in one write transaction. Failures of
// BEGIN, of a bucket save and of COMMIT come back as E(StoreError).
template <class F>
auto store_transaction(Store& store, F&& body) -> std::invoke_result_t<F, StoreTxn&> {
  using R = std::invoke_result_t<F, StoreTxn&>;
  static_assert(StoreBodyResult<R>,
                "a transaction body answers std::expected<T, E>, E constructible from StoreError");
  using E = typename R::error_type;
  StoreTxn txn(store);
  if (auto b = txn.begin(); !b) return std::unexpected(E(std::move(b.error())));
  // A body that throws leaves through the StoreTxn's destructor, which rolls back.
  R result = std::forward<F>(body)(txn);
  if (!result.has_value()) {
    txn.abort();
    return result;
  }
  if (auto c = txn.commit(); !c) return std::unexpected(E(std::move(c.error())));
  return result;
}

// One transaction for several write transactions: while it is open, every `store_transaction` on
// the store is a step of it (a savepoint), and nothing is on disk until `commit`. A step that
// failed was rolled back alone, so committing after a failed step keeps what the other steps
// did, as if each had committed on its own; a crash before `commit` leaves none of them. The
// scope rolls back what it did not commit when it ends. One store has at most one open.
class JoinedTransaction {
 public:
  explicit JoinedTransaction(Store& store) noexcept : store_(store), txn_(store) {}
  ~JoinedTransaction();
  JoinedTransaction(const JoinedTransaction&) = delete;
  JoinedTransaction& operator=(const JoinedTransaction&) = delete;

  // "BEGIN IMMEDIATE"; a failure leaves nothing open. Database when one is already open.
  StoreResult<void> begin();
  // Commits every released step in one commit; on failure the whole transaction is rolled back
  // (the store's own effects undone as for a failed COMMIT) and the error returned.
  StoreResult<void> commit();
  // Rolls back every step; never fails.
  void abort() noexcept;
  bool open() const noexcept { return store_.joined == &txn_; }

 private:
  Store& store_;
  StoreTxn txn_;
};

// Inside a transaction. Ids and payloads as in store.hpp.
StoreResult<ItemId> txn_create_item(StoreTxn& txn);
StoreResult<void> txn_insert_row(StoreTxn& txn, std::string_view table, const RowId& row_id,
                                 const ItemId& item, proto::ByteView payload);
StoreResult<void> txn_update_row(StoreTxn& txn, std::string_view table, const RowId& row_id,
                                 proto::ByteView payload);
StoreResult<std::optional<StoredRow>> txn_get_row(StoreTxn& txn, std::string_view table,
                                                  const RowId& row_id);
// True when a row was deleted; an absent row is no failure.
StoreResult<bool> txn_delete_row(StoreTxn& txn, std::string_view table, const RowId& row_id);
StoreResult<std::vector<RowId>> txn_list_row_ids(StoreTxn& txn, std::string_view table);
StoreResult<BlobId> txn_put_blob(StoreTxn& txn, const ItemId& item, proto::ByteView bytes);
StoreResult<bool> txn_delete_blob(StoreTxn& txn, const BlobId& blob_id);
// Deletes the item's rows and blobs and takes its key out of the map; the bucket gets a fresh
// key and the epoch advances when the transaction commits.
StoreResult<void> txn_delete_item(StoreTxn& txn, const ItemId& item);

// Calls `callback(row_id, item, payload)` for every row of the table in ascending row-id order;
// the first error (of the store, or answered by the callback) ends the listing and is returned.
using RowVisitor = std::function<StoreResult<void>(const RowId&, const ItemId&, proto::ByteView)>;
StoreResult<void> txn_list_rows(StoreTxn& txn, std::string_view table, const RowVisitor& callback);
// The same scan outside a write transaction: one read statement over the table, in ascending
// row-id order. The payload a callback sees is wiped when the callback returns.
StoreResult<void> store_list_rows(Store& store, std::string_view table, const RowVisitor& callback);

// Writes a row whether or not it exists: inserted under `item` when absent; otherwise the payload
// is replaced and the row keeps its item (the old payload is neither read nor opened).
StoreResult<void> upsert_row(StoreTxn& txn, std::string_view table, const RowId& row_id,
                             const ItemId& item, proto::ByteView payload);

// Fixed row ids of singleton rows: fifteen zero bytes then k; sixteen copies of b.
constexpr RowId fixed_row_id(std::uint8_t k) noexcept {
  RowId id{};
  id[15] = k;
  return id;
}
constexpr RowId repeated_row_id(std::uint8_t b) noexcept {
  RowId id{};
  for (auto& x : id) x = b;
  return id;
}

namespace detail {
inline proto::ByteView row_id_part(proto::ByteView v) noexcept { return v; }
inline proto::ByteView row_id_part(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
template <std::size_t N>
proto::ByteView row_id_part(const std::array<std::uint8_t, N>& a) noexcept {
  return {a.data(), N};
}
inline proto::ByteView row_id_part(const proto::Bytes& b) noexcept { return {b.data(), b.size()}; }
inline proto::ByteView row_id_part(const std::string& s) noexcept {
  return row_id_part(std::string_view(s));
}
inline proto::ByteView row_id_part(const char* s) noexcept {
  return row_id_part(std::string_view(s));
}
RowId derived_row_id_of(std::span<const proto::ByteView> parts) noexcept;
}  // namespace detail

// The first 16 bytes of BLAKE3 over the parts concatenated with nothing between them: ids and
// arrays as their bytes, texts (labels, addresses) as their UTF-8 bytes, no length prefixes.
template <class... Parts>
RowId derived_row_id(const Parts&... parts) noexcept {
  const std::array<proto::ByteView, sizeof...(Parts)> views{detail::row_id_part(parts)...};
  return detail::derived_row_id_of(views);
}

// A 32-bit number as the 4 big-endian bytes that enter a derived row id.
constexpr std::array<std::uint8_t, 4> be32(std::uint32_t v) noexcept {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

}  // namespace vantrel::store
