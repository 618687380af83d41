/*
 * Prepares an item key and an encrypted blob file ahead of the database work, then records both
 * through a transaction. Until its path is emptied, a StagedBlob owns the file and removes it on
 * destruction, so an abandoned staging leaves no file behind.
 */
#include "vantrel/store/staged_blob.hpp"

#include <cerrno>
#include <utility>

#include "store_internal.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/store/files.hpp"

namespace vantrel::store {

// The source's path is emptied explicitly, since a plain move leaves it unspecified and both
// destructors could then remove the same file.
StagedBlob::StagedBlob(StagedBlob&& o) noexcept
    : staged_(std::move(o.staged_)),
      id_(o.id_),
      size_(o.size_),
      path_(std::exchange(o.path_, {})) {}

StagedBlob& StagedBlob::operator=(StagedBlob&& o) noexcept {
  if (this != &o) {
    // The file held so far would lose its owner once path_ is overwritten.
    if (!path_.empty()) remove_file_quietly(path_);
    staged_ = std::move(o.staged_);
    id_ = o.id_;
    size_ = o.size_;
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

StagedBlob::~StagedBlob() {
  if (!path_.empty()) remove_file_quietly(path_);
}

StoreResult<StagedItem> stage_item() {
  StagedItem out;
  if (auto r = crypto::random_fill(out.item.bytes); !r) {
    return std::unexpected(StoreError::crypto_error(r.error()));
  }
  auto key = crypto::random_key32();
  if (!key) return std::unexpected(StoreError::crypto_error(key.error()));
  out.key = std::move(*key);
  return out;
}

StoreResult<void> txn_adopt_staged_item(StoreTxn& txn, const StagedItem& staged) {
  return detail::txn_create_item_with_key(txn, staged.item, staged.key);
}

StoreResult<StagedBlob> stage_blob(const std::filesystem::path& blob_directory,
                                   proto::ByteView bytes) {
  if (bytes.size() > kMaxPayload) return std::unexpected(StoreError::too_large("blob"));
  StagedBlob out;
  auto item = stage_item();
  if (!item) return std::unexpected(item.error());
  out.staged_ = std::move(*item);
  out.size_ = bytes.size();
  // A name already taken gets a fresh id and another write, with the same item and key; other
  // errors end the loop.
  for (;;) {
    if (auto r = crypto::random_fill(out.id_); !r) {
      return std::unexpected(StoreError::crypto_error(r.error()));
    }
    const auto path = blob_directory / proto::id16_to_hex(out.id_);
    auto written = detail::write_blob_file(path, out.staged_.key, out.id_, out.staged_.item, bytes);
    if (written) {
      // Set only after a successful write, so the destructor never removes an existing file that a
      // random id happened to hit.
      out.path_ = path;
      break;
    }
    if (written.error().kind != StoreError::Kind::AlreadyExists) {
      return std::unexpected(written.error());
    }
  }
  // The file is synced; its name must be reachable before any row names it.
  flush_path_to_disk(blob_directory);
  return out;
}

StoreResult<void> txn_adopt_staged_blob(StoreTxn& txn, const StagedBlob& staged) {
  // An empty path means a default-constructed or moved-from object, refused before the transaction
  // is touched.
  if (staged.path_.empty()) return std::unexpected(StoreError::not_found());
  if (auto r = txn_adopt_staged_item(txn, staged.staged_); !r) return r;
  return detail::txn_insert_blob_row(txn, staged.staged_.item, staged.id_, staged.size_);
}

}  // namespace vantrel::store
