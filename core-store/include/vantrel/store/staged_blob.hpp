#pragma once
// A blob made durable before its transaction. `stage_blob` seals the bytes under the key of a new
// item, writes the file, syncs it and flushes the blob directory, all without the store (so
// without its lock); `txn_adopt_staged_blob` then enters the item with that key and names the
// file in the caller's transaction, which has no file of its own to write or sync.
//
// Until a transaction that adopted it has committed, the file is one that no row names: the
// staged blob removes it when it goes (`committed` not set), and a crash leaves it to the
// store's sweep at the next open, which removes exactly such files.

#include <cstdint>
#include <filesystem>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/store/item_id.hpp"
#include "vantrel/store/store_error.hpp"
#include "vantrel/store/transaction.hpp"

namespace vantrel::store {

// A new item's id and key, made without the store (so without its lock): whatever the caller
// seals under the key before a transaction enters the item with `txn_adopt_staged_item` is the
// item's from then on. Until that transaction commits the key exists only here.
struct StagedItem {
  ItemId item{};
  crypto::Key32 key{};
};
// A random id and key; Crypto when randomness fails.
StoreResult<StagedItem> stage_item();
// Inside the caller's transaction: TooLarge "key store" when the key store is full,
// AlreadyExists when the id is taken. A failed transaction forgets the item.
StoreResult<void> txn_adopt_staged_item(StoreTxn& txn, const StagedItem& staged);

class StagedBlob {
 public:
  StagedBlob() = default;
  StagedBlob(StagedBlob&& o) noexcept;
  StagedBlob& operator=(StagedBlob&& o) noexcept;
  StagedBlob(const StagedBlob&) = delete;
  StagedBlob& operator=(const StagedBlob&) = delete;
  ~StagedBlob();

  const ItemId& item() const noexcept { return staged_.item; }
  const BlobId& id() const noexcept { return id_; }
  std::uint64_t size() const noexcept { return size_; }
  // The transaction that adopted it committed: its file now belongs to the store.
  void committed() noexcept { path_.clear(); }

 private:
  friend StoreResult<StagedBlob> stage_blob(const std::filesystem::path& blob_directory,
                                            proto::ByteView bytes);
  friend StoreResult<void> txn_adopt_staged_blob(StoreTxn& txn, const StagedBlob& staged);

  StagedItem staged_;
  BlobId id_{};
  std::uint64_t size_ = 0;
  std::filesystem::path path_;  // empty once committed (or moved from)
};

// Seals `bytes` (at most kMaxPayload, else TooLarge "blob") for a new item and blob id and
// writes them durably into `blob_directory` (the open store's `Store::blob_directory`); Io when
// the file cannot be written or synced.
StoreResult<StagedBlob> stage_blob(const std::filesystem::path& blob_directory,
                                   proto::ByteView bytes);

// Inside the caller's transaction: the staged item entered with its key (TooLarge "key store"
// when the key store is full, AlreadyExists when the id is taken) and its blob's row. A failed
// transaction forgets the item; the file stays the staged blob's to remove.
StoreResult<void> txn_adopt_staged_blob(StoreTxn& txn, const StagedBlob& staged);

}  // namespace vantrel::store
